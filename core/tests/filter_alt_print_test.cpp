// alt_print: the print model's fixed points (paper white, the process's deepest black), exposure
// and contrast, and when the paper's fibres appear.

#include <gtest/gtest.h>

#include <cmath>

#include "core/gamma.hpp"
#include "core/tests/film1_test_util.hpp"

namespace bw::film_test {
namespace {

Px encode(float r, float g, float b) {
  return {linear_to_srgb8(r), linear_to_srgb8(g), linear_to_srgb8(b)};
}

TEST(AltPrint, WhiteAndBlackPrints) {
  struct Case {
    ParamMap params;
    Px in;
    Px out;
  };
  const auto dmax = [](float paper, float absorb, float density) {
    return paper * std::pow(10.0f, -absorb * density);
  };
  const Case cases[] = {
      // White prints as the paper of its process.
      {{{"process", "cyanotype"}}, {255, 255, 255}, encode(0.95f, 0.94f, 0.90f)},
      {{{"process", "platinum"}}, {255, 255, 255}, encode(0.93f, 0.89f, 0.80f)},
      {{{"process", "van_dyke"}}, {255, 255, 255}, encode(0.94f, 0.91f, 0.84f)},
      {{{"process", "salt"}}, {255, 255, 255}, encode(0.95f, 0.92f, 0.86f)},
      {{{"process", "unknown"}}, {255, 255, 255}, encode(0.95f, 0.94f, 0.90f)},
      // Black takes the full density: a deep cyanotype blue.
      {{{"process", "cyanotype"}},
       {0, 0, 0},
       encode(dmax(0.95f, 1.0f, 1.6f), dmax(0.94f, 0.62f, 1.6f), dmax(0.90f, 0.22f, 1.6f))},
      // Exposure +100 doubles the density, -100 halves it.
      {{{"process", "salt"}, {"exposure", 100}},
       {0, 0, 0},
       encode(dmax(0.95f, 0.55f, 2.6f), dmax(0.92f, 0.80f, 2.6f), dmax(0.86f, 1.0f, 2.6f))},
      {{{"process", "salt"}, {"exposure", -100}},
       {0, 0, 0},
       encode(dmax(0.95f, 0.55f, 0.65f), dmax(0.92f, 0.80f, 0.65f), dmax(0.86f, 1.0f, 0.65f))},
  };
  for (const Case& c : cases) {
    ParamMap p = c.params;
    p["texture"] = 0;
    SCOPED_TRACE(p.dump());
    const Px got = apply("alt_print", p, c.in);
    EXPECT_LE(max_diff(got, c.out), 1);
  }
}

TEST(AltPrint, ContrastHardensTheScale) {
  // A higher exponent lowers F for the same mid-grey, so the print gets denser.
  const Px grey{128, 128, 128};
  const auto dark = [&](int contrast) {
    return int(apply("alt_print", {{"texture", 0}, {"contrast", contrast}}, grey)[0]);
  };
  EXPECT_LT(dark(100), dark(0));
  EXPECT_LT(dark(0), dark(-100));
}

TEST(AltPrint, FibresNeedALargeEnoughFrame) {
  // White paper has no density, so only the fibres vary it: none below a 500 px long edge, where
  // the paper factor is exactly 1 - 0.025 * texture.
  const Image white = flat(64, 48, {255, 255, 255});
  const Image small = render_in("alt_print", {}, white, {400, 300, 100, 100});
  const Px expected = encode(0.95f * (1 - 0.025f * 0.35f), 0.94f * (1 - 0.025f * 0.35f),
                             0.90f * (1 - 0.025f * 0.35f));
  for (uint32_t y = 0; y < 48; ++y) {
    for (uint32_t x = 0; x < 64; ++x) ASSERT_LE(max_diff(pixel(small, x, y), expected), 1);
  }
  const Image large = render_in("alt_print", {}, white, {4000, 3000, 100, 100});
  EXPECT_FALSE(same_bytes(large, flat(64, 48, pixel(large, 0, 0))));
}

}  // namespace
}  // namespace bw::film_test
