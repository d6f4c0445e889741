// Anamorphic streaks: margins, the streak's shape and colour, and the analysed median.

#include <gtest/gtest.h>

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::max_diff;
using test::pixel;
using test::render_region;
using test::render_whole;
using test::same_bytes;
using test::solid;
using test::spot_picture;

Image analysed_render(const ParamMap& p, const Image& src, const Image& analysed) {
  auto op = build("anamorphic", p);
  EXPECT_TRUE(op->needs_analysis());
  EXPECT_TRUE(op->analyze(analysed).has_value());
  return render_whole(*op, src);
}

TEST(Anamorphic, MarginsOnALongEdgeOf4000) {
  struct Case {
    ParamMap params;
    uint32_t mx, my;
    bool dark = false;  // analysed on a black picture, whose median asks for the whole headroom
  } cases[] = {
      // Cells 7 x 1 px, light size 80 px; tails 5 * 15 % * 4000 = 3000 and three sigmas of the
      // glow's 0.4 %.
      {ParamMap::object(), 7 + 80 + 3000, 1 + 80 + 48},
      // Without glow the vertical tail is three sigmas of the thickness: ceil(18).
      {{{"glow", 0}}, 7 + 80 + 3000, 1 + 80 + 18},
      // Cells capped at 8 x 32 px: the tail beyond a box of 50 cells of 8 px read from whole
      // cells, and vertically the box of 40 and the streak's 12 cells of 10 px.
      {{{"length", 100}, {"thickness", 1}, {"size", 10}},
       (50 + 1) * 8 + 3 + 20000,
       (40 + 12 + 1) * 10 + 4},
      // A short streak: cells of floor(0.1 * 1 % * 4000 / 8) = 0 -> 1 px. Vertically the box of
      // 8 cells and the glow's 5 or the streak's 12 cells of 10 px,
      // read from whole cells: (8 + 12 + 1) cells and half a cell.
      {{{"length", 1}, {"thickness", 1}}, 1 + 80 + 200, 21 * 10 + 4},
      // Boosted lights need an e-folding more for each factor e: 5 + 6 ln 2 of 600 px.
      {ParamMap::object(), 7 + 80 + 5496, 1 + 80 + 48, true},
      {{{"strength", 0}}, 0, 0},
  };
  const Image bright = solid(8, 8, 255, 255, 255);  // a median that asks for no boost
  const Image black = solid(8, 8, 0, 0, 0);
  for (const auto& c : cases) {
    auto op = build("anamorphic", c.params);
    ASSERT_TRUE(op->analyze(c.dark ? black : bright));
    EXPECT_EQ(op->margin_xy(4000.0f), std::make_pair(c.mx, c.my)) << c.params;
    EXPECT_EQ(op->margin(4000.0f), std::max(c.mx, c.my)) << c.params;
    EXPECT_EQ(op->expand_rect({100, 200, 300, 400}, 4000, 4000, 3000),
              (RectF{100.0 - c.mx, 200.0 - c.my, 300.0 + c.mx, 400.0 + c.my}))
        << c.params;
  }
}

TEST(Anamorphic, StreakRunsAlongTheRows) {
  const Image src = spot_picture(160, 60, 80, 30);
  const Image out = analysed_render(ParamMap::object(), src, src);
  for (uint32_t x : {40u, 60u, 100u, 120u}) {
    const auto p = pixel(out, x, 30);
    EXPECT_GT(p[2], 20) << x;
    EXPECT_GE(p[2], p[0]) << x;  // blue by default
  }
  // Far above and below the light nothing changes.
  for (uint32_t y : {0u, 10u, 50u, 59u}) {
    EXPECT_TRUE(same_bytes(out.crop(0, y, 160, 1).value(), src.crop(0, y, 160, 1).value())) << y;
  }
  // Symmetric both ways.
  EXPECT_EQ(pixel(out, 50, 30), pixel(out, 110, 30));

  // Core 100 gathers the light by the source, core 0 spreads it along the tail.
  const Image even = analysed_render({{"core", 0}, {"glow", 0}, {"strength", 10}}, src, src);
  const Image gathered = analysed_render({{"core", 100}, {"glow", 0}, {"strength", 10}}, src, src);
  EXPECT_GT(pixel(gathered, 84, 30)[2], pixel(even, 84, 30)[2]);
  EXPECT_LT(pixel(gathered, 120, 30)[2], pixel(even, 120, 30)[2]);
}

TEST(Anamorphic, Tint) {
  const Image src = spot_picture(160, 60, 80, 30, 60);
  // Saturation 0 gives a white streak on a grey frame.
  const Image white = analysed_render({{"saturation", 0}, {"threshold", 50}}, src, src);
  bool lit = false;
  for (uint32_t x = 0; x < 160; ++x) {
    const auto p = pixel(white, x, 30);
    EXPECT_EQ(p[0], p[1]) << x;
    EXPECT_EQ(p[1], p[2]) << x;
    lit = lit || p[0] > 60;
  }
  EXPECT_TRUE(lit);
  // Hue 360 is hue 0 (red).
  const Image red = analysed_render({{"hue", 0}}, src, src);
  EXPECT_TRUE(same_bytes(analysed_render({{"hue", 360}}, src, src), red));
  EXPECT_GT(pixel(red, 60, 30)[0], pixel(red, 60, 30)[2]);
}

// The median learnt by the analysis sets the headroom: a frame whose median is at or above 0.18
// gives no boost, so the same lights streak far less.
TEST(Anamorphic, AnalysedMedianSetsTheHeadroom) {
  const Image src = spot_picture(160, 60, 80, 30);
  const Image grey = solid(16, 16, 128, 128, 128);  // linear 0.216
  const Image dark_median = analysed_render(ParamMap::object(), src, src);
  const Image bright_median = analysed_render(ParamMap::object(), src, grey);
  EXPECT_GT(pixel(dark_median, 50, 30)[2], pixel(bright_median, 50, 30)[2]);
  // Never analysed: the picture's own median.
  auto op = build("anamorphic", ParamMap::object());
  EXPECT_TRUE(same_bytes(render_whole(*op, src), dark_median));
  // The headroom off uses the slider whatever the median.
  EXPECT_TRUE(same_bytes(analysed_render({{"auto_headroom", false}, {"headroom", 0}}, src, src),
                         analysed_render({{"auto_headroom", false}, {"headroom", 0}}, src, grey)));
}

// A region render builds its map from the grown region on the frame's cells: the same bytes as
// the whole render while the light lies within its margin.
TEST(Anamorphic, RegionRender) {
  // Cells of 3 x 3 px on a frame 1200 px long; a lamp among textured lights.
  Image src = test::textured(1200, 300);
  for (uint32_t x = 359; x <= 363; ++x) {
    for (uint32_t y = 139; y <= 143; ++y) std::fill_n(src.row_mut(y).begin() + x * 3, 3, 255);
  }
  auto op = build("anamorphic", {{"strength", 80}, {"length", 20}, {"thickness", 1}});
  ASSERT_TRUE(op->analyze(src).has_value());
  const Image whole = render_whole(*op, src);
  for (const auto& [x, y] : {std::pair(421u, 131u), std::pair(700u, 1u), std::pair(3u, 250u)}) {
    const Image region = render_region(*op, src, x, y, 50, 20);
    EXPECT_TRUE(same_bytes(region, whole.crop(x, y, 50, 20).value()))
        << x << "," << y << " off by " << max_diff(region, whole.crop(x, y, 50, 20).value());
  }
}

}  // namespace
}  // namespace bw
