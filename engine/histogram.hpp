#pragma once

// The histogram of a filtered preview and the clip marks painted over it.

#include <array>
#include <cstdint>

#include "core/image.hpp"

namespace bw {

// Channel and luma counts of a picture, with the clipped-pixel counts.
struct Histogram {
  std::array<uint32_t, 256> r{}, g{}, b{}, luma{};
  uint64_t over = 0;   // pixels whose largest channel is 255
  uint64_t under = 0;  // pixels whose largest channel is 0
  uint64_t total = 0;  // width * height

  static Histogram of(const Image& img);
  bool operator==(const Histogram&) const = default;
};

// Which clipped pixels a filtered render paints.
struct ClipMarks {
  bool highlights = false;
  bool shadows = false;
};

// Paints clipped highlights red (255, 0, 0) and clipped shadows blue (0, 72, 255).
void apply_clip_marks(Image& img, ClipMarks marks);

}  // namespace bw
