#include <gtest/gtest.h>

#include <cmath>

#include "core/gamma.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using namespace test;
using json = nlohmann::json;

// Neutral ink at OKLab lightness 0.5 (linear 0.125, byte 99) and a white paper.
const json kGreyRamp = {{"ink_sat", 0}, {"ink_depth", 50}, {"paper_sat", 0}, {"paper_light", 100}};

json with(json p, const char* key, json v) {
  p[key] = std::move(v);
  return p;
}

TEST(Duotone, MixZeroKeepsEveryByte) {
  const Image src = noise(23, 13);
  EXPECT_TRUE(same_bytes(render("duotone", {{"mix", 0}}, src), src));
}

TEST(Duotone, PixelCases) {
  const struct {
    json params;
    Px in, out;
  } cases[] = {
      {kGreyRamp, {0, 0, 0}, {99, 99, 99}},
      {kGreyRamp, {255, 255, 255}, {255, 255, 255}},
      // Its own colour is dropped: pure red has brightness index 54.
      {kGreyRamp, {255, 0, 0}, apply("duotone", kGreyRamp, {54, 54, 54})},
      // Mix 50 is alpha 128: (0 * 128 + 99 * 128 + 128) >> 8 = 50.
      {with(kGreyRamp, "mix", 50), {0, 0, 0}, {50, 50, 50}},
      {with(kGreyRamp, "mix", 50), {255, 255, 255}, {255, 255, 255}},
      // Black ink: red has index 54, a dark grey of about 25, so any alpha above 0 pulls the
      // red channel below 255. 0.1953125 % is exactly half a 256th and rounds away from zero.
      {with(with(kGreyRamp, "ink_depth", 0), "mix", 0.1953125), {255, 0, 0}, {254, 0, 0}},
      {with(with(kGreyRamp, "ink_depth", 0), "mix", 0.1), {255, 0, 0}, {255, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply("duotone", c.params, c.in), c.out) << c.params.dump();
  }
}

TEST(Duotone, EndsAreInkAndPaperColours) {
  // Default blue ink and yellow paper.
  const Px ink = apply("duotone", json::object(), {0, 0, 0});
  const Px paper = apply("duotone", json::object(), {255, 255, 255});
  EXPECT_GT(ink[2], ink[0]);
  EXPECT_GT(paper[0], paper[2]);
  // A deeper ink value is a lighter ink.
  const Px light_ink = apply("duotone", {{"ink_depth", 60}}, {0, 0, 0});
  EXPECT_GT(int(light_ink[0]) + light_ink[1] + light_ink[2], int(ink[0]) + ink[1] + ink[2]);
}

TEST(Duotone, OutOfGamutInkKeepsItsLightness) {
  const Px ink =
      apply("duotone", {{"ink_sat", 100}, {"ink_depth", 60}, {"ink_hue", 140}}, {0, 0, 0});
  const Rgbf c = srgb8_to_linear(ink.data());
  EXPECT_NEAR(linear_to_oklab(c.r, c.g, c.b).l, 0.6f, 0.01f);
}

TEST(Duotone, HuesWrap) {
  const Image src = noise(11, 7);
  EXPECT_TRUE(same_bytes(render("duotone", {{"ink_hue", 360}, {"paper_hue", -90}}, src),
                         render("duotone", {{"ink_hue", 0}, {"paper_hue", 270}}, src)));
}

TEST(Duotone, WritesOnlyTheCommonLength) {
  auto op = build("duotone", kGreyRamp);
  const std::vector<uint8_t> src = {0, 0, 0, 0, 0, 0};
  std::vector<uint8_t> dst(9, 7);
  op->map_pixels(src, dst);
  EXPECT_EQ(dst, (std::vector<uint8_t>{99, 99, 99, 99, 99, 99, 7, 7, 7}));
}

}  // namespace
}  // namespace bw
