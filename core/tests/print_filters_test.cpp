// Risograph, halftone and engraving: paper shows through white, no-op-free rendering, margins,
// dots and lines keeping the tone, and region renders matching the whole frame.

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/gamma.hpp"
#include "core/inks.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::max_diff;
using test::pixel;
using test::Px;
using test::render_region;
using test::render_whole;
using test::same_bytes;
using test::solid;
using test::textured;

// Mean linear value of channel ch over the picture.
double mean_linear(const Image& img, size_t ch) {
  // Bytes interleave RGB, so starting at ch and stepping by 3 visits one channel of every pixel.
  // Averaging in linear light lets a dithered render be compared with the flat tint it stands for.
  double sum = 0;
  const auto bytes = img.bytes();
  for (size_t i = ch; i < bytes.size(); i += 3) sum += srgb8_to_linear(bytes[i]);
  return sum / double(bytes.size() / 3);
}

// Empty pictures pass vacuously. One differing pixel fails, which is how flat outputs are proven.
bool all_pixels(const Image& img, Px want) {
  for (uint32_t y = 0; y < img.height(); ++y) {
    for (uint32_t x = 0; x < img.width(); ++x) {
      if (pixel(img, x, y) != want) return false;
    }
  }
  return true;
}

// Pure white must come back as the filter family's paper colour at every pixel, whatever palette,
// grain, density, misregistration, screen, style or ink is set.
TEST(PrintFilters, WhiteShowsThePaper) {
  const Image white = solid(21, 19, 255, 255, 255);
  struct Case {
    const char* id;
    ParamMap params;
    Px paper;
  };
  const std::vector<Case> cases = {
      {"risograph", {{"palette", "pink_blue"}}, {243, 239, 229}},
      {"risograph", {{"palette", "red_aqua"}, {"grain", 100}, {"density", 150}}, {243, 239, 229}},
      {"risograph", {{"palette", "yellow_pink_blue"}, {"grain", 0}}, {243, 239, 229}},
      {"risograph", {{"palette", "green_orange"}, {"misreg", 100}}, {243, 239, 229}},
      {"halftone", {{"inks", "cmyk"}, {"screen", 3}}, {234, 230, 216}},
      {"halftone", {{"inks", "black"}, {"screen", 0.3}}, {234, 230, 216}},
      {"engraving", {{"style", "engraving"}, {"ink", "sepia"}}, {245, 241, 230}},
      {"engraving", {{"style", "crosshatch"}, {"ink", "blue"}}, {245, 241, 230}},
  };
  for (const Case& c : cases) {
    // Ids repeat across cases, so the params are dumped to tell a failing case apart.
    EXPECT_TRUE(all_pixels(render_whole(*build(c.id, c.params), white), c.paper))
        << c.id << " " << c.params.dump();
  }
}

// For each op: a 1x1 picture must keep its size, the whole render must differ from the source, and
// each region rendered alone must match the same crop of the whole render byte for byte.
TEST(PrintFilters, TinyPicturesAndRegions) {
  const Image src = textured(90, 70);
  const std::vector<std::pair<const char*, ParamMap>> cases = {
      {"risograph", {{"palette", "yellow_pink_blue"}, {"dot", 0.5}, {"misreg", 100}}},
      {"risograph", {{"grain", 0}}},
      {"halftone", {{"screen", 3}, {"misregister", 100}}},
      {"halftone", {{"inks", "black"}, {"screen", 2}}},
      {"engraving", {{"pitch", 2}, {"angle", 30}, {"bend", 100}}},
      {"engraving", {{"style", "crosshatch"}, {"pitch", 1.5}, {"angle", 100}}},
  };
  for (const auto& [id, params] : cases) {
    auto op = build(id, params);
    const Image one = render_whole(*op, solid(1, 1, 30, 140, 200));
    EXPECT_EQ(one.width(), 1u);
    const Image whole = render_whole(*op, src);
    EXPECT_FALSE(same_bytes(whole, src)) << id;
    for (const auto [x, y, w, h] :
         {std::array<uint32_t, 4>{17, 23, 31, 20}, {0, 50, 90, 20}, {60, 0, 30, 9}}) {
      EXPECT_TRUE(same_bytes(render_region(*op, src, x, y, w, h), whole.crop(x, y, w, h).value()))
          << id << " " << params.dump() << " at " << x << "," << y;
    }
  }
}

