#include <gtest/gtest.h>

#include <cmath>

#include "core/gamma.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::render_whole;

Lab oklab_of(const uint8_t* p) {
  const Rgbf c = srgb8_to_linear(p);
  return linear_to_oklab(c.r, c.g, c.b);
}

// Mean squared distance of each pixel's (a, b) from the picture's mean (a, b).
double chroma_spread(const Image& img) {
  double ma = 0, mb = 0;
  const size_t n = img.bytes().size() / 3;
  for (size_t i = 0; i < n; ++i) {
    const Lab c = oklab_of(img.bytes().data() + i * 3);
    ma += c.a;
    mb += c.b;
  }
  ma /= double(n);
  mb /= double(n);
  double s = 0;
  for (size_t i = 0; i < n; ++i) {
    const Lab c = oklab_of(img.bytes().data() + i * 3);
    s += (c.a - ma) * (c.a - ma) + (c.b - mb) * (c.b - mb);
  }
  return s / double(n);
}

TEST(ChromaDenoise, GreyStaysGrey) {
  auto src = Image::create(48, 36).value();
  for (uint32_t y = 0; y < 36; ++y) {
    for (uint32_t x = 0; x < 48; ++x) {
      std::fill_n(src.row_mut(y).begin() + x * 3, 3, uint8_t(lowbias32(y * 48 + x) % 256));
    }
  }
  const Image out = render_whole(*build("chroma_denoise", {{"strength", 100}}), src);
  EXPECT_LE(test::max_diff(out, src), 1);
  for (size_t i = 0; i < out.bytes().size(); i += 3) {
    const auto* p = out.bytes().data() + i;
    ASSERT_LE(std::abs(int(p[0]) - int(p[1])), 1);
    ASSERT_LE(std::abs(int(p[2]) - int(p[1])), 1);
  }
}

// Colour noise on a flat mid-grey: chroma is averaged away while each pixel's lightness stays.
TEST(ChromaDenoise, AveragesColourNoiseKeepingLightness) {
  auto src = Image::create(64, 48).value();
  for (uint32_t y = 0; y < 48; ++y) {
    for (uint32_t x = 0; x < 64; ++x) {
      const uint32_t h = lowbias32(y * 64 + x + 17);
      for (uint32_t c = 0; c < 3; ++c) {
        src.row_mut(y)[x * 3 + c] = uint8_t(128 + int((h >> (c * 8)) % 41) - 20);
      }
    }
  }
  const Image out = render_whole(*build("chroma_denoise", {{"strength", 100}}), src);
  EXPECT_LT(chroma_spread(out), 0.1 * chroma_spread(src));
  for (size_t i = 0; i < src.bytes().size(); i += 3) {
    ASSERT_NEAR(oklab_of(out.bytes().data() + i).l, oklab_of(src.bytes().data() + i).l, 0.005)
        << i / 3;
  }
  // Strength mixes towards the estimate.
  const Image half = render_whole(*build("chroma_denoise", {{"strength", 50}}), src);
  EXPECT_LT(chroma_spread(half), 0.5 * chroma_spread(src));
  EXPECT_GT(chroma_spread(half), 2 * chroma_spread(out));
}

// A colour step that is also a lightness step: strong edge keeping leaves both sides' colours;
// weak edge keeping lets chroma bleed across.
TEST(ChromaDenoise, EdgesKeepChromaStepsOnLightnessSteps) {
  auto src = test::solid(80, 24, 220, 150, 60);
  for (uint32_t y = 0; y < 24; ++y) {
    for (uint32_t x = 40; x < 80; ++x) {
      uint8_t* p = src.row_mut(y).data() + x * 3;
      p[0] = 30;
      p[1] = 50;
      p[2] = 120;
    }
  }
  const auto bleed = [&](int edges) {
    auto op = build("chroma_denoise", {{"strength", 100}, {"edges", edges}, {"radius", 3}});
    return test::max_diff(render_whole(*op, src), src);
  };
  const int kept = bleed(100), averaged = bleed(0);
  EXPECT_LE(kept, 4);
  EXPECT_GT(averaged, 3 * std::max(kept, 1));
}

}  // namespace
}  // namespace bw
