// Per-pixel darkroom filters: bleach_bypass, cross_process and aerochrome, plus sabattier's tone
// curve (its lines are tested with the spatial filters).

#include <gtest/gtest.h>

#include "core/tests/film1_test_util.hpp"

namespace bw::film_test {
namespace {

// Every byte value in every channel, the channels out of step with each other.
Image all_bytes() {
  std::vector<Px> px;
  for (int v = 0; v < 256; ++v) px.push_back({uint8_t(v), uint8_t(255 - v), uint8_t(v * 7)});
  return picture(16, 16, px);
}

Image greys() {
  std::vector<Px> px;
  for (int v = 0; v < 256; ++v) px.push_back({uint8_t(v), uint8_t(v), uint8_t(v)});
  return picture(16, 16, px);
}

TEST(BleachBypass, BlackAndMidGreyAreFixedAtZeroExposure) {
  for (int silver : {0, 25, 70, 100}) {
    for (int color : {0, 45, 100}) {
      SCOPED_TRACE(::testing::Message() << "silver " << silver << " color " << color);
      const ParamMap p = {{"silver", silver}, {"color", color}};
      EXPECT_EQ(apply("bleach_bypass", p, {0, 0, 0}), (Px{0, 0, 0}));
      EXPECT_EQ(apply("bleach_bypass", p, {118, 118, 118}), (Px{118, 118, 118}));
    }
  }
}

TEST(BleachBypass, NoSilverFullColourOnlySoftensTheTopTwoLevels) {
  const Image src = all_bytes();
  const Image out = render("bleach_bypass", {{"silver", 0}, {"color", 100}}, src);
  for (size_t i = 0; i < src.bytes().size(); ++i) {
    const int in = src.bytes()[i];
    const int want = in == 255 ? 254 : in == 254 ? 253 : in;
    ASSERT_EQ(out.bytes()[i], want) << "input " << in;
  }
}

TEST(BleachBypass, NoColourGivesNeutralGreys) {
  const Image out = render("bleach_bypass", {{"color", 0}}, noise(32, 8));
  for (uint32_t y = 0; y < out.height(); ++y) {
    for (uint32_t x = 0; x < out.width(); ++x) {
      const Px p = pixel(out, x, y);
      ASSERT_EQ(p[0], p[1]);
      ASSERT_EQ(p[1], p[2]);
    }
  }
}

TEST(BleachBypass, ExposureBrightensThroughTheShoulder) {
  const Image src = greys();
  const Image up = render("bleach_bypass", {{"exposure", 2}}, src);
  const Image flat = render("bleach_bypass", {}, src);
  EXPECT_EQ(pixel(up, 15, 15), (Px{255, 255, 255}));
  // Brighter through the tones (both reach white early through the shoulder), and still rising.
  for (uint32_t v = 1; v < 256; ++v) {
    const Px a = pixel(up, v % 16, v / 16), b = pixel(flat, v % 16, v / 16);
    EXPECT_GE(a[0], b[0]) << v;
    if (v >= 20 && v <= 200) {
      EXPECT_GT(a[0], b[0]) << v;
    }
    EXPECT_GE(a[0], pixel(up, (v - 1) % 16, (v - 1) / 16)[0]) << v;
  }
  // The default silver steepens around mid-grey: shadows darker, highlights lighter.
  EXPECT_LT(pixel(flat, 60 % 16, 60 / 16)[0], 60);
  EXPECT_GT(pixel(flat, 200 % 16, 200 / 16)[0], 200);
}

// Entry v of one channel curve, read by rendering a grey ramp.
Px curve_at(const Image& out, int v) { return pixel(out, uint32_t(v % 16), uint32_t(v / 16)); }

TEST(CrossProcess, ZeroStrengthIsTheIdentity) {
  const Image src = all_bytes();
  for (const char* process : {"slide_c41", "negative_e6"}) {
    EXPECT_TRUE(same_bytes(
        render("cross_process", {{"process", process}, {"strength", 0}, {"contrast", 100}}, src),
        src))
        << process;
  }
}

TEST(CrossProcess, CurveEnds) {
  const Image slide = render(
      "cross_process", {{"strength", 100}, {"contrast", 0}, {"process", "slide_c41"}}, greys());
  for (int v = 0; v < 256; ++v) ASSERT_EQ(curve_at(slide, v)[0], v) << "red is the identity";
  EXPECT_EQ(curve_at(slide, 0)[1], 0);
  EXPECT_EQ(curve_at(slide, 128)[1], 143);  // 0.06 lift at mid-grey
  EXPECT_EQ(curve_at(slide, 255)[1], 255);
  EXPECT_EQ(curve_at(slide, 0)[2], 31);
  EXPECT_EQ(curve_at(slide, 255)[2], 209);

  const Image neg = render(
      "cross_process", {{"strength", 100}, {"contrast", 100}, {"process", "negative_e6"}}, greys());
  EXPECT_EQ(curve_at(neg, 0)[2], 15);
  for (int v = 0; v < 256; ++v) ASSERT_LT(curve_at(neg, v)[0], 231) << "red tops out at 0.9";
  EXPECT_EQ(curve_at(neg, 0)[0], 0);

  // The default mixes 70 % of the cross curve in: the S-curve darkens red's quarter tone.
  const Image def = render("cross_process", {}, greys());
  EXPECT_LT(curve_at(def, 64)[0], 64);
  EXPECT_GT(curve_at(def, 0)[2], 0);
  // Unknown chemistry falls back to slide in C-41.
  EXPECT_TRUE(same_bytes(render("cross_process", {{"process", "e6_c41"}}, greys()), def));
}

TEST(Aerochrome, WorkedPixels) {
  struct Case {
    ParamMap params;
    Px in, want;
  };
  const Case cases[] = {
      {{}, {0, 255, 0}, {255, 0, 255}},  // foliage: infrared 3.7, clipped
      {{}, {0, 0, 0}, {0, 0, 0}},
      {{{"sky", 100}}, {0, 0, 255}, {0, 0, 0}},  // clear sky has no infrared
      {{{"strength", 0}}, {12, 200, 77}, {12, 200, 77}},
      {{{"mono", true}, {"ir_red", 100}, {"wood", 0}, {"sky", 0}}, {200, 30, 90}, {200, 200, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(apply("aerochrome", c.params, c.in), c.want);
  }
}

TEST(Aerochrome, GreysStayGreyAndMonoIsNeutral) {
  const Image grey_out = render("aerochrome", {}, greys());
  for (int v = 0; v < 256; ++v) {
    const Px p = curve_at(grey_out, v);
    EXPECT_LE(max_diff(p, {uint8_t(v), uint8_t(v), uint8_t(v)}), 1) << v;
  }
  const Image mono = render("aerochrome", {{"mono", true}}, noise(32, 8));
  for (uint32_t y = 0; y < mono.height(); ++y) {
    for (uint32_t x = 0; x < mono.width(); ++x) {
      const Px p = pixel(mono, x, y);
      ASSERT_EQ(p[0], p[1]);
      ASSERT_EQ(p[1], p[2]);
    }
  }
  const Image src = all_bytes();
  EXPECT_TRUE(same_bytes(render("aerochrome", {{"strength", 0}}, src), src));
}

TEST(Sabattier, ToneCurve) {
  const ParamMap no_lines = {{"lines", 0}};
  // Threshold 55 %, reversal 70 %: white prints at 1 - 1.4 * 0.45 = 0.37.
  EXPECT_EQ(apply("sabattier", no_lines, {255, 255, 255}), (Px{94, 94, 94}));
  EXPECT_EQ(apply("sabattier", {{"lines", 0}, {"mode", "channels"}}, {255, 255, 255}),
            (Px{94, 94, 94}));
  EXPECT_EQ(apply("sabattier", no_lines, {0, 0, 0}), (Px{0, 0, 0}));
  // Tones well below the threshold stay (the soft knee is 3 % wide).
  EXPECT_EQ(apply("sabattier", no_lines, {60, 60, 60}), (Px{60, 60, 60}));
  // By luminance the hue is kept: the channels scale together.
  const Px warm = apply("sabattier", no_lines, {250, 200, 150});
  EXPECT_LT(warm[0], 250);
  EXPECT_GT(warm[0], warm[1]);
  EXPECT_GT(warm[1], warm[2]);
  // At reversal 50 % tones above the threshold freeze at it.
  EXPECT_EQ(
      apply("sabattier", {{"lines", 0}, {"reversal", 50}, {"threshold", 40}}, {255, 255, 255}),
      (Px{102, 102, 102}));

  const Image src = all_bytes();
  EXPECT_TRUE(same_bytes(
      render("sabattier", {{"lines", 0}, {"reversal", 0}, {"mode", "channels"}}, src), src));
}

}  // namespace
}  // namespace bw::film_test
