/*
 * Builds the before/after wipe one row at a time. wipe_geometry turns a share of the width into a
 * split column and a divider width. wipe_row copies before up to the split and after from it, then
 * paints the divider and darkens the pixel on each side.
 */
#include "engine/wipe.hpp"

#include <algorithm>
#include <cstring>

#include "core/numeric.hpp"

namespace bw {

WipeGeometry wipe_geometry(uint32_t width, uint32_t height, float at) {
  const float share = clampf(at, 0.0f, 1.0f);
  // For example, width 4000 at 0.25 gives split 1000, and 4000x3000 gives divider round(5.0)=5.
  const uint32_t split = sat_u32(round_half_away(float(width) * share));
  const uint32_t divider =
      std::max(2u, sat_u32(round_half_away(float(std::max(width, height)) / 800.0f)));
  return {split, divider};
}

void wipe_row(std::span<const uint8_t> before, std::span<const uint8_t> after,
              std::span<uint8_t> dst, uint32_t split, uint32_t divider) {
  // Pixel count from the shortest of the three spans, so no copy runs past any of them.
  const size_t w = std::min({before.size(), after.size(), dst.size()}) / 3;
  const size_t s = std::min<size_t>(split, w);
  std::memcpy(dst.data(), before.data(), s * 3);
  std::memcpy(dst.data() + s * 3, after.data() + s * 3, (w - s) * 3);

  // The divider is centred on the split: split 100, divider 5 gives light columns 98..102, with 97
  // and 103 darkened.
  const int64_t start = int64_t(s) - int64_t(divider / 2);
  const int64_t end = start + int64_t(divider);
  for (int64_t x = std::max<int64_t>(start - 1, 0); x <= end && x < int64_t(w); ++x) {
    uint8_t* p = dst.data() + size_t(x) * 3;
    if (x >= start && x < end) {
      p[0] = 231, p[1] = 234, p[2] = 243;
    } else {
      // Halves each channel with a small offset: 255 becomes 130, 131 and 135.
      p[0] = uint8_t((p[0] + 5) >> 1);
      p[1] = uint8_t((p[1] + 7) >> 1);
      p[2] = uint8_t((p[2] + 15) >> 1);
    }
  }
}

}  // namespace bw
