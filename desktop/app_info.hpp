#pragma once

// The program's compiled-in identity.

#include <string_view>

namespace bw::app {

inline constexpr std::string_view kProductName = "Brindlewick";
inline constexpr std::string_view kVersion = "0.9.51";
// The product name, a space and the version: the first window title and the EXIF software field.
inline constexpr std::string_view kProductText = "Brindlewick 0.9.51";
// Names the per-user data folders.
inline constexpr std::string_view kIdentifier = "com.rquade.vantaquillmarsh";
// The one address open_external accepts; the interface's About box sends the same text.
inline constexpr std::string_view kProductPage = "https://brindlewick.app/";

}  // namespace bw::app
