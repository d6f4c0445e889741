// The orienting canvas fed the passes of an interlaced picture, a few rows of a pass at a time,
// gives the picture that row-by-row feeding gives, for the orientations that turn rows into
// columns.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "formats/decode.hpp"

namespace bw {
namespace {

struct Pass {
  uint32_t x0, y0, xstep, ystep;
};
constexpr Pass kPasses[] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

TEST(OrientedCanvas, PassRowsLandWhereRowsDo) {
  // Sides below, at and above a pass's step, so that some passes are empty or one pixel wide.
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {3, 7}, {8, 8}, {37, 23}, {70, 5}};
  for (const auto& [w, h] : sizes) {
    std::vector<uint8_t> stored(size_t(w) * h * 3);
    for (size_t i = 0; i < stored.size(); ++i) stored[i] = uint8_t(i * 37 + i / 251);
    for (uint8_t orientation = 5; orientation <= 8; ++orientation) {
      auto rows = OrientedCanvas::create(w, h, orientation);
      ASSERT_TRUE(rows);
      for (uint32_t y = 0; y < h; ++y) rows->put_row(y, stored.data() + size_t(y) * w * 3);
      const Image want = rows->finish();

      auto passes = OrientedCanvas::create(w, h, orientation, true);
      ASSERT_TRUE(passes);
      for (const Pass& p : kPasses) {
        if (p.x0 >= w || p.y0 >= h) continue;
        const uint32_t cols = (w - p.x0 + p.xstep - 1) / p.xstep;
        const uint32_t count = (h - p.y0 + p.ystep - 1) / p.ystep;
        // Two rows of the pass at a time, as a band that fills before the pass ends would.
        for (uint32_t j0 = 0; j0 < count; j0 += 2) {
          const uint32_t n = std::min(2u, count - j0);
          std::vector<uint8_t> band;
          for (uint32_t j = j0; j < j0 + n; ++j) {
            const uint32_t y = p.y0 + j * p.ystep;
            for (uint32_t x = p.x0; x < w; x += p.xstep) {
              const uint8_t* px = stored.data() + (size_t(y) * w + x) * 3;
              band.insert(band.end(), px, px + 3);
            }
          }
          passes->put_pass_rows(band.data(), cols, p.x0, p.xstep, p.y0 + j0 * p.ystep, p.ystep, n);
        }
      }
      const Image got = passes->finish();
      ASSERT_EQ(got.width(), h);
      ASSERT_EQ(got.height(), w);
      EXPECT_TRUE(std::ranges::equal(got.bytes(), want.bytes()))
          << w << " x " << h << ", orientation " << int(orientation);
    }
  }
}

}  // namespace
}  // namespace bw
