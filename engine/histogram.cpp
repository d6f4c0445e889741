/*
 * Counts a picture's channel values, weighted luma and clipped pixels, and paints clipped pixels
 * in place. Both read packed three-byte RGB pixels, and a pixel is clipped when its largest
 * channel is 255 or 0.
 */
#include "engine/histogram.hpp"

#include <algorithm>

namespace bw {

Histogram Histogram::of(const Image& img) {
  Histogram h;
  for (uint32_t y = 0; y < img.height(); ++y) {
    const auto row = img.row(y);
    for (size_t i = 0; i + 2 < row.size(); i += 3) {
      const uint8_t r = row[i], g = row[i + 1], b = row[i + 2];
      ++h.r[r];
      ++h.g[g];
      ++h.b[b];
      // The weights sum to 256 and 128 rounds the shift, so white gives (65280 + 128) >> 8 = 255
      // and the index stays within 0..255.
      ++h.luma[(54u * r + 183u * g + 19u * b + 128u) >> 8];
      const uint8_t m = std::max({r, g, b});
      if (m == 255) ++h.over;
      if (m == 0) ++h.under;
    }
  }
  // Taken from the dimensions, not from the pixels the loop counted.
  h.total = uint64_t(img.width()) * img.height();
  return h;
}

void apply_clip_marks(Image& img, ClipMarks marks) {
  const bool highlights = marks.highlights, shadows = marks.shadows;
  if (!highlights && !shadows) return;
  auto px = img.bytes_mut();
  for (size_t i = 0; i + 2 < px.size(); i += 3) {
    const uint8_t m = std::max({px[i], px[i + 1], px[i + 2]});
    if (highlights && m == 255) {
      px[i] = 255, px[i + 1] = 0, px[i + 2] = 0;
    } else if (shadows && m == 0) {
      px[i] = 0, px[i + 1] = 72, px[i + 2] = 255;
    }
  }
}

}  // namespace bw
