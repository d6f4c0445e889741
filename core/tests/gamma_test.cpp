#include <gtest/gtest.h>

#include "core/gamma.hpp"
#include "core/numeric.hpp"

namespace bw {
namespace {

TEST(Gamma, TablesAndEncoding) {
  EXPECT_EQ(srgb8_to_linear(uint8_t(0)), 0.0f);
  EXPECT_EQ(srgb8_to_linear(uint8_t(255)), 1.0f);
  EXPECT_NEAR(srgb8_to_linear(uint8_t(128)), 0.2158605f, 1e-6);
  EXPECT_EQ(linear_to_srgb_table().size(), 8193u);

  struct Case {
    float v;
    int want;
  } cases[] = {{0.0f, 0},   {-1.0f, 0},   {1.0f, 255},      {2.0f, 255}, {0.5f, 188},
               {0.18f, 118}, {0.0031308f, 10}, {0.001f, 3}, {NAN, 0}};
  for (auto c : cases) EXPECT_EQ(linear_to_srgb8(c.v), c.want) << c.v;

  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(linear_to_srgb8(srgb8_to_linear(uint8_t(c))), c);
  }
}

TEST(Gamma, Oklab) {
  auto w = oklab_to_linear(1, 0, 0);
  EXPECT_NEAR(w.r, 1, 1e-4);
  EXPECT_NEAR(w.g, 1, 1e-4);
  EXPECT_NEAR(w.b, 1, 1e-4);
  auto over = oklab_to_linear(1.2f, 0, 0);
  EXPECT_NEAR(over.r, 1.0f, 1e-5);
  EXPECT_NEAR(over.b, 1.0f, 1e-5);
  auto black = oklab_to_linear(-0.1f, 0, 0);
  EXPECT_EQ(black.r, 0.0f);
  EXPECT_EQ(black.g, 0.0f);

  // A strongly saturated colour outside sRGB: the gamut search keeps it in range with the hue;
  // the clamped inverse clips.
  auto mapped = oklab_to_linear(0.6f, 0.35f, 0.1f);
  for (float v : {mapped.r, mapped.g, mapped.b}) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  auto back = linear_to_oklab(mapped.r, mapped.g, mapped.b);
  EXPECT_NEAR(std::atan2(back.b, back.a), std::atan2(0.1f, 0.35f), 0.05);
  auto clipped = oklab_to_linear_clamped(0.6f, 0.35f, 0.1f);
  EXPECT_EQ(clipped.r, 1.0f);

  auto lab = linear_to_oklab(1, 1, 1);
  EXPECT_NEAR(lab.l, 1, 1e-4);
  EXPECT_NEAR(lab.a, 0, 1e-4);
}

TEST(Gamma, Smoothstep) {
  EXPECT_EQ(smoothstep(0, 1, 0.5f), 0.5f);
  EXPECT_EQ(smoothstep(0, 1, 0.25f), 0.15625f);
  EXPECT_EQ(smoothstep(1, 1, 1), 1.0f);
  EXPECT_EQ(smoothstep(1, 0, 0.5f), 0.0f);
  EXPECT_EQ(smoothstep(0, 1, -3), 0.0f);
}

TEST(Gamma, ValueNoise) {
  EXPECT_EQ(value_noise(0, 0, 0), -1.0f);
  EXPECT_FLOAT_EQ(value_noise(0.5f, 0.5f, 0), -0.27933165f);
  // At a lattice point the value is that corner's.
  const uint32_t h = lowbias32(lowbias32(lowbias32(7) ^ 3u) ^ 5u);
  EXPECT_EQ(value_noise(5, 3, 7), float(h >> 16) / 65535.0f + float(h & 0xFFFF) / 65535.0f - 1.0f);
  for (int i = 0; i < 2000; ++i) {
    float v = value_noise(i * 0.37f - 300, i * 1.13f + 5, uint32_t(i));
    EXPECT_GE(v, -1.0f);
    EXPECT_LE(v, 1.0f);
  }
  EXPECT_EQ(value_noise(1e30f, -1e30f, 1), value_noise(1e30f, -1e30f, 1));
}

TEST(Numeric, SaturatingConversionsAndRounding) {
  EXPECT_EQ(sat_u8(300.0f), 255);
  EXPECT_EQ(sat_u8(-3.0f), 0);
  EXPECT_EQ(sat_u8(NAN), 0);
  EXPECT_EQ(sat_u8(254.9f), 254);
  EXPECT_EQ(sat_i32(3e10f), INT32_MAX);
  EXPECT_EQ(sat_i32(-3e10f), INT32_MIN);
  EXPECT_EQ(sat_u32(-1.0f), 0u);
  EXPECT_EQ(round_u8(2.5f), 3);
  EXPECT_EQ(round_half_away(-2.5f), -3.0f);
  EXPECT_EQ(lowbias32(0), 0u);
}

}  // namespace
}  // namespace bw
