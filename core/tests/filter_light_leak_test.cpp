// light_leak: colour, placement by variant and side, and what the leak leaves untouched.

#include <gtest/gtest.h>

#include "core/tests/film1_test_util.hpp"

namespace bw::film_test {
namespace {

// Columns [x0, x1) of two pictures hold the same bytes.
bool same_columns(const Image& a, const Image& b, uint32_t x0, uint32_t x1) {
  for (uint32_t y = 0; y < a.height(); ++y) {
    if (!std::equal(a.row(y).begin() + x0 * 3, a.row(y).begin() + x1 * 3,
                    b.row(y).begin() + x0 * 3))
      return false;
  }
  return true;
}

TEST(LightLeak, NeverDarkensAndBurnsRedFirst) {
  const Image src = noise(80, 60, 11);
  const Image out = render("light_leak", {{"strength", 100}}, src);
  for (size_t i = 0; i < src.bytes().size(); ++i) ASSERT_GE(out.bytes()[i], src.bytes()[i]) << i;

  // On black, the default hue 20 lights red most, then green, then blue; the colour's floor lets
  // blue burn too in the core.
  const Image lit = render("light_leak", {{"strength", 100}}, flat(80, 60, {0, 0, 0}));
  int max_b = 0;
  for (uint32_t y = 0; y < 60; ++y) {
    for (uint32_t x = 0; x < 80; ++x) {
      const Px p = pixel(lit, x, y);
      EXPECT_GE(p[0], p[1]);
      EXPECT_GE(p[1], p[2]);
      max_b = std::max<int>(max_b, p[2]);
    }
  }
  EXPECT_GE(pixel(lit, 0, 30)[0], 200);
  EXPECT_GT(max_b, 20);
}

TEST(LightLeak, SidesAndVariants) {
  const Image src = noise(120, 80, 2);
  // A shallow leak stays near its edge: the far half is copied byte for byte.
  const Image left = render("light_leak", {{"depth", 5}, {"variant", 3}}, src);
  EXPECT_TRUE(same_columns(left, src, 60, 120));
  EXPECT_FALSE(same_columns(left, src, 0, 10));

  const Image top = render("light_leak", {{"side", "top"}, {"depth", 5}}, src);
  EXPECT_TRUE(same_bytes(top.crop(0, 40, 120, 40).value(), src.crop(0, 40, 120, 40).value()));
  EXPECT_FALSE(same_bytes(top.crop(0, 0, 120, 5).value(), src.crop(0, 0, 120, 5).value()));

  // `both` shows the left leak of the same variant on the left and another one on the right.
  const Image both = render("light_leak", {{"side", "both"}, {"depth", 5}, {"variant", 3}}, src);
  const Image right = render("light_leak", {{"side", "right"}, {"depth", 5}, {"variant", 3}}, src);
  EXPECT_TRUE(same_columns(both, left, 0, 60));
  EXPECT_FALSE(same_columns(both, right, 60, 120));
  EXPECT_FALSE(same_columns(both, src, 110, 120));

  // Another variant places other tongues; the same one always the same.
  EXPECT_FALSE(same_bytes(render("light_leak", {{"depth", 5}, {"variant", 4}}, src), left));
  EXPECT_TRUE(same_bytes(render("light_leak", {{"depth", 5}, {"variant", 3.4}}, src), left));
}

TEST(LightLeak, ScalesWithTheFrame) {
  // The same leak at half the scale: each pixel of the small render matches the mean of its
  // 2 x 2 block of the large one closely.
  const Image big_src = flat(160, 100, {40, 40, 40});
  const Image small_src = flat(80, 50, {40, 40, 40});
  const Image big = render("light_leak", {{"streaks", 0}}, big_src);
  const Image small = render("light_leak", {{"streaks", 0}}, small_src);
  int worst = 0;
  for (uint32_t y = 0; y < 50; ++y) {
    for (uint32_t x = 0; x < 80; ++x) {
      for (size_t c = 0; c < 3; ++c) {
        const int mean =
            (pixel(big, 2 * x, 2 * y)[c] + pixel(big, 2 * x + 1, 2 * y)[c] +
             pixel(big, 2 * x, 2 * y + 1)[c] + pixel(big, 2 * x + 1, 2 * y + 1)[c] + 2) /
            4;
        worst = std::max(worst, std::abs(mean - int(pixel(small, x, y)[c])));
      }
    }
  }
  EXPECT_LE(worst, 12);
  EXPECT_FALSE(same_bytes(small, small_src));
}

TEST(LightLeak, OnePixelSitsAtTheFrameCentre) {
  // A 1 x 1 frame: the pixel lies half a long edge from every side, so a deep leak reaches it
  // from any side, and the sides that face each other agree.
  const Image src = flat(1, 1, {30, 30, 30});
  const ParamMap deep = {{"depth", 60}, {"strength", 100}};
  auto with_side = [&](const char* side) {
    ParamMap p = deep;
    p["side"] = side;
    return pixel(render("light_leak", p, src), 0, 0);
  };
  const Px left = with_side("left");
  EXPECT_GT(left[0], 30);
  EXPECT_EQ(with_side("right"), left);
}

}  // namespace
}  // namespace bw::film_test
