#pragma once

// A generated photo-like picture for the benchmarks: smooth sky-to-ground gradients with textured
// detail and hard edges, so filters and the encoder see something closer to a photo than flat
// colour or white noise.

#include <cstdint>

#include "core/gamma.hpp"
#include "core/image.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"

namespace bench {

inline bw::Image photo_like(uint32_t w, uint32_t h) {
  auto img = bw::Image::create(w, h).value();
  bw::parallel_for_each_index(h, [&](size_t y) {
    auto row = img.row_mut(uint32_t(y));
    const float fy = float(y) / float(h);
    for (uint32_t x = 0; x < w; ++x) {
      const float fx = float(x) / float(w);
      const float coarse = bw::value_noise(fx * 6, fy * 4, 7);
      const float fine = bw::value_noise(float(x) / 3.0f, float(y) / 3.0f, 11);
      const float detail = bw::value_noise(float(x) / 23.0f, float(y) / 23.0f, 13);
      const bool ground = fy > 0.55f + 0.1f * coarse;
      float r, g, b;
      if (ground) {
        r = 70 + 80 * detail + 25 * fine;
        g = 90 + 70 * coarse + 25 * fine;
        b = 40 + 40 * detail + 20 * fine;
      } else {
        r = 120 + 100 * fy + 20 * coarse + 6 * fine;
        g = 160 + 60 * fy + 20 * coarse + 6 * fine;
        b = 230 - 30 * fy + 10 * detail + 6 * fine;
      }
      row[x * 3] = bw::round_u8(r);
      row[x * 3 + 1] = bw::round_u8(g);
      row[x * 3 + 2] = bw::round_u8(b);
    }
  });
  return img;
}

}  // namespace bench
