#pragma once

// The compiled-in description of the program's one window and of the origin its interface is
// served from.

#include <cstdint>
#include <optional>
#include <string_view>

namespace bw::gui {

struct WindowConfig {
  std::string_view label;
  std::string_view content;        // the interface document, a path of the embedded files
  uint32_t width = 0, height = 0;  // logical pixels
  std::optional<uint32_t> min_width, min_height;
};

inline constexpr WindowConfig kMainWindow{
    .label = "main",
    .content = "index.html",
    .width = 1280,
    .height = 1170,
    .min_width = 1024,
    .min_height = 600,
};

// The interface's origin: a custom scheme with a host, so local storage has a stable origin.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kPreviewScheme = "preview";

// The name of the script message handler that the page script posts to.
inline constexpr std::string_view kMessageHandler = "brindlewick";

// The window-state file in the roaming data folder.
inline constexpr std::string_view kWindowStateFile = ".window-state.json";

}  // namespace bw::gui
