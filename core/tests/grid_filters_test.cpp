// What the five grid filters share: no-op parameters, margins, tiny pictures and region renders.

#include <gtest/gtest.h>

#include "core/lowres.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::render_region;
using test::render_whole;
using test::same_bytes;
using test::textured;

TEST(GridFilters, NoOpParametersCopyThePicture) {
  struct Case {
    const char* id;
    ParamMap params;
    bool zero_margin;
  } cases[] = {
      {"local_contrast", {{"amount", 0}}, true},
      {"halation_film", {{"strength", 0}}, true},
      // A core radius under a quarter pixel: 0.1 % of a 60-pixel frame.
      {"halation_film", {{"radius", 0.1}, {"strength", 100}}, true},
      {"halation_film", {{"gain_r", 0}, {"gain_g", 0}, {"gain_b", 0}}, false},
      {"orton", {{"strength", 0}}, true},
      {"sky_gradient", {{"strength", 0}}, true},
      {"chroma_denoise", {{"strength", 0}}, true},
  };
  const Image src = textured(60, 41);
  for (const auto& c : cases) {
    auto op = build(c.id, c.params);
    ASSERT_TRUE(op);
    if (op->needs_analysis()) {
      ASSERT_TRUE(op->analyze(src));
    }
    EXPECT_TRUE(same_bytes(render_whole(*op, src), src)) << c.id << " " << c.params.dump();
    if (c.zero_margin) {
      EXPECT_EQ(op->margin(60), 0u) << c.id;
      const RectF r{3.5, 4, 20, 30.25};
      EXPECT_EQ(op->expand_rect(r, 60, 60, 41), r) << c.id;
    }
  }
}

TEST(GridFilters, TinyPicturesRender) {
  for (const char* id :
       {"local_contrast", "halation_film", "orton", "sky_gradient", "chroma_denoise"}) {
    const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1}, {1, 7}, {9, 1}};
    for (auto [w, h] : sizes) {
      auto op = build(id, ParamMap::object());
      ASSERT_TRUE(op);
      const Image src = textured(w, h, 5);
      if (op->needs_analysis()) {
        ASSERT_TRUE(op->analyze(src));
      }
      const Image out = render_whole(*op, src);
      EXPECT_EQ(out.width(), w);
      EXPECT_EQ(out.height(), h);
    }
  }
}

// Margins are computed from single-precision products: 0.01f * 1600 is exactly 16 in single
// precision but just under 16 in double, which would shrink the cells and the margins.
TEST(GridFilters, Margins) {
  struct Case {
    const char* id;
    ParamMap params;
    float long_edge;
    uint32_t margin;
  } cases[] = {
      // ceil(2R) + 2 * clamp(floor(R / 8), 1, 32)
      {"local_contrast", ParamMap::object(), 1600, 96 + 12},
      {"local_contrast", {{"radius", 0.5}}, 100, 1 + 2},
      {"local_contrast", {{"radius", 10}}, 8000, 1600 + 64},
      {"local_contrast", {{"amount", -100}, {"radius", 1}}, 1600, 32 + 4},
      // ceil(9R) + clamp(floor(R / 4), 1, 32), or more when the tail blur's cells, the cell
      // blended with and half a cell reach farther; nothing below a quarter-pixel radius
      {"halation_film", ParamMap::object(), 1600, 72 + 2},
      {"halation_film", {{"radius", 0.1}}, 240, 0},
      {"halation_film", {{"radius", 0.1}}, 250, 3 + 1},
      {"halation_film", {{"radius", 2}}, 10000, (57 + 1) * 32 + 15},
      // ceil(3 sigma) + clamp(floor(sigma / 4), 1, 32), or the blur's cells likewise
      {"orton", ParamMap::object(), 1600, (12 + 1) * 4 + 1},
      {"orton", {{"radius", 0.1}}, 100, 1 + 1},
      {"orton", {{"radius", 5}}, 3000, (15 + 1) * 32 + 15},
      // ceil(2R) + 2 * clamp(floor(R / 4), 1, 32)
      {"chroma_denoise", {{"radius", 1}}, 1600, 32 + 8},
      {"chroma_denoise", ParamMap::object(), 200, 4 + 2},
      {"sky_gradient", ParamMap::object(), 1600, 0},
  };
  for (const auto& c : cases) {
    auto op = build(c.id, c.params);
    ASSERT_TRUE(op);
    EXPECT_EQ(op->margin(c.long_edge), c.margin) << c.id << " " << c.params.dump();
    const auto m = double(c.margin);
    EXPECT_EQ(op->margin_xy(c.long_edge), std::pair(c.margin, c.margin)) << c.id;
    EXPECT_EQ(op->expand_rect({10, 20, 30, 40}, c.long_edge, c.long_edge, c.long_edge),
              (RectF{10 - m, 20 - m, 30 + m, 40 + m}))
        << c.id;
  }
}

// Filters that keep their cells on the whole frame's lattice (or map through a learnt model)
// render a region exactly as the same area of the whole frame.
TEST(GridFilters, RegionMatchesWholeRender) {
  struct Case {
    const char* id;
    ParamMap params;
    uint32_t w = 320, h = 220;  // the frame
  } cases[] = {
      // Cells of 4 and 2 pixels on a 320-pixel frame.
      {"local_contrast", {{"radius", 10}}},
      {"local_contrast", {{"amount", -70}, {"edges", 100}, {"radius", 5}}},
      {"chroma_denoise", {{"radius", 3}}},
      {"chroma_denoise", {{"strength", 100}, {"edges", 0}, {"radius", 2.5}}},
      {"sky_gradient", {{"scale", 10}, {"neutral", true}}},
      {"sky_gradient", {{"reference", "darkest"}}},
      // Glow cells of 4 and 7 pixels, blur levels of 1 to 3.
      {"halation_film", {{"radius", 2}, {"strength", 100}, {"tail", 100}}, 960, 660},
      {"halation_film", {{"radius", 1.5}, {"normalize", false}}, 1900, 260},
      {"orton", {{"radius", 5}, {"strength", 100}}},
      {"tilt_shift", {{"blur", 3}, {"band", 0}, {"angle", 20}}, 400, 260},
  };
  struct Area {
    uint32_t x, y, w, h;
  } areas[] = {{97, 61, 80, 50}, {0, 0, 31, 17}, {251, 181, 69, 39}};
  for (const auto& c : cases) {
    const Image src = textured(c.w, c.h, 3);
    auto op = build(c.id, c.params);
    ASSERT_TRUE(op);
    if (op->needs_analysis()) {
      ASSERT_TRUE(op->analyze(src));
    }
    const Image whole = render_whole(*op, src);
    EXPECT_FALSE(same_bytes(whole, src)) << c.id << " " << c.params.dump();
    for (const auto& a : areas) {
      const Image want = whole.crop(a.x, a.y, a.w, a.h).value();
      const Image got = render_region(*op, src, a.x, a.y, a.w, a.h);
      EXPECT_TRUE(same_bytes(got, want)) << c.id << " " << c.params.dump() << " at " << a.x << ","
                                         << a.y << " max diff " << test::max_diff(got, want);
    }
  }
}

TEST(GridFilters, MemoryProbeReportsTheByteCount) {
  const auto grid = LowResGrid::create(4, 4, 1);
  EXPECT_TRUE(check_grid_memory(grid, 16));
  // More floats than a vector can hold: reported, never thrown.
  const size_t per_cell = (size_t(1) << 61) / 16;
  const auto err = check_grid_memory(grid, per_cell);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error(), CoreError::out_of_memory(uint64_t(1) << 63));
}

}  // namespace
}  // namespace bw
