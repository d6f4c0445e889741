// film_burn: the band's place and core, the transition widths, the ramp and its hue, the ragged
// boundary.

#include <gtest/gtest.h>

#include "core/gamma.hpp"
#include "core/tests/film1_test_util.hpp"

namespace bw::film_test {
namespace {

const ParamMap kLeftStraight = {{"side", "left"}, {"position", 0}, {"width", 40}, {"ragged", 0}};

ParamMap with(ParamMap p, const ParamMap& more) {
  p.update(more);
  return p;
}

TEST(FilmBurn, CoreIsWhiteAndTheRestUntouched) {
  // A left band of width 40 centred on the edge burns the outer 20 % of a 2000 px row: its
  // boundary lies at column 400 and the fringe (with grain) reaches no farther than 86 px past it.
  const Image src = noise(2000, 1, 4);
  const Image out = render("film_burn", kLeftStraight, src);
  for (uint32_t x = 0; x < 350; ++x) ASSERT_EQ(pixel(out, x, 0), (Px{255, 255, 255})) << x;
  for (uint32_t x = 490; x < 2000; ++x) ASSERT_EQ(pixel(out, x, 0), pixel(src, x, 0)) << x;
  EXPECT_NE(pixel(out, 420, 0), pixel(src, 420, 0));
}

TEST(FilmBurn, RampColoursOnTheCoreSide) {
  // Frame 1675 px wide, contrast 50: the transition is one pixel a level, the boundary (level 60)
  // at column 335, so column x has level 394.5 - x. No grain reaches above level 62.
  const Image out = render("film_burn", kLeftStraight, flat(1675, 1, {0, 0, 0}));
  struct Case {
    uint32_t x;
    Rgbf burn;  // halfway between two table levels
  };
  const Case cases[] = {
      {330, {0.7875f, 0.65755f, 0.28615f}},  // level 64.5
      {320, {0.8872f, 0.9116f, 0.85395f}},   // level 74.5
      {300, {0.9963f, 0.99655f, 0.99675f}},  // level 94.5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(pixel(out, c.x, 0), (Px{linear_to_srgb8(c.burn.r), linear_to_srgb8(c.burn.g),
                                      linear_to_srgb8(c.burn.b)}));
  }
}

TEST(FilmBurn, ContrastSetsTheTransitionWidth) {
  // A level spans one transition width: 4, 1 and 1/4 of 1/1675 of the long edge at contrast 0,
  // 50 and 100, so 4.78, 1.19 and 0.30 px on a 2000 px row. The blue bytes 215 to 247 cover
  // levels 69.9 to 79.26 of the ramp, where the grain (below level 64) never reaches.
  const std::pair<int, double> cases[] = {{0, 44.7}, {50, 11.18}, {100, 2.79}};
  for (const auto& [contrast, px] : cases) {
    SCOPED_TRACE(contrast);
    const Image out = render("film_burn", with(kLeftStraight, {{"contrast", contrast}}),
                             flat(2000, 1, {0, 0, 0}));
    int count = 0;
    for (uint32_t x = 0; x < 2000; ++x) {
      const uint8_t b = pixel(out, x, 0)[2];
      count += b >= 215 && b < 248;
    }
    EXPECT_NEAR(count, px, 1.0);
  }
}

TEST(FilmBurn, HueTurnsTheFringe) {
  const Image black = flat(2000, 1, {0, 0, 0});
  const Image warm = render("film_burn", with(kLeftStraight, {{"contrast", 0}}), black);
  const Image magenta =
      render("film_burn", with(kLeftStraight, {{"contrast", 0}, {"hue", 330}}), black);
  int fringe = 0;
  for (uint32_t x = 0; x < 2000; ++x) {
    const Px w = pixel(warm, x, 0), m = pixel(magenta, x, 0);
    if (w == Px{255, 255, 255}) {
      EXPECT_EQ(m, w) << x;  // the core stays white
    } else if (w[0] > 100 && w[0] < 220) {
      ++fringe;
      EXPECT_GT(w[1], w[2]) << x;
      EXPECT_GT(m[2], m[1]) << x;
    }
  }
  EXPECT_GT(fringe, 20);
}

TEST(FilmBurn, RaggedBoundary) {
  // Without raggedness every row of a left band is the same (no grain at this scale); with it
  // the boundary moves from row to row.
  const Image black = flat(200, 60, {0, 0, 0});
  auto rows_alike = [](const Image& img) {
    for (uint32_t y = 1; y < img.height(); ++y) {
      if (!std::equal(img.row(y).begin(), img.row(y).end(), img.row(0).begin())) return false;
    }
    return true;
  };
  EXPECT_TRUE(rows_alike(render("film_burn", kLeftStraight, black)));
  EXPECT_FALSE(rows_alike(render("film_burn", with(kLeftStraight, {{"ragged", 50}}), black)));
  // Other sides measure from their own edge.
  const Image bottom = render("film_burn", {{"side", "bottom"}, {"ragged", 0}}, black);
  EXPECT_EQ(pixel(bottom, 100, 59), (Px{255, 255, 255}));
  EXPECT_EQ(pixel(bottom, 100, 0), (Px{0, 0, 0}));
}

}  // namespace
}  // namespace bw::film_test
