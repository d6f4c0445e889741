#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/image.hpp"

namespace bw {

using ByteVec = std::vector<uint8_t>;

// The metadata blocks of a source file; each is absent when missing or unreadable.
struct ImageMetadata {
  std::optional<ByteVec> exif;  // a complete TIFF structure, without the "Exif\0\0" marker
  std::optional<ByteVec> icc;   // the whole ICC profile
  std::optional<ByteVec> xmp;   // the XMP packet text as stored
};

// An opened photo: upright, alpha flattened onto white.
struct DecodedImage {
  Image image;
  ImageMetadata metadata;
  uint8_t orientation = 1;  // the orientation already applied (1 to 8)
};

}  // namespace bw