TEST(Risograph, Margins) {
  struct Case {
    double misreg;
    float long_edge;
    uint32_t margin;
  };
  // Even with misregistration 0 the margin stays 1. It grows with misregistration and long edge:
  // 100 gives 5 at 1000 and 17 at 4000.
  for (const Case c : {Case{0, 4000, 1}, {100, 1000, 5}, {40, 1000, 3}, {100, 4000, 17}}) {
    auto op = build("risograph", {{"misreg", c.misreg}});
    EXPECT_EQ(op->margin(c.long_edge), c.margin) << c.misreg << " " << c.long_edge;
    // The margin must be the same on both axes.
    EXPECT_EQ(op->margin_xy(c.long_edge), std::make_pair(c.margin, c.margin));
  }
}

TEST(Risograph, GrainIsAllOrNothingAndKeepsTheTone) {
  const Image grey = solid(96, 96, 150, 120, 140);
  // Misregistration 0 keeps the two inks aligned, so at full grain a pixel can only be one of four
  // ink combinations.
  const ParamMap base = {{"palette", "pink_blue"}, {"misreg", 0}, {"dot", 0.03}};
  ParamMap flat = base, full = base;
  flat["grain"] = 0;
  full["grain"] = 100;
  const Image smooth = render_whole(*build("risograph", flat), grey);
  const Image dots = render_whole(*build("risograph", full), grey);

  // A flat tint is one colour; it is darker than the paper.
  const Px tint = pixel(smooth, 0, 0);
  EXPECT_TRUE(all_pixels(smooth, tint));
  EXPECT_LT(tint[1], 239);

  // At grain 100 every ink is present or absent: paper, ink 0, ink 1 or both.
  const auto& lin = srgb_to_linear_table();
  const Transmittance pink = ink_transmittance({255, 72, 176}, {243, 239, 229});
  const Transmittance blue = ink_transmittance({0, 120, 191}, {243, 239, 229});
  std::set<Px> allowed;
  for (int mask = 0; mask < 4; ++mask) {
    Px p{};
    const Px paper{243, 239, 229};
    for (size_t ch = 0; ch < 3; ++ch) {
      float v = lin[paper[ch]];
      if (mask & 1) v *= pink[ch];
      if (mask & 2) v *= blue[ch];
      p[ch] = linear_to_srgb8(v);
    }
    allowed.insert(p);
  }
  std::set<Px> seen;
  for (uint32_t y = 0; y < dots.height(); ++y) {
    for (uint32_t x = 0; x < dots.width(); ++x) seen.insert(pixel(dots, x, y));
  }
  // At least three distinct colours show real dithering rather than a flat or two-level result.
  EXPECT_GE(seen.size(), 3u);
  for (const Px& p : seen) EXPECT_TRUE(allowed.count(p)) << int(p[0]) << "," << int(p[1]);

  // The rank threshold keeps the average tone of the flat tint.
  for (size_t ch = 0; ch < 3; ++ch) {
    // Tolerance is 0.03 in linear units, per channel.
    EXPECT_NEAR(mean_linear(dots, ch), mean_linear(smooth, ch), 0.03) << ch;
  }
}

TEST(Risograph, DensityScalesCoverage) {
  const Image grey = solid(8, 8, 128, 128, 128);
  // Starting at 256 lets the first density pass against any byte. Each higher density must then
  // strictly darken green.
  int previous = 256;
  for (int density : {50, 100, 150}) {
    const Image out = render_whole(*build("risograph", {{"grain", 0}, {"density", density}}), grey);
    const int g = pixel(out, 3, 3)[1];
    EXPECT_LT(g, previous) << density;
    previous = g;
  }
}

