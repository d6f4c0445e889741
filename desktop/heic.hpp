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
// The same with a cap on width x height, checked before decoding; the fuzz target lowers it so
// that a small file cannot ask for gigabytes.
std::expected<Image, std::string> decode_heic(std::span<const uint8_t> file, uint64_t max_pixels);

}  // namespace bw
