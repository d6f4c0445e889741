#pragma once

// What the portable shell needs of the platform it runs on. The GTK window and the loopback
// bridge both implement it; the defaults here are the plain Linux forms.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bw {

class Services {
 public:
  virtual ~Services() = default;

  // Per-user local application data (thumbnails), already joined with the identifier.
  virtual std::optional<std::filesystem::path> local_data_dir() const;
  // Per-user roaming application data (window state), already joined with the identifier.
  virtual std::optional<std::filesystem::path> roaming_data_dir() const;

  // Sets the title of the window labelled `window` (the window that made a call).
  virtual std::expected<void, std::string> set_window_title(std::string_view window,
                                                            std::string_view title) = 0;

  // Opens an address in the user's browser without waiting for it.
  virtual std::expected<void, std::string> launch_url(std::string_view url);

  // Runs `fn` on the thread that owns the caller's event loop (answers of command tasks).
  virtual void post_to_caller(std::function<void()> fn) = 0;
};

// $XDG_DATA_HOME (or ~/.local/share) joined with the identifier; none without a home.
std::optional<std::filesystem::path> xdg_local_data_dir();
// $XDG_CONFIG_HOME (or ~/.config) joined with the identifier; none without a home.
std::optional<std::filesystem::path> xdg_roaming_data_dir();
// $XDG_CACHE_HOME (or ~/.cache) joined with the identifier; none without a home.
std::optional<std::filesystem::path> xdg_cache_dir();

// Starts `xdg-open url` from an argument vector (no shell) and reaps it in the background.
std::expected<void, std::string> spawn_xdg_open(std::string_view url);

// The system's English message for an errno value followed by the code: "{} (os error {})".
std::string os_error_text(int err);

}  // namespace bw
