/*
 * Checks the colour and number helpers: the sRGB byte tables and encoder with their clamping,
 * OKLab conversion with gamut mapping beside the clamped form, bit-for-bit agreement of the fast
 * cube root and four-lane helpers with their scalar forms, smoothstep's edge cases, value_noise's
 * range and lattice values, and the saturating conversions.
 */
#include "core/gamma.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <vector>

#include "core/numeric.hpp"

namespace bw {
namespace {

TEST(Gamma, TablesAndEncoding) {
  EXPECT_EQ(srgb8_to_linear(uint8_t(0)), 0.0f);
  EXPECT_EQ(srgb8_to_linear(uint8_t(255)), 1.0f);
  EXPECT_NEAR(srgb8_to_linear(uint8_t(128)), 0.2158605f, 1e-6);
  // The linear-to-sRGB table holds 8193 entries.
  EXPECT_EQ(linear_to_srgb_table().size(), 8193u);

  struct Case {
    float v;
    int want;
  } cases[] = {{0.0f, 0},    {-1.0f, 0},       {1.0f, 255}, {2.0f, 255}, {0.5f, 188},
               {0.18f, 118}, {0.0031308f, 10}, {0.001f, 3}, {NAN, 0}};
  // Out-of-range input clamps: -1 gives 0, 2 gives 255, and NaN gives 0.
  for (auto c : cases) EXPECT_EQ(linear_to_srgb8(c.v), c.want) << c.v;

  // Decoding and re-encoding each of the 256 bytes must give back the same byte.
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(linear_to_srgb8(srgb8_to_linear(uint8_t(c))), c);
  }
}

TEST(Gamma, Oklab) {
  auto w = oklab_to_linear(1, 0, 0);
  EXPECT_NEAR(w.r, 1, 1e-4);
  EXPECT_NEAR(w.g, 1, 1e-4);
  EXPECT_NEAR(w.b, 1, 1e-4);
  // A lightness above 1 comes out as white, not above 1.
  auto over = oklab_to_linear(1.2f, 0, 0);
  EXPECT_NEAR(over.r, 1.0f, 1e-5);
  EXPECT_NEAR(over.b, 1.0f, 1e-5);
  auto black = oklab_to_linear(-0.1f, 0, 0);
  EXPECT_EQ(black.r, 0.0f);
  EXPECT_EQ(black.g, 0.0f);

  // A strongly saturated colour outside sRGB: the gamut search keeps it in range with the hue;
  // the clamped inverse clips.
  auto mapped = oklab_to_linear(0.6f, 0.35f, 0.1f);
  // The gamut-mapped colour stays within [0, 1] in every channel.
  for (float v : {mapped.r, mapped.g, mapped.b}) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  auto back = linear_to_oklab(mapped.r, mapped.g, mapped.b);
  // The hue angle atan2(b, a) must stay within 0.05 rad of the requested one.
  EXPECT_NEAR(std::atan2(back.b, back.a), std::atan2(0.1f, 0.35f), 0.05);
  auto clipped = oklab_to_linear_clamped(0.6f, 0.35f, 0.1f);
  // The clamped inverse clips instead, leaving red at exactly 1.
  EXPECT_EQ(clipped.r, 1.0f);

  auto lab = linear_to_oklab(1, 1, 1);
  EXPECT_NEAR(lab.l, 1, 1e-4);
  EXPECT_NEAR(lab.a, 0, 1e-4);
}

// The inlined cube root and the lane helpers must give the library's and the scalar helpers' bits:
// every 97th float of [0, 2] plus the special values, and a spread of OKLab colours in and out of
// gamut.
TEST(Gamma, FastFormsMatchPlainBits) {
  // Comparing bit patterns makes NaN equal to NaN and tells -0 from 0, which float equality
  // cannot.
  auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
  std::vector<float> xs = {0.0f,     -0.0f,     1.0f, -1.0f, 0x1p-149f, 0x1p-126f, 0x1.fffffep127f,
                           INFINITY, -INFINITY, NAN,  -8.0f, 27.0f,     1e-30f,    -3e-39f};
  // Every 97th bit pattern from +0 up to 2.0 adds zero, subnormals and normal values.
  for (uint32_t u = 0; u <= std::bit_cast<uint32_t>(2.0f); u += 97)
    xs.push_back(std::bit_cast<float>(u));
  // Values go in groups of four to fill one v4f; a last group of fewer than four is not tested.
  for (size_t i = 0; i + 4 <= xs.size(); i += 4) {
    const v4f c = cbrt4(v4f{xs[i], xs[i + 1], xs[i + 2], xs[i + 3]});
    for (size_t k = 0; k < 4; ++k) {
      const float want = std::cbrt(xs[i + k]);
      ASSERT_EQ(bits(cbrt_f32(xs[i + k])), bits(want)) << xs[i + k];
      ASSERT_EQ(bits(c[k]), bits(want)) << xs[i + k];
    }
  }

  uint32_t h = 1;
  auto next = [&] {
    // Each call hashes the state forward and keeps the top 24 bits, giving a value in [0, 1).
    h = lowbias32(h + 0x9e3779b9u);
    return float(h >> 8) * 0x1p-24f;
  };
  for (int n = 0; n < 20000; ++n) {
    v4f r, g, b, L, a, bb;
    for (int k = 0; k < 4; ++k) {
      r[k] = next(), g[k] = next(), b[k] = next();
      // L spans [-0.1, 1.2) and a, b span [-0.4, 0.4), so some colours fall below black or outside
      // sRGB.
      L[k] = next() * 1.3f - 0.1f, a[k] = next() * 0.8f - 0.4f, bb[k] = next() * 0.8f - 0.4f;
    }
    const Lab4 lab = linear_to_oklab4(r, g, b);
    const Rgb4 rgb = oklab_to_linear4(L, a, bb);
    // a * 3 spans [-1.2, 1.2), driving the encoder past both ends of its range.
    const v4i enc = linear_to_srgb8_4(a * 3.0f);
    for (int k = 0; k < 4; ++k) {
      const Lab want = linear_to_oklab(r[k], g[k], b[k]);
      ASSERT_EQ(bits(lab.l[k]), bits(want.l));
      ASSERT_EQ(bits(lab.a[k]), bits(want.a));
      ASSERT_EQ(bits(lab.b[k]), bits(want.b));
      const Rgbf back = oklab_to_linear(L[k], a[k], bb[k]);
      ASSERT_EQ(bits(rgb.r[k]), bits(back.r));
      ASSERT_EQ(bits(rgb.g[k]), bits(back.g));
      ASSERT_EQ(bits(rgb.b[k]), bits(back.b));
      ASSERT_EQ(enc[k], linear_to_srgb8(a[k] * 3.0f));
    }
  }
}

TEST(Gamma, Smoothstep) {
  EXPECT_EQ(smoothstep(0, 1, 0.5f), 0.5f);
  // At 0.25: 3 * 0.0625 - 2 * 0.015625 = 0.15625.
  EXPECT_EQ(smoothstep(0, 1, 0.25f), 0.15625f);
  EXPECT_EQ(smoothstep(1, 1, 1), 1.0f);
  // With the edges reversed the result is 0 at 0.5.
  EXPECT_EQ(smoothstep(1, 0, 0.5f), 0.0f);
  EXPECT_EQ(smoothstep(0, 1, -3), 0.0f);
}

TEST(Gamma, ValueNoise) {
  EXPECT_EQ(value_noise(0, 0, 0), -1.0f);
  EXPECT_FLOAT_EQ(value_noise(0.5f, 0.5f, 0), -0.27933165f);
  // At a lattice point the value is that corner's.
  const uint32_t h = lowbias32(lowbias32(lowbias32(7) ^ 3u) ^ 5u);
  // A lattice value is the sum of the hash's two 16-bit halves, each scaled to [0, 1], minus 1, so
  // it lies in [-1, 1].
  EXPECT_EQ(value_noise(5, 3, 7), float(h >> 16) / 65535.0f + float(h & 0xFFFF) / 65535.0f - 1.0f);
  for (int i = 0; i < 2000; ++i) {
    float v = value_noise(i * 0.37f - 300, i * 1.13f + 5, uint32_t(i));
    EXPECT_GE(v, -1.0f);
    EXPECT_LE(v, 1.0f);
  }
  // Huge coordinates still give the same value on each call.
  EXPECT_EQ(value_noise(1e30f, -1e30f, 1), value_noise(1e30f, -1e30f, 1));
}

TEST(Numeric, SaturatingConversionsAndRounding) {
  EXPECT_EQ(sat_u8(300.0f), 255);
  EXPECT_EQ(sat_u8(-3.0f), 0);
  EXPECT_EQ(sat_u8(NAN), 0);
  // sat_u8 truncates, 254.9 giving 254, while round_u8 rounds 2.5 up to 3.
  EXPECT_EQ(sat_u8(254.9f), 254);
  EXPECT_EQ(sat_i32(3e10f), INT32_MAX);
  EXPECT_EQ(sat_i32(-3e10f), INT32_MIN);
  EXPECT_EQ(sat_u32(-1.0f), 0u);
  EXPECT_EQ(round_u8(2.5f), 3);
  EXPECT_EQ(round_half_away(-2.5f), -3.0f);
  // lowbias32(0) is 0, which is why value_noise(0, 0, 0) gives -1.
  EXPECT_EQ(lowbias32(0), 0u);
}

}  // namespace
}  // namespace bw
