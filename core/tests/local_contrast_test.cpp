/*
 * Tests the local_contrast filter by building it with the shared helpers and rendering whole
 * pictures. Pure black and white pixels must keep their bytes at both ends of the amount, and a
 * flat colour may change only by rounding. The amount must scale fine detail down or up while a
 * single hue keeps its linear channel ratios. Strong edge keeping must hold pixels beside a hard
 * step nearly still. log_lum and detail measure detail, and tinted_texture supplies a one-hue
 * input.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/gamma.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::render_whole;

float log_lum(const uint8_t* p) {
  const Rgbf c = srgb8_to_linear(p);
  // Rec. 709 weights on linear light, plus a floor of 2^-12 so a black pixel gives log2 of 2^-12
  // (that is, -12) instead of minus infinity.
  return std::log2(0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b + 0.000244140625f);
}

// Sum of squared log-luminance steps between horizontal neighbours: the picture's fine detail.
double detail(const Image& img) {
  double sum = 0;
  for (uint32_t y = 0; y < img.height(); ++y) {
    const uint8_t* row = img.row(y).data();
    for (uint32_t x = 1; x < img.width(); ++x) {
      const double d = log_lum(row + x * 3) - log_lum(row + (x - 1) * 3);
      sum += d * d;
    }
  }
  return sum;
}

// One hue (linear ratios 4 : 2 : 1) at hashed mid-tone brightnesses.
Image tinted_texture(uint32_t w, uint32_t h) {
  auto img = Image::create(w, h).value();
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // k runs over [0.15, 0.4), so red peaks near 0.4 * 1.6 = 0.64 and no channel reaches 1; the
      // 4 : 2 : 1 ratios are therefore not bent by clipping.
      const float k = 0.15f + 0.25f * float(lowbias32(y * 977 + x) % 1000) / 1000.0f;
      uint8_t* p = img.row_mut(y).data() + x * 3;
      p[0] = linear_to_srgb8(k * 1.6f);
      p[1] = linear_to_srgb8(k * 0.8f);
      p[2] = linear_to_srgb8(k * 0.4f);
    }
  }
  return img;
}

TEST(LocalContrast, BlackAndWhiteStay) {
  const Image src = test::textured(64, 48, 7);
  for (int amount : {100, -100}) {
    auto op = build("local_contrast", {{"amount", amount}, {"radius", 10}});
    const Image out = render_whole(*op, src);
    int seen = 0;
    for (size_t i = 0; i < src.bytes().size(); i += 3) {
      const auto* s = src.bytes().data() + i;
      const bool black = s[0] == 0 && s[1] == 0 && s[2] == 0;
      const bool white = s[0] == 255 && s[1] == 255 && s[2] == 255;
      if (!black && !white) continue;
      ++seen;
      for (int c = 0; c < 3; ++c) EXPECT_EQ(out.bytes()[i + c], s[c]) << i / 3;
    }
    // Makes sure the textured picture holds enough pure black or white pixels for the checks above
    // to mean something.
    EXPECT_GT(seen, 20);
  }
}

TEST(LocalContrast, FlatColourOnlyRounds) {
  const Image src = test::solid(40, 30, 120, 80, 200);
  auto op = build("local_contrast", {{"amount", 100}, {"edges", 100}});
  // A flat picture has no detail, so the only change allowed is one step of 8-bit rounding.
  EXPECT_LE(test::max_diff(render_whole(*op, src), src), 1);
}

TEST(LocalContrast, AmountScalesDetailAndKeepsHue) {
  const Image src = tinted_texture(80, 60);
  const double before = detail(src);
  const Image flat = render_whole(*build("local_contrast", {{"amount", -100}}), src);
  const Image crisp = render_whole(*build("local_contrast", {{"amount", 100}}), src);
  EXPECT_LT(detail(flat), 0.2 * before);
  EXPECT_GT(detail(crisp), 1.5 * before);

  for (const Image* img : {&flat, &crisp}) {
    for (size_t i = 0; i < img->bytes().size(); i += 3) {
      const Rgbf c = srgb8_to_linear(img->bytes().data() + i);
      // The blue tolerance is wider, since blue is the smallest channel and its 8-bit rounding
      // moves the ratio most.
      EXPECT_NEAR(c.r / c.g, 2.0f, 0.1f) << i / 3;
      EXPECT_NEAR(c.g / c.b, 2.0f, 0.15f) << i / 3;
    }
  }
}

// Two flat areas with a hard step: with strong edge keeping the step stays in the base and the
// pixels beside it barely move; without it the step itself counts as detail and is exaggerated.
TEST(LocalContrast, EdgesKeepStrongStepsInTheBase) {
  auto src = test::solid(96, 32, 60, 60, 60);
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 48; x < 96; ++x) std::fill_n(src.row_mut(y).begin() + x * 3, 3, 170);
  }
  const auto near_step = [&](int edges) {
    auto op = build("local_contrast", {{"amount", 100}, {"edges", edges}, {"radius", 10}});
    const Image out = render_whole(*op, src);
    int worst = 0;
    // Columns 40 to 55 straddle the step at column 48; the picture is grey, so checking the red
    // byte is enough.
    for (uint32_t x = 40; x < 56; ++x) {
      worst = std::max(worst, std::abs(int(out.row(16)[x * 3]) - int(src.row(16)[x * 3])));
    }
    return worst;
  };
  const int kept = near_step(100), scaled = near_step(0);
  EXPECT_LE(kept, 6);
  // The max keeps the bound meaningful when kept is 0: it then asks for more than 3 instead of
  // more than 0.
  EXPECT_GT(scaled, 3 * std::max(kept, 1));
}

}  // namespace
}  // namespace bw
