#pragma once

// The saved geometry and state flags of the program's windows, kept between runs in a JSON file
// that maps each window label to its state.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace bw::gui {

// Physical pixels. The position is the outer top-left corner and the size the inner size of the
// window in its normal (not maximised, not full-screen) state.
struct WindowState {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool maximized = false;
  bool fullscreen = false;
  bool visible = true;
  bool decorated = true;

  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState, std::less<>>;

// The states in a file's text. A text that is not a JSON object gives none; an entry with a
// member missing, of the wrong type or out of range is left out, as is one whose size or
// position no screen has (a side over 16384, or reaching outside the 16-bit coordinates).
WindowStates parse_window_states(std::string_view text);
// Leaves out the entries that parsing would refuse.
std::string format_window_states(const WindowStates& states);

// A file of a few windows' states is some hundred bytes; a larger one than this is not ours.
inline constexpr uint64_t kMaxWindowStateBytes = 64 << 10;

// Reads the file; a missing, unreadable, malformed or oversized file gives none.
WindowStates load_window_states(const std::filesystem::path& file);

// Writes the file through a temporary file beside it and a rename, creating the folder.
std::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                    const WindowStates& states);

}  // namespace bw::gui
