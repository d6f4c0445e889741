// Tilt-shift: margins, the sharp band, the focus line's place and the saturation boost.

#include <gtest/gtest.h>

#include "core/gamma.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::pixel;
using test::render_region;
using test::render_whole;
using test::same_bytes;
using test::textured;

TEST(TiltShift, Margins) {
  struct Case {
    double blur;
    float long_edge;
    uint32_t margin;
  } cases[] = {
      // The strongest level's 12 cells of 10 px, the cell blended with and half a cell: more
      // than 3 * 40 + 40 / 4.
      {1, 4000, (12 + 1) * 10 + 4},
      {3, 6000, (17 + 1) * 32 + 15},  // 17 cells of 32 px (3 * 180 + 32 is less)
      {0.1, 400, 0},                  // sigma 0.4 px: no blur at all
      {0, 4000, 0},
  };
  for (const auto& c : cases) {
    auto op = build("tilt_shift", {{"blur", c.blur}});
    EXPECT_EQ(op->margin(c.long_edge), c.margin) << c.blur;
    EXPECT_EQ(op->margin_xy(c.long_edge), std::make_pair(c.margin, c.margin)) << c.blur;
    const RectF r = op->expand_rect({10, 20, 30, 40}, c.long_edge, c.long_edge, c.long_edge);
    EXPECT_EQ(r, (RectF{10.0 - c.margin, 20.0 - c.margin, 30.0 + c.margin, 40.0 + c.margin}));
  }
}

// Rows (or columns) within the sharp band keep their bytes; far from it the picture is blurred.
TEST(TiltShift, SharpBandAndFocusLine) {
  const Image src = textured(120, 80);  // long edge 120: band 20 % = 24 px, half 12 px
  {
    auto op = build("tilt_shift", {{"band", 20}, {"position", 50}, {"blur", 3}, {"saturation", 0}});
    const Image out = render_whole(*op, src);
    for (uint32_t y = 0; y < 80; ++y) {
      const bool sharp = std::abs(float(y) + 0.5f - 40.0f) <= 12.0f;
      const bool same = same_bytes(out.crop(0, y, 120, 1).value(), src.crop(0, y, 120, 1).value());
      if (sharp) {
        EXPECT_TRUE(same) << y;
      }
      if (y < 5 || y > 75) {
        EXPECT_FALSE(same) << y;
      }
    }
  }
  // Tilted by 90 degrees the line is vertical through the frame's centre, wherever `position`.
  for (double position : {0.0, 100.0}) {
    for (double angle : {-90.0, 90.0}) {
      auto op = build(
          "tilt_shift",
          {{"band", 20}, {"position", position}, {"angle", angle}, {"blur", 3}, {"saturation", 0}});
      const Image out = render_whole(*op, src);
      EXPECT_TRUE(same_bytes(out.crop(50, 0, 20, 80).value(), src.crop(50, 0, 20, 80).value()));
      EXPECT_FALSE(same_bytes(out.crop(0, 0, 4, 80).value(), src.crop(0, 0, 4, 80).value()));
    }
  }
}

// The band sits where the whole render puts it and the blurred maps keep the whole frame's cells.
TEST(TiltShift, RegionRender) {
  // Blur levels with cells of 2 to 9 px on a frame 1200 px long.
  const Image src = textured(1200, 500);
  auto op = build("tilt_shift", {{"band", 15}, {"position", 40}, {"angle", 20}, {"blur", 3}});
  const Image whole = render_whole(*op, src);
  const Image band = render_region(*op, src, 590, 190, 20, 12);
  EXPECT_TRUE(same_bytes(band, whole.crop(590, 190, 20, 12).value()));
  const Image far = render_region(*op, src, 305, 421, 41, 23);
  EXPECT_FALSE(same_bytes(far, src.crop(305, 421, 41, 23).value()));
  EXPECT_TRUE(same_bytes(far, whole.crop(305, 421, 41, 23).value()));
}

TEST(TiltShift, SaturationBoostInLinearLight) {
  const auto& lin = srgb_to_linear_table();
  auto op = build("tilt_shift", {{"saturation", 100}});
  for (const test::Px px : {test::Px{200, 100, 50}, test::Px{255, 20, 20}, test::Px{70, 70, 70}}) {
    const Image out = render_whole(*op, test::picture(1, 1, {px}));
    const float r = lin[px[0]], g = lin[px[1]], b = lin[px[2]];
    const float y = 0.0722f * b + (0.7152f * g + 0.2126f * r);
    test::Px want;
    const float c[3] = {r, g, b};
    for (int i = 0; i < 3; ++i) want[i] = linear_to_srgb8(std::max(2.0f * (c[i] - y) + y, 0.0f));
    EXPECT_EQ(pixel(out, 0, 0), want);
  }
  // A red pixel's green and blue fall below zero and end at 0.
  EXPECT_EQ(pixel(render_whole(*op, test::picture(1, 1, {{255, 20, 20}})), 0, 0)[1], 0);
}

}  // namespace
}  // namespace bw