TEST(Halftone, Margins) {
  struct Case {
    double misreg;
    float long_edge;
    uint32_t margin;
  };
  for (const Case c : {Case{0, 4000, 1}, {100, 1000, 4}, {20, 1000, 2}, {100, 4000, 13}}) {
    // The margin is at least 1 even with no misregistration. Misregistration 100 gives 4 at long
    // edge 1000 and 13 at 4000.
    EXPECT_EQ(build("halftone", {{"misregister", c.misreg}})->margin(c.long_edge), c.margin);
  }
}

TEST(Halftone, BlackNeverMoves) {
  const Image src = textured(64, 48);
  const Image still =
      render_whole(*build("halftone", {{"inks", "black"}, {"misregister", 0}, {"screen", 3}}), src);
  const Image shifted = render_whole(
      *build("halftone", {{"inks", "black"}, {"misregister", 100}, {"screen", 3}}), src);
  // With only black ink, misregistration 0 and 100 must give identical bytes.
  EXPECT_TRUE(same_bytes(still, shifted));
}

TEST(Halftone, FineScreensAreFlatAndDotsKeepTheTone) {
  // 0.3 % of 100 px is a 0.5 px screen: every pixel is the flat tint.
  const Image small = solid(100, 60, 120, 120, 120);
  const Image flat = render_whole(*build("halftone", {{"inks", "black"}, {"screen", 0.3}}), small);
  EXPECT_TRUE(all_pixels(flat, pixel(flat, 0, 0)));
  // Well under the halftone paper's 234, so ink was really laid down.
  EXPECT_LT(pixel(flat, 0, 0)[0], 200);

  // 3 % of 400 px is a 12 px screen: real dots, whose area matches the tint on average.
  const Image big = solid(400, 96, 120, 120, 120);
  const Image dots = render_whole(*build("halftone", {{"inks", "black"}, {"screen", 3}}), big);
  std::set<Px> seen;
  for (uint32_t x = 0; x < dots.width(); ++x) seen.insert(pixel(dots, x, 40));
  // More than five colours along one row show dots with soft edges, not a flat tint.
  EXPECT_GT(seen.size(), 5u);
  // A context claiming a long edge of only 40 makes the screen fine enough to render flat. That
  // flat mean is what the dots' mean must match within 0.01 linear.
  const Image flat_big =
      render_op(*build("halftone", {{"inks", "black"}, {"screen", 3}}), big,
                RenderContext{.long_edge = 40, .frame_width = 400, .frame_height = 96})
          .value();
  EXPECT_TRUE(all_pixels(flat_big, pixel(flat_big, 0, 0)));
  EXPECT_NEAR(mean_linear(dots, 0), mean_linear(flat_big, 0), 0.01);
}

