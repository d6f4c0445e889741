// The vignette's fall-off in linear light, its frame geometry and region renders.

#include <gtest/gtest.h>

#include "core/gamma.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::render_region;
using test::render_whole;
using test::same_bytes;
using test::solid;
using test::textured;

// One pixel rendered at a chosen place of a chosen frame: its centre lies at frame (fx, fy).
uint8_t at_frame(const FilterOp& op, uint8_t v, float fx, float fy, float fw, float fh) {
  const Image px = solid(1, 1, v, v, v);
  const RenderContext ctx{.long_edge = std::max(fw, fh),
                          .origin_x = fx - 0.5f,
                          .origin_y = fy - 0.5f,
                          .frame_width = fw,
                          .frame_height = fh};
  return render_op(op, px, ctx).value().row(0)[0];
}

TEST(Vignette, CornerReceivesTwoToTheMinusAmount) {
  const auto& lin = srgb_to_linear_table();
  auto darken = build("vignette", {{"amount", 1}});
  auto brighten = build("vignette", {{"amount", -2}});
  auto steep = build("vignette", {{"amount", 1}, {"shape", 100}});
  for (int v : {10, 60, 128, 200, 255}) {
    const uint8_t half = linear_to_srgb8(lin[v] * 0.5f);
    const uint8_t quad = linear_to_srgb8(lin[v] * 4.0f);
    EXPECT_NEAR(at_frame(*darken, uint8_t(v), 0, 0, 300, 200), half, 1) << v;
    EXPECT_NEAR(at_frame(*steep, uint8_t(v), 300, 200, 300, 200), half, 1) << v;
    EXPECT_NEAR(at_frame(*brighten, uint8_t(v), 300, 0, 300, 200), quad, 1) << v;
    // The centre gain is exactly 1.
    EXPECT_EQ(at_frame(*darken, uint8_t(v), 150, 100, 300, 200), v);
    EXPECT_EQ(at_frame(*brighten, uint8_t(v), 150, 100, 300, 200), v);
  }
  EXPECT_EQ(at_frame(*brighten, 200, 0, 200, 300, 200), 255);  // clipped
  // A larger shape keeps the middle brighter.
  EXPECT_GT(at_frame(*steep, 128, 100, 60, 300, 200), at_frame(*darken, 128, 100, 60, 300, 200));
}

TEST(Vignette, OvalFollowsTheFrameSides) {
  auto round = build("vignette", {{"amount", 2}});
  auto oval = build("vignette", {{"amount", 2}, {"oval", true}});
  for (int v : {30, 128, 240}) {
    // Squared radius 0.5: the middle of the left side of a 2:1 oval frame, and a point of a
    // square round frame.
    const uint8_t side = at_frame(*oval, uint8_t(v), 0, 50, 200, 100);
    EXPECT_EQ(side, at_frame(*round, uint8_t(v), 0, 1, 2, 2)) << v;
    EXPECT_LT(side, v);
    // Round, the same point lies at 100^2 / (100^2 + 50^2) = 0.8.
    EXPECT_LT(at_frame(*round, uint8_t(v), 0, 50, 200, 100), side) << v;
  }
}

TEST(Vignette, OddCentreAndRegions) {
  const Image src = textured(41, 27);
  for (const ParamMap& p :
       {ParamMap{{"amount", 3.5}}, ParamMap{{"amount", -1.3}, {"shape", 40}, {"oval", true}}}) {
    auto op = build("vignette", p);
    const Image whole = render_whole(*op, src);
    EXPECT_EQ(test::pixel(whole, 20, 13), test::pixel(src, 20, 13));
    EXPECT_TRUE(same_bytes(render_region(*op, src, 3, 5, 17, 9), whole.crop(3, 5, 17, 9).value()));
    EXPECT_TRUE(
        same_bytes(render_region(*op, src, 30, 20, 11, 7), whole.crop(30, 20, 11, 7).value()));
  }
}

}  // namespace
}  // namespace bw
