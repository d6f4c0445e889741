// Lens flare: lights found by the analysis, the elements drawn from them, and region renders.

#include <gtest/gtest.h>

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::add_spot;
using test::build;
using test::render_region;
using test::render_whole;
using test::same_bytes;
using test::solid;

std::unique_ptr<FilterOp> analysed(const ParamMap& p, const Image& src) {
  auto op = build("lens_flare", p);
  EXPECT_TRUE(op->needs_analysis());
  EXPECT_TRUE(op->analyze(src).has_value());
  return op;
}

bool same_area(const Image& a, const Image& b, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return same_bytes(a.crop(x, y, w, h).value(), b.crop(x, y, w, h).value());
}

// Lights are found in the whole frame, so a region far from the light draws the same ghosts as
// the whole render, byte for byte.
TEST(LensFlare, RegionsDrawTheWholeFramesElements) {
  Image src = test::textured(200, 120);
  add_spot(src, 40, 30, 2);
  for (const ParamMap& p :
       {ParamMap::object(), ParamMap{{"ring", 60}, {"blades", "round"}, {"ghost_size", 300}},
        ParamMap{{"blades", "7"}, {"dispersion", 0}, {"lights", 3}}}) {
    auto op = analysed(p, src);
    EXPECT_EQ(op->margin(200), 0u);
    const Image whole = render_whole(*op, src);
    // Ghosts land on the far side of the centre, around (150, 85).
    EXPECT_FALSE(same_area(whole, src, 120, 60, 70, 50)) << p;
    for (auto [x, y, w, h] : {std::array<uint32_t, 4>{120, 60, 70, 50},
                              {0, 0, 60, 50},
                              {90, 40, 30, 30},
                              {150, 100, 50, 20}}) {
      EXPECT_TRUE(same_bytes(render_region(*op, src, x, y, w, h), whole.crop(x, y, w, h).value()))
          << p << " " << x << "," << y;
    }
  }
}

TEST(LensFlare, ElementsFollowTheirParameters) {
  Image src = solid(200, 120, 20, 20, 20);
  add_spot(src, 40, 30, 2);
  const Image with_ghosts = render_whole(*analysed(ParamMap::object(), src), src);
  // Ghosts off: the glow stays by the light, the far side is untouched.
  const Image glow_only = render_whole(*analysed({{"strength", 0}}, src), src);
  EXPECT_FALSE(same_area(glow_only, src, 30, 20, 20, 20));
  EXPECT_TRUE(same_area(glow_only, src, 100, 50, 100, 70));
  EXPECT_FALSE(same_area(with_ghosts, src, 100, 50, 100, 70));
  // The aperture shapes the ghosts.
  const Image round = render_whole(*analysed({{"blades", "round"}}, src), src);
  const Image five = render_whole(*analysed({{"blades", "5"}}, src), src);
  EXPECT_FALSE(same_bytes(round, five));
  // A ring around the light, none by default.
  const Image ring =
      render_whole(*analysed({{"ring", 100}, {"strength", 0}, {"glow", 0}}, src), src);
  EXPECT_FALSE(same_bytes(ring, src));
  EXPECT_EQ(test::pixel(ring, 40, 30), test::pixel(src, 40, 30));
}

TEST(LensFlare, WithoutLightsNothingIsDrawn) {
  for (uint8_t v : {uint8_t(0), uint8_t(30), uint8_t(150)}) {
    const Image src = solid(90, 60, v, v, v);
    auto op = analysed({{"ring", 50}, {"lights", 5}}, src);
    EXPECT_TRUE(same_bytes(render_whole(*op, src), src)) << int(v);
  }
}

// Of two peaks closer than 4 % of the long edge only one makes a light, so asking for more
// lights changes nothing; two lights far apart both flare.
TEST(LensFlare, ClosePeaksMakeOneLight) {
  for (uint32_t second : {45u, 150u}) {
    Image src = solid(200, 120, 20, 20, 20);
    add_spot(src, 40, 30);
    add_spot(src, second, 30);
    const Image one = render_whole(*analysed({{"lights", 1}}, src), src);
    const Image five = render_whole(*analysed({{"lights", 5}}, src), src);
    EXPECT_EQ(same_bytes(one, five), second == 45u) << second;
  }
}

// A clipped light on a night scene is boosted many times over by the headroom; its glow has to
// fade out before the element's box ends, or the box shows as a square edge around the light.
TEST(LensFlare, BoostedGlowFadesOutInsideItsBox) {
  Image src = solid(400, 300, 16, 17, 26);
  add_spot(src, 200, 150, 4);
  const Image out = render_whole(*analysed({{"strength", 0}}, src), src);
  // Outward from the light along its row and column the glow only falls, a little at a time,
  // where the box used to end (8 glow radii: 19 px here) and beyond it.
  for (const auto& [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
    int prev = -1;
    for (int d = 18; d < 140; ++d) {
      const auto p = test::pixel(out, uint32_t(200 + dx * d), uint32_t(150 + dy * d));
      if (prev >= 0) {
        EXPECT_LE(p[0], prev) << dx << "," << dy << " at " << d;
        EXPECT_LE(prev - p[0], 2) << dx << "," << dy << " at " << d;
      }
      prev = p[0];
    }
    EXPECT_EQ(prev, 16) << "the glow has faded to the background " << dx << "," << dy;
  }
}

// An op that never ran its analysis finds its lights in the picture it is given.
TEST(LensFlare, NeverAnalysedOpDetectsInPrepare) {
  Image src = solid(120, 80, 20, 20, 20);
  add_spot(src, 30, 20);
  auto op = build("lens_flare", ParamMap::object());
  EXPECT_TRUE(
      same_bytes(render_whole(*op, src), render_whole(*analysed(ParamMap::object(), src), src)));
}

}  // namespace
}  // namespace bw
