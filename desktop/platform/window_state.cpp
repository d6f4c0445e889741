/*
 * Reads and writes the window-state file, a JSON object that maps window labels to a position, a
 * size and four flags. Parse and format share restorable, so an entry outside the 16-bit
 * coordinate space, or with a side above kMaxSide, is dropped on read and skipped on write. A
 * damaged file or entry gives fewer entries, never an error. load limits the read to
 * kMaxWindowStateBytes, and save creates the parent folders before handing the bytes to save_file.
 */
#include "desktop/platform/window_state.hpp"

#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/strfmt.hpp"
#include "desktop/files.hpp"
#include "desktop/save/save.hpp"

namespace bw::gui {

namespace {

using Json = nlohmann::json;

// No screen is wider or taller than this; a larger side is damage, and a window that size fails
// to draw and makes every fitted render huge.
constexpr int64_t kMaxSide = 16384;
// The window system's coordinates are 16-bit: the whole window must lie inside them.
constexpr int64_t kMinCoord = -32768, kMaxCoord = 32767;

// The last pixel, x + w - 1, must not pass 32767: x = 31968 with width 800 ends at 32767 and is
// kept, while x = 31969 is not. The sums are int64, so int32 and uint32 inputs cannot overflow.
bool restorable(int64_t x, int64_t y, int64_t w, int64_t h) {
  return w >= 1 && w <= kMaxSide && h >= 1 && h <= kMaxSide && x >= kMinCoord && y >= kMinCoord &&
         x + w - 1 <= kMaxCoord && y + h - 1 <= kMaxCoord;
}

std::optional<WindowState> parse_state(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto integer = [&](const char* key, int64_t lo, int64_t hi) -> std::optional<int64_t> {
    auto it = j.find(key);
    // Fractions, strings and other non-integers are refused.
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    // An unsigned value above `hi` becomes hi + 1, so the range check refuses it. Otherwise
    // get<int64_t> would wrap a value such as 18446744073709551615 to -1, which the x range
    // accepts.
    const int64_t v = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(hi)
                          ? hi + 1
                          : it->get<int64_t>();
    if (v < lo || v > hi) return std::nullopt;
    return v;
  };
  auto flag = [&](const char* key) -> std::optional<bool> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  const auto x =
      integer("x", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  const auto y =
      integer("y", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
  const auto w = integer("width", 1, kMaxSide);
  const auto h = integer("height", 1, kMaxSide);
  const auto maximized = flag("maximized");
  const auto fullscreen = flag("fullscreen");
  const auto visible = flag("visible");
  const auto decorated = flag("decorated");
  // All eight fields are required; a missing flag drops the whole entry.
  if (!x || !y || !w || !h || !maximized || !fullscreen || !visible || !decorated ||
      !restorable(*x, *y, *w, *h)) {
    return std::nullopt;
  }
  return WindowState{.x = int32_t(*x),
                     .y = int32_t(*y),
                     .width = uint32_t(*w),
                     .height = uint32_t(*h),
                     .maximized = *maximized,
                     .fullscreen = *fullscreen,
                     .visible = *visible,
                     .decorated = *decorated};
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates out;
  // Parses with exceptions off, so bad text gives a discarded value instead of throwing.
  const Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  for (const auto& [label, entry] : j.items()) {
    // Each bad entry is skipped on its own, and the good ones are still kept.
    if (auto s = parse_state(entry)) out.emplace(label, *s);
  }
  return out;
}

std::string format_window_states(const WindowStates& states) {
  Json j = Json::object();
  for (const auto& [label, s] : states) {
    if (!restorable(s.x, s.y, s.width, s.height)) continue;  // would not load again
    j[label] = {{"x", s.x},
                {"y", s.y},
                {"width", s.width},
                {"height", s.height},
                {"maximized", s.maximized},
                {"fullscreen", s.fullscreen},
                {"visible", s.visible},
                {"decorated", s.decorated}};
  }
  // Two-space indentation with a closing newline.
  return j.dump(2) + "\n";
}

WindowStates load_window_states(const std::filesystem::path& file) {
  // Any failed read, including a missing file or one over the limit, loads as no states.
  auto bytes = read_regular_file(file, {.max_bytes = kMaxWindowStateBytes});
  if (!bytes) return {};
  return parse_window_states(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

std::expected<void, std::string> save_window_states(const std::filesystem::path& file,
                                                    const WindowStates& states) {
  std::error_code ec;
  // Succeeds when the folders already exist; fails when a part of the path is a regular file, and
  // the error text names the folder.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(strfmt("create {}: {}", file.parent_path().string(), ec.message()));
  const std::string text = format_window_states(states);
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (auto saved = save_file(file, bytes); !saved) {
    return std::unexpected(save_error_text(saved.error()));
  }
  return {};
}

}  // namespace bw::gui
