/*
 * Checks the "bw_mixer" filter on single pixels through apply and on small images through render.
 * One table pairs parameter maps with input and expected grey, covering the default weights,
 * normalisation, a zero weight sum, no normalisation with clipping, and the additive constant. The
 * other tests check that a tint keeps black and white, that zero tint saturation matches no tint,
 * and that tint hue wraps.
 */
#include <gtest/gtest.h>

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using namespace test;
using json = nlohmann::json;

TEST(BwMixer, MixCases) {
  const struct {
    json params;
    // Worked rows: weights 1 and -1 give 200 - 50 = 150, weights 2/2/2 give 6 * 42 = 252, and k 20
    // adds 0.2 * 255 = 51 to give 151.
    Px in, out;
  } cases[] = {
      // Default weights sum to 1: round(0.21 R + 0.72 G + 0.07 B).
      {json::object(), {100, 150, 200}, {143, 143, 143}},
      {json::object(), {255, 255, 255}, {255, 255, 255}},
      // Normalised 100/100/0 becomes 0.5/0.5/0.
      {{{"wr", 100}, {"wg", 100}, {"wb", 0}}, {100, 200, 50}, {150, 150, 150}},
      // A sum of 0 is not divided: weights 1 and -1.
      {{{"wr", 100}, {"wg", -100}, {"wb", 0}}, {0, 255, 0}, {0, 0, 0}},
      {{{"wr", 100}, {"wg", -100}, {"wb", 0}}, {200, 50, 0}, {150, 150, 150}},
      // Unnormalised 2/2/2: grey 42 gives 252, 43 clips.
      {{{"wr", 200}, {"wg", 200}, {"wb", 200}, {"normalize", false}},
       {42, 42, 42},
       {252, 252, 252}},
      {{{"wr", 200}, {"wg", 200}, {"wb", 200}, {"normalize", false}},
       {43, 43, 43},
       {255, 255, 255}},
      // The constant adds or removes a whole 255.
      {{{"k", 100}}, {0, 0, 0}, {255, 255, 255}},
      {{{"k", -100}}, {255, 255, 255}, {0, 0, 0}},
      {{{"k", 20}}, {100, 100, 100}, {151, 151, 151}},
      // Negative mixes clamp at 0.
      {{{"wr", -100}, {"wg", 0}, {"wb", 0}, {"normalize", false}}, {90, 10, 10}, {0, 0, 0}},
      // Tint settings do nothing while the tint is off.
      {{{"tint_hue", 200}, {"tint_sat", 100}}, {100, 150, 200}, {143, 143, 143}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply("bw_mixer", c.params, c.in), c.out) << c.params.dump();
  }
}

TEST(BwMixer, TintKeepsBlackAndWhiteAndColoursTheMidtones) {
  const Image greys = picture(3, 1, {{0, 0, 0}, {255, 255, 255}, {128, 128, 128}});
  // Black and white must stay fixed for every hue and saturation combination tried.
  for (double hue : {0.0, 40.0, 215.0, 320.0}) {
    for (double sat : {0.0, 50.0, 100.0}) {
      SCOPED_TRACE(testing::Message() << hue << " " << sat);
      const Image out =
          render("bw_mixer", {{"tint_on", true}, {"tint_hue", hue}, {"tint_sat", sat}}, greys);
      EXPECT_EQ(pixel(out, 0, 0), (Px{0, 0, 0}));
      EXPECT_EQ(pixel(out, 1, 0), (Px{255, 255, 255}));
    }
  }
  // Sepia warms a mid grey: red above green above blue.
  const Px sepia = apply("bw_mixer", {{"tint_on", true}, {"tint_sat", 100}}, {128, 128, 128});
  EXPECT_GT(sepia[0], sepia[1]);
  EXPECT_GT(sepia[1], sepia[2]);
}

TEST(BwMixer, ZeroTintIsNeutral) {
  std::vector<Px> greys;
  for (int i = 0; i < 256; ++i) greys.push_back({uint8_t(i), uint8_t(i), uint8_t(i)});
  const Image src = picture(16, 16, greys);
  const Image plain = render("bw_mixer", json::object(), src);
  // With saturation 0 every one of the 256 greys may move at most one level from the untinted
  // output.
  const Image tinted = render("bw_mixer", {{"tint_on", true}, {"tint_sat", 0}}, src);
  for (uint32_t y = 0; y < 16; ++y) {
    for (uint32_t x = 0; x < 16; ++x) {
      // The printed number is the grey's position in the list, which is also its level.
      EXPECT_LE(max_diff(pixel(plain, x, y), pixel(tinted, x, y)), 1) << x + y * 16;
    }
  }
}

TEST(BwMixer, TintHueWraps) {
  const Image src = noise(13, 5);
  // A hue of 400 must render exactly as 40, a full turn of 360 less.
  EXPECT_TRUE(same_bytes(render("bw_mixer", {{"tint_on", true}, {"tint_hue", 400}}, src),
                         render("bw_mixer", {{"tint_on", true}, {"tint_hue", 40}}, src)));
}

}  // namespace
}  // namespace bw
