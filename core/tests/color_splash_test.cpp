#include <gtest/gtest.h>

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using namespace test;
using json = nlohmann::json;

const Px kRed{255, 0, 0}, kYellow{255, 255, 0}, kBlue{0, 0, 255}, kGrey{90, 90, 90};
// Luma of pure red on the encoded values: 255 * 0.2126 = 54.2.
const Px kRedGrey{54, 54, 54};

TEST(ColorSplash, PixelCases) {
  const struct {
    json params;
    Px in, out;
  } cases[] = {
      // Defaults (red target) keep red and grey out blue.
      {json::object(), kRed, kRed},
      {json::object(), kBlue, {18, 18, 18}},
      {{{"invert", true}}, kRed, kRedGrey},
      {{{"invert", true}}, kBlue, kBlue},
      // Greys have no chroma and come out unchanged either way.
      {json::object(), kGrey, kGrey},
      {{{"invert", true}}, kGrey, kGrey},
      // No tolerance and no feather: everything is outside.
      {{{"tolerance", 0}, {"feather", 0}}, kRed, kRedGrey},
      {{{"tolerance", 0}, {"feather", 0}, {"invert", true}}, kRed, kRed},
      // No pixel passes a 100 % chroma gate.
      {{{"min_chroma", 100}}, kRed, kRedGrey},
      // A hard edge: yellow lies exactly 60 degrees from red (the red/green tie counts as red).
      {{{"tolerance", 60}, {"feather", 0}}, kYellow, {237, 237, 237}},
      {{{"tolerance", 61}, {"feather", 0}}, kYellow, kYellow},
      // Half the amount goes halfway to grey: (54.2 - 255) / 2 + 255 = 154.6.
      {{{"hue", 240}, {"amount", 50}}, kRed, {155, 27, 27}},
      // Hues wrap: 360 is red, -60 is magenta (300).
      {{{"hue", 360}}, kRed, kRed},
      {{{"hue", -60}, {"view", "mask"}}, {255, 0, 255}, {255, 255, 255}},
      // The mask view: white where colour is kept, black beyond tolerance + feather.
      {{{"view", "mask"}}, kRed, {255, 255, 255}},
      {{{"view", "mask"}}, kBlue, {0, 0, 0}},
      {{{"view", "mask"}, {"tolerance", 0}}, kRed, {255, 255, 255}},
      // An unknown view falls back to the picture.
      {{{"view", "bogus"}}, kBlue, {18, 18, 18}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply("color_splash", c.params, c.in), c.out) << c.params.dump();
  }
}

TEST(ColorSplash, AmountZeroKeepsEveryByte) {
  const Image src = noise(29, 9);
  EXPECT_TRUE(same_bytes(render("color_splash", {{"amount", 0}}, src), src));
}

TEST(ColorSplash, FeatherRampsBetweenKeptAndGrey) {
  // Hue distances 0, 10, 20, 30, 40 degrees from red: mask falls from 255 to 0 past 20.
  const Image src =
      picture(5, 1, {{255, 0, 0}, {255, 43, 0}, {255, 85, 0}, {255, 128, 0}, {255, 170, 0}});
  const Image mask = render("color_splash", {{"view", "mask"}}, src);
  EXPECT_EQ(pixel(mask, 0, 0)[0], 255);
  EXPECT_EQ(pixel(mask, 1, 0)[0], 255);
  const uint8_t mid = pixel(mask, 3, 0)[0];
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 255);
  EXPECT_EQ(pixel(mask, 4, 0)[0], 0);
}

TEST(ColorSplash, WritesOnlyTheCommonLength) {
  auto op = build("color_splash", json::object());
  const std::vector<uint8_t> src = {0, 0, 255, 0, 0, 255};
  std::vector<uint8_t> dst(9, 7);
  op->map_pixels(src, dst);
  EXPECT_EQ(dst, (std::vector<uint8_t>{18, 18, 18, 18, 18, 18, 7, 7, 7}));
  std::vector<uint8_t> short_dst(3, 7);
  op->map_pixels(src, short_dst);
  EXPECT_EQ(short_dst, (std::vector<uint8_t>{18, 18, 18}));
}

}  // namespace
}  // namespace bw
