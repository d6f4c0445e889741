// Diffraction spikes: margins, ray directions, the rainbow and the rotation's wrap.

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

Image render(const ParamMap& p, const Image& src) {
  auto op = build("diffraction", p);
  EXPECT_TRUE(op->needs_analysis());
  EXPECT_TRUE(op->analyze(src).has_value());
  return render_whole(*op, src);
}

TEST(Diffraction, Margins) {
  struct Case {
    ParamMap params;
    float long_edge;
    uint32_t margin;
  } cases[] = {
      // Cell max(1, ceil(4000 / 2048)) = 2, light size 80, tail 4 * 1.075 * 320 = 1376.
      {ParamMap::object(), 4000, 2 + 80 + 1376},
      // Cell a quarter of 0.5 % of 4000; red tail 4 * 1.25 * 2000.
      {{{"thickness", 0.5}, {"dispersion", 100}, {"length", 50}}, 4000, 5 + 80 + 10000},
      {{{"dispersion", 0}, {"length", 10}}, 1000, 1 + 20 + 400},
      {{{"strength", 0}}, 4000, 0},
  };
  for (const auto& c : cases) {
    auto op = build("diffraction", c.params);
    EXPECT_EQ(op->margin(c.long_edge), c.margin) << c.params;
    EXPECT_EQ(op->margin_xy(c.long_edge), std::make_pair(c.margin, c.margin)) << c.params;
    EXPECT_EQ(op->expand_rect({10, 20, 30, 40}, c.long_edge, c.long_edge, c.long_edge),
              (RectF{10.0 - c.margin, 20.0 - c.margin, 30.0 + c.margin, 40.0 + c.margin}));
  }
}

// 4 rays run along the axes with rotation 0; 8 rays add the diagonals.
TEST(Diffraction, RayDirections) {
  const Image src = spot_picture(121, 121, 60, 60, 20);
  const auto lit = [&](const Image& out, uint32_t x, uint32_t y) {
    return pixel(out, x, y) != pixel(src, x, y);
  };
  const Image four = render({{"count", "4"}, {"rotation", 0}}, src);
  for (auto [x, y] : {std::pair{90u, 60u}, {30u, 60u}, {60u, 90u}, {60u, 30u}}) {
    EXPECT_TRUE(lit(four, x, y)) << x << "," << y;
  }
  EXPECT_FALSE(lit(four, 81, 81));
  EXPECT_FALSE(lit(four, 39, 81));
  const Image eight = render({{"count", "8"}, {"rotation", 0}}, src);
  EXPECT_TRUE(lit(eight, 81, 81));
  EXPECT_TRUE(lit(eight, 39, 81));
  EXPECT_TRUE(lit(eight, 90, 60));
  // Six rays at 0, 60 and 120 degrees: none along the vertical axis.
  const Image six = render({{"rotation", 0}}, src);
  EXPECT_TRUE(lit(six, 90, 60));
  EXPECT_FALSE(lit(six, 60, 95));
  // An unknown count falls back to six; rotation wraps at 180.
  EXPECT_TRUE(same_bytes(render({{"count", "5"}, {"rotation", 180}}, src), six));
}

TEST(Diffraction, Rainbow) {
  const Image src = spot_picture(121, 121, 60, 60, 60);
  const Image white = render({{"dispersion", 0}, {"count", "4"}, {"rotation", 0}}, src);
  for (uint32_t x = 0; x < 121; ++x) {
    const auto p = pixel(white, x, 60);
    EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << x;
  }
  EXPECT_GT(pixel(white, 85, 60)[0], 60);
  // Toward the tips red reaches farther than blue.
  const Image rainbow = render({{"dispersion", 100}, {"count", "4"}, {"rotation", 0}}, src);
  const auto tip = pixel(rainbow, 72, 60);
  EXPECT_GT(tip[0], tip[2]);
}

// A region render builds its map from the grown region on its own grid: close to the whole render.
TEST(Diffraction, RegionRender) {
  Image src = test::textured(160, 100);
  for (uint32_t y = 49; y <= 51; ++y) {
    for (uint32_t x = 79; x <= 81; ++x) std::fill_n(src.row_mut(y).begin() + x * 3, 3, 255);
  }
  auto op = build("diffraction", {{"strength", 80}});
  ASSERT_TRUE(op->analyze(src).has_value());
  const Image whole = render_whole(*op, src);
  const Image region = render_region(*op, src, 90, 40, 40, 20);
  EXPECT_FALSE(same_bytes(region, src.crop(90, 40, 40, 20).value()));
  EXPECT_LE(max_diff(region, whole.crop(90, 40, 40, 20).value()), 6);
}

}  // namespace
}  // namespace bw