TEST(Engraving, FlatTonesAndLineDirection) {
  // Black gives solid ink in both styles.
  for (const char* style : {"engraving", "crosshatch"}) {
    // Both styles must give the ink colour 24, 24, 30 everywhere on pure black.
    EXPECT_TRUE(
        all_pixels(render_whole(*build("engraving", {{"style", style}}), solid(30, 20, 0, 0, 0)),
                   {24, 24, 30}))
        << style;
  }
  // A spacing of 0.5 px draws the flat mix paper + (ink - paper) * D.
  const Image grey = solid(100, 40, 100, 150, 200);
  const Image flat = render_whole(*build("engraving", {{"pitch", 0.2}}), grey);
  // d is one minus the Rec. 601 luma on a 0..1 scale. Here that is 1 - (29.9 + 88.05 + 22.8) / 255
  // = 1 - 140.75 / 255, about 0.448.
  const float d = 1.0f - (0.299f * 100 + 0.587f * 150 + 0.114f * 200) / 255.0f;
  const auto& lin = srgb_to_linear_table();
  const Px ink{24, 24, 30}, paper{245, 241, 230};
  for (size_t ch = 0; ch < 3; ++ch) {
    // The mix is taken in linear light and then converted to a byte, allowing 1 of rounding.
    const float want = lin[paper[ch]] + (lin[ink[ch]] - lin[paper[ch]]) * d;
    EXPECT_NEAR(pixel(flat, 50, 20)[ch], linear_to_srgb8(want), 1) << ch;
  }
  EXPECT_TRUE(all_pixels(flat, pixel(flat, 0, 0)));

  // Angle 0 draws horizontal lines: every row is one colour, and rows differ.
  const Image mid = solid(200, 60, 128, 128, 128);
  const Image lines = render_whole(*build("engraving", {{"pitch", 2}, {"angle", 0}}), mid);
  std::set<Px> column;
  for (uint32_t y = 0; y < lines.height(); ++y) {
    column.insert(pixel(lines, 0, y));
    // ASSERT stops at the first mismatch instead of flooding the log over a 200 x 60 picture.
    for (uint32_t x = 1; x < lines.width(); ++x) ASSERT_EQ(pixel(lines, x, y), pixel(lines, 0, y));
  }
  // More than two row colours show lines with graded edges, not a flat fill.
  EXPECT_GT(column.size(), 2u);
  // Angle 90: vertical lines.
  const Image vertical = render_whole(*build("engraving", {{"pitch", 2}, {"angle", 90}}), mid);
  for (uint32_t x = 0; x < vertical.width(); ++x) {
    for (uint32_t y = 1; y < vertical.height(); ++y) {
      // Columns may differ by 1 from their top pixel, where horizontal lines had to match exactly.
      ASSERT_LE(test::max_diff(pixel(vertical, x, y), pixel(vertical, x, 0)), 1);
    }
  }
}

TEST(Engraving, CrosshatchOnlyInTheDarkHalf) {
  // Light grey: hatching draws one set of lines, so with angle 0 the rows stay uniform.
  const Image light = solid(200, 60, 190, 190, 190);
  const Image one_set = render_whole(
      *build("engraving", {{"style", "crosshatch"}, {"pitch", 2}, {"angle", 0}}), light);
  for (uint32_t y = 0; y < one_set.height(); ++y) {
    for (uint32_t x = 1; x < one_set.width(); ++x) {
      ASSERT_EQ(pixel(one_set, x, y), pixel(one_set, 0, y));
    }
  }
  // Dark grey adds the vertical set.
  const Image dark = solid(200, 60, 60, 60, 60);
  const Image two_sets = render_whole(
      *build("engraving", {{"style", "crosshatch"}, {"pitch", 2}, {"angle", 0}}), dark);
  std::set<Px> row;
  for (uint32_t x = 0; x < two_sets.width(); ++x) row.insert(pixel(two_sets, x, 1));
  // More than one colour along a row shows the vertical set crossing the horizontal lines.
  EXPECT_GT(row.size(), 1u);
}

TEST(Engraving, Margins) {
  // s = 1000, pitch 0.5 %: sigma 1.75, cell 1, margin ceil(5.25) + 1 + 1.
  EXPECT_EQ(build("engraving", {})->margin(1000), 8u);
  // s = 1000, pitch 1 %: sigma 3.5, cell 1, margin 11 + 1 + 1.
  EXPECT_EQ(build("engraving", {{"pitch", 1}})->margin(1000), 13u);
  // s = 4000, pitch 1.5 %: sigma 21, cell 5; the blur's 13 cells, the cell blended with and
  // half a cell more.
  EXPECT_EQ(build("engraving", {{"pitch", 1.5}})->margin(4000), 14u * 5 + 1);
}

}  // namespace
}  // namespace bw
