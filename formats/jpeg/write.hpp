#pragma once

// The pieces of JPEG writing that sit around the encoder: the application segments that carry
// metadata, ICC chunking and the colour conversion of streamed rows.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/metadata.hpp"

namespace bw {

// One application segment: its marker (0xE1 for APP1, 0xE2 for APP2) and its data, without the
// marker and length bytes.
struct AppSegment {
  uint8_t marker = 0;
  ByteVec data;
  bool operator==(const AppSegment&) const = default;
};

// The APP2 segments of an ICC profile, or nothing when it needs more than 254 of them.
std::optional<std::vector<AppSegment>> icc_segments(std::span<const uint8_t> icc);

// Whether a profile is worth embedding: longer than 127 bytes with an RGB data colour space.
bool is_rgb_profile(std::span<const uint8_t> icc);

// The segments an export writes after the JFIF header, in file order: EXIF (the source's block
// fitted to the exported picture, or a minimal one), XMP and ICC, each as far as it applies.
std::vector<AppSegment> metadata_segments(const ImageMetadata& metadata, uint32_t width,
                                          uint32_t height,
                                          const std::optional<std::string>& software);

// Converts n RGB pixels to Y, Cb and Cr planes with the fixed-point full-range formulas.
void rgb_to_ycbcr(const uint8_t* rgb, uint8_t* y, uint8_t* cb, uint8_t* cr, size_t n);

}  // namespace bw
