#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/gamma.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using namespace test;
using json = nlohmann::json;

// Every byte value on every channel, once per channel position.
Image all_bytes() {
  std::vector<Px> px;
  for (int i = 0; i < 256; ++i) px.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
  return picture(16, 16, px);
}

TEST(Basic, ZeroParametersKeepEveryByte) {
  const Image src = noise(37, 11);
  EXPECT_TRUE(same_bytes(render("basic", json::object(), src), src));
  EXPECT_TRUE(same_bytes(
      render("basic", {{"exposure", 0}, {"contrast", 0}, {"hue", 0}, {"saturation", 0}}, src),
      src));
}

// Exposure alone: decode, scale, clip at 1, encode, with the contrast curve at p = 1.
TEST(Basic, ExposureScalesLinearLight) {
  const Image src = all_bytes();
  for (double ev : {-3.0, -1.0, 0.5, 1.0}) {
    SCOPED_TRACE(ev);
    const Image out = render("basic", {{"exposure", ev}}, src);
    for (size_t i = 0; i < src.bytes().size(); ++i) {
      const double lin = std::min(1.0, double(srgb8_to_linear(src.bytes()[i])) * std::exp2(ev));
      const double enc = lin <= 0.0031308 ? 12.92 * lin : 1.055 * std::pow(lin, 1 / 2.4) - 0.055;
      ASSERT_NEAR(out.bytes()[i], std::floor(enc * 255 + 0.5), 1.0) << int(src.bytes()[i]);
    }
  }
  // +1 stop clips every value whose linear light is 0.5 or more: 188 is the first such byte.
  const Image out = render("basic", {{"exposure", 1}}, all_bytes());
  for (size_t i = 0; i < out.bytes().size(); ++i) {
    EXPECT_EQ(out.bytes()[i] == 255, all_bytes().bytes()[i] >= 188) << int(all_bytes().bytes()[i]);
  }
}

TEST(Basic, ContrastKeepsEndsAndMovesMidtonesApart) {
  const Image src = picture(4, 1, {{0, 0, 0}, {255, 255, 255}, {60, 60, 60}, {200, 200, 200}});
  for (double c : {-100.0, -40.0, 40.0, 100.0}) {
    SCOPED_TRACE(c);
    const Image out = render("basic", {{"contrast", c}}, src);
    EXPECT_EQ(pixel(out, 0, 0), (Px{0, 0, 0}));
    EXPECT_EQ(pixel(out, 1, 0), (Px{255, 255, 255}));
    // More contrast pushes a dark tone darker and a light one lighter; less pulls them in.
    EXPECT_EQ(pixel(out, 2, 0)[0]<60, c> 0);
    EXPECT_EQ(pixel(out, 3, 0)[0] > 200, c > 0);
  }
  // Worked value: contrast 100 gives p = 2^1.3 on the re-encoded byte 60.
  const double x = 60 / 255.0, p = std::exp2(1.3);
  const double y = std::pow(x, p) / (std::pow(x, p) + std::pow(1 - x, p));
  EXPECT_NEAR(pixel(render("basic", {{"contrast", 100}}, src), 2, 0)[0], std::floor(y * 255 + .5),
              1.0);
}

Lab lab_of(Px p) {
  const Rgbf c = srgb8_to_linear(p.data());
  return linear_to_oklab(c.r, c.g, c.b);
}

TEST(Basic, SaturationMinus100GivesNeutralGreyOfSameLightness) {
  const std::vector<Px> colours = {{200, 40, 40}, {30, 160, 90}, {20, 60, 220}, {250, 240, 10}};
  const Image out = render("basic", {{"saturation", -100}}, picture(4, 1, colours));
  for (uint32_t x = 0; x < 4; ++x) {
    const Px p = pixel(out, x, 0);
    EXPECT_LE(max_diff(p, {p[0], p[0], p[0]}), 1) << x;
    EXPECT_NEAR(lab_of(p).l, lab_of(colours[x]).l, 0.01) << x;
  }
}

TEST(Basic, Hue180NegatesChromaAtSameLightness) {
  // Moderate colours whose complements stay inside the gamut.
  const std::vector<Px> colours = {{170, 120, 110}, {110, 140, 150}, {140, 130, 90}};
  for (double h : {180.0, -180.0}) {
    const Image out = render("basic", {{"hue", h}}, picture(3, 1, colours));
    for (uint32_t x = 0; x < 3; ++x) {
      const Lab in = lab_of(colours[x]), got = lab_of(pixel(out, x, 0));
      EXPECT_NEAR(got.l, in.l, 0.005);
      EXPECT_NEAR(got.a, -in.a, 0.005);
      EXPECT_NEAR(got.b, -in.b, 0.005);
    }
  }
  // A quarter turn takes +a (reddish) towards +b (yellowish).
  const Lab in = lab_of({170, 120, 140});
  const Lab got = lab_of(apply("basic", {{"hue", 90}}, {170, 120, 140}));
  EXPECT_NEAR(got.b, in.a, 0.01);
}

// Rows run four pixels at a time with a scalar tail: every colour of a 2^15 sample of the cube
// gives the same bytes inside a long row as alone in a one-pixel row.
TEST(Basic, LaneLoopMatchesScalarLoop) {
  std::vector<uint8_t> in;
  for (uint32_t c = 0; c < (1u << 24); c += 509) {
    in.insert(in.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
  }
  const json sets[] = {
      {{"exposure", 0.5}, {"contrast", 20}, {"saturation", 15}},
      {{"saturation", 100}},
      {{"saturation", -100}},
      {{"hue", 180}},
      {{"hue", -73}, {"saturation", 60}, {"exposure", -3}, {"contrast", -100}},
      {{"hue", 12}, {"saturation", 35}, {"exposure", 3}, {"contrast", 100}},
  };
  for (const json& params : sets) {
    SCOPED_TRACE(params.dump());
    const auto op = build("basic", params);
    std::vector<uint8_t> row(in.size()), alone(in.size());
    op->map_pixels(in, row);
    for (size_t i = 0; i < in.size(); i += 3) {
      op->map_pixels(Row(in.data() + i, 3), RowMut(alone.data() + i, 3));
    }
    ASSERT_EQ(row, alone);
  }
}

TEST(Basic, OutOfRangeValuesActAsRangeEnds) {
  const Image src = noise(9, 7);
  const struct {
    json beyond, end;
  } cases[] = {
      {{{"exposure", 5}}, {{"exposure", 3}}},
      {{{"contrast", -250}}, {{"contrast", -100}}},
      {{{"hue", 270}}, {{"hue", 180}}},
      {{{"saturation", 1000}}, {{"saturation", 100}}},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(same_bytes(render("basic", c.beyond, src), render("basic", c.end, src)))
        << c.beyond.dump();
  }
}

}  // namespace
}  // namespace bw
