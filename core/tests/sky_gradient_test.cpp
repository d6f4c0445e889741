#include <gtest/gtest.h>

#include "core/gamma.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::same_bytes;

Image analysed_render(const ParamMap& params, const Image& src) {
  auto op = build("sky_gradient", params);
  EXPECT_TRUE(op->needs_analysis());
  EXPECT_TRUE(op->analyze(src));
  return test::render_whole(*op, src);
}

// A grey sky whose level runs from `top` at the first row to `bottom` at the last, with a few
// stars.
Image sky(uint32_t w, uint32_t h, int top, int bottom) {
  auto img = Image::create(w, h).value();
  for (uint32_t y = 0; y < h; ++y) {
    const auto v = uint8_t(top + (bottom - top) * int(y) / int(h - 1));
    auto row = img.row_mut(y);
    std::fill(row.begin(), row.end(), v);
    for (uint32_t x = 0; x < w; ++x) {
      if (lowbias32(y * 1000 + x) % 150 == 0) std::fill_n(row.begin() + x * 3, 3, 255);
    }
  }
  return img;
}

uint8_t at(const Image& img, uint32_t x, uint32_t y) { return img.row(y)[x * 3]; }

TEST(SkyGradient, UniformPictureIsKept) {
  const Image src = test::solid(60, 40, 40, 50, 70);
  EXPECT_LE(test::max_diff(analysed_render(ParamMap::object(), src), src), 1);
}

TEST(SkyGradient, NeutralTurnsTheReferenceGrey) {
  const uint8_t rgb[3] = {40, 50, 90};
  const Image src = test::solid(60, 40, rgb[0], rgb[1], rgb[2]);
  const Rgbf lin = srgb8_to_linear(rgb);
  const int grey = linear_to_srgb8((0.2126f * lin.r + 0.7152f * lin.g) + 0.0722f * lin.b);
  const Image out = analysed_render({{"neutral", true}}, src);
  for (uint8_t v : out.bytes()) ASSERT_NEAR(v, grey, 1);
}

TEST(SkyGradient, PictureOfOneCellIsItsOwnReference) {
  for (auto [w, h] : {std::pair{8u, 8u}, std::pair{1u, 1u}, std::pair{3u, 8u}}) {
    const Image src = test::textured(w, h, 9);
    EXPECT_TRUE(same_bytes(analysed_render(ParamMap::object(), src), src)) << w << "x" << h;
  }
}

TEST(SkyGradient, RemovesTheGlowAndSparesDarkerPixels) {
  auto src = sky(120, 90, 30, 110);
  // A silhouette pixel far below its local background, and a star at it.
  std::fill_n(src.row_mut(80).begin() + 60 * 3, 3, 40);
  std::fill_n(src.row_mut(70).begin() + 20 * 3, 3, 255);
  const Image out = analysed_render(ParamMap::object(), src);
  // The bright bottom of the sky (106) comes most of the way down to the top's level (31), which
  // is the reference and stays.
  EXPECT_EQ(at(src, 10, 85), 106);
  EXPECT_LT(at(out, 10, 85), 60);
  EXPECT_LE(std::abs(int(at(out, 10, 2)) - int(at(src, 10, 2))), 1);
  EXPECT_EQ(at(out, 60, 80), 40);
  EXPECT_GT(at(out, 20, 70), 230);

  // Half strength removes part of it.
  const Image half = analysed_render({{"strength", 50}}, src);
  EXPECT_GT(at(half, 10, 85), at(out, 10, 85) + 10);
  EXPECT_LT(at(half, 10, 85), at(src, 10, 85));
}

TEST(SkyGradient, ReferenceCell) {
  // Darkest at the bottom: with the top row as reference, the darker lower sky is left alone.
  const Image src = sky(100, 80, 100, 40);
  const Image top = analysed_render(ParamMap::object(), src);
  EXPECT_EQ(at(top, 5, 78), at(src, 5, 78));
  EXPECT_LE(std::abs(int(at(top, 5, 2)) - int(at(src, 5, 2))), 2);
  // With the darkest cell of all, the top comes down to the bottom's level.
  const Image darkest = analysed_render({{"reference", "darkest"}}, src);
  EXPECT_LT(at(darkest, 5, 2), 55);
  // Anything but the two option ids counts as the top row.
  EXPECT_TRUE(same_bytes(analysed_render({{"reference", "nope"}}, src), top));
}

TEST(SkyGradient, WithoutAnalysisTheRenderedPictureIsTheModel) {
  const Image src = sky(90, 70, 20, 90);
  auto op = build("sky_gradient", {{"neutral", true}});
  EXPECT_TRUE(same_bytes(test::render_whole(*op, src), analysed_render({{"neutral", true}}, src)));
}

// The model learnt from the full picture serves a half-size preview: each preview pixel maps
// into the model's coordinates through the context.
TEST(SkyGradient, ModelServesOtherScales) {
  const Image full = sky(160, 120, 20, 100);
  auto small = Image::create(80, 60).value();
  for (uint32_t y = 0; y < 60; ++y) {
    for (uint32_t x = 0; x < 80; ++x) {
      std::copy_n(full.row(y * 2).begin() + x * 6, 3, small.row_mut(y).begin() + x * 3);
    }
  }
  auto op = build("sky_gradient", ParamMap::object());
  ASSERT_TRUE(op->analyze(full));
  const Image from_full = test::render_whole(*op, full);
  const Image preview = test::render_whole(*op, small);
  for (uint32_t y = 0; y < 60; y += 7) {
    for (uint32_t x = 0; x < 80; x += 5) {
      ASSERT_NEAR(at(preview, x, y), at(from_full, x * 2, y * 2), 3) << x << "," << y;
    }
  }
}

}  // namespace
}  // namespace bw
