#include <gtest/gtest.h>

#include "core/gamma.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::render_whole;

TEST(HalationFilm, NormalisationKeepsFlatAreas) {
  const Image src = test::solid(50, 40, 190, 120, 30);
  auto op = build("halation_film", {{"strength", 100}, {"radius", 2}});
  EXPECT_LE(test::max_diff(render_whole(*op, src), src), 1);
}

TEST(HalationFilm, WithoutNormalisationFlatAreasBrighten) {
  const uint8_t rgb[3] = {150, 100, 60};
  const Image src = test::solid(50, 40, rgb[0], rgb[1], rgb[2]);
  const Image out = render_whole(*build("halation_film", {{"normalize", false}}), src);
  const float gain[3] = {1.5f, 1.05f, 1.05f};  // 1 + gain * strength at the defaults
  for (size_t i = 0; i < out.bytes().size(); i += 3) {
    for (int c = 0; c < 3; ++c) {
      const int want = linear_to_srgb8(srgb8_to_linear(rgb[c]) * gain[c]);
      ASSERT_NEAR(out.bytes()[i + size_t(c)], want, 1) << i / 3 << " channel " << c;
    }
  }
}

// Linear glow per channel at (x, y) of a render of a black picture with one white pixel.
Rgbf glow_of_white_spot(const ParamMap& params, uint32_t x, uint32_t y) {
  auto src = test::solid(64, 64, 0, 0, 0);
  std::fill_n(src.row_mut(32).begin() + 32 * 3, 3, 255);
  auto op = build("halation_film", params);
  const Image out = render_whole(*op, src);
  return srgb8_to_linear(out.row(y).data() + x * 3);
}

TEST(HalationFilm, ClippedLightIsBoostedAndMostlyRed) {
  // Radius 2 % of 64 px: 1-pixel cells, so the glow is measured without grid blending.
  const ParamMap base = {{"radius", 2}, {"normalize", false}};
  const Rgbf glow = glow_of_white_spot(base, 33, 32);
  EXPECT_GT(glow.r, 0.05f);
  EXPECT_NEAR(glow.g / glow.r, 0.1f, 0.01f);
  EXPECT_NEAR(glow.b / glow.r, 0.1f, 0.01f);

  ParamMap flat = base;
  flat["headroom"] = 0;
  const Rgbf unboosted = glow_of_white_spot(flat, 33, 32);
  EXPECT_NEAR(glow.r / unboosted.r, 8.0f, 0.4f);

  // The tail spreads the glow further than the core alone.
  ParamMap core = base;
  core["tail"] = 0;
  EXPECT_GT(glow_of_white_spot(base, 40, 32).r, glow_of_white_spot(core, 40, 32).r);
}

}  // namespace
}  // namespace bw
