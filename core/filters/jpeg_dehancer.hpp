#pragma once

// What the jpeg_dehancer filter exposes beyond its registry entry, for tests.

#include <array>

namespace bw {

struct JpegQuantizers {
  std::array<float, 64> luma{};    // natural row-major order: index 8 * v + u
  std::array<float, 64> chroma{};  // same order, for Cb and Cr
};

// The standard example tables scaled for a quality slider value (rounded, clamped to 1..100).
JpegQuantizers jpeg_quantizers(double quality);

}  // namespace bw
