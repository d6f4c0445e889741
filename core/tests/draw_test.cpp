// The shared drawing helpers: hue colours, seeded draws, the variant seed and soft limits.

#include "core/draw.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace bw {
namespace {

TEST(Draw, HueToLinear) {
  struct Case {
    float hue;
    Rgbf rgb;
  };
  const Case cases[] = {
      {0, {1, 0, 0}},          {120, {0, 1, 0}},       {240, {0, 0, 1}},
      {20, {1, 0.0908f, 0}},  // the light leak's default before its floor
      {-340, {1, 0.0908f, 0}}, {380, {1, 0.0908f, 0}}, {60, {1, 1, 0}},
      {330, {1, 0, 0.2140f}},  {359.99f, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hue);
    const Rgbf got = hue_to_linear(c.hue);
    EXPECT_NEAR(got.r, c.rgb.r, 1e-4);
    EXPECT_NEAR(got.g, c.rgb.g, 1e-4);
    EXPECT_NEAR(got.b, c.rgb.b, 1e-4);
  }
}

TEST(Draw, SeededDraws) {
  // Draw n of a seed is the stream draw of the hashed seed, in 0..1, and changes with n.
  for (uint32_t n = 0; n < 64; ++n) {
    const float u = seed_draw(7, n);
    EXPECT_EQ(u, stream_draw(lowbias32(7), n));
    EXPECT_GE(u, 0.0f);
    EXPECT_LE(u, 1.0f);
  }
  EXPECT_NE(seed_draw(7, 0), seed_draw(7, 1));
  EXPECT_NE(seed_draw(7, 0), seed_draw(8, 0));
  // The top hashes round up to exactly 1.
  EXPECT_EQ(float(0xFFFFFFFFu) * 0x1p-32f, 1.0f);
}

TEST(Draw, VariantSeed) {
  const std::pair<double, uint32_t> cases[] = {
      {1, 1},     {0.4, 1},       {1.5, 2},     {2.5, 3}, {99.49, 99},
      {100, 100}, {1000.4, 1000}, {5000, 1000}, {-3, 1},  {NAN, 1}};
  for (const auto& [v, seed] : cases) EXPECT_EQ(variant_seed(v), seed) << v;
}

TEST(Draw, SoftLimits) {
  // Far apart they are the plain limits; at a tie they overshoot by w ln 2.
  EXPECT_NEAR(soft_min(-10, 2.47f, 0.1f), -10, 1e-6);
  EXPECT_NEAR(soft_min(1, 1, 0.5f), 1 - 0.5f * std::log(2.0f), 1e-6);
  EXPECT_NEAR(soft_max(3, -11, 0.8f), 3, 1e-6);
  EXPECT_NEAR(soft_max(-4, -4, 0.8f), -4 + 0.8f * std::log(2.0f), 1e-6);
  EXPECT_LT(soft_min(2.4f, 2.47f, 0.02f), 2.4f);
  EXPECT_GT(soft_max(-4.1f, -4, 0.8f), -4);
}

}  // namespace
}  // namespace bw
