#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/image.hpp"

namespace bw {

// Decodes the primary picture of a HEIF file to RGB8 through libheif. Failures of the library
// begin with "heic-no-codec" (no decoder for the picture's coding) or "heic-failed".
std::expected<Image, std::string> decode_heic(std::span<const uint8_t> file);

}  // namespace bw
