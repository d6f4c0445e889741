/*
 * Tests the adaptive palette helpers and the "color_reduction" filter. For adaptive palettes it
 * checks the sampling stride, palette extraction by key boxes with weighted median splits, and
 * count-weighted means. The fixed palettes are checked for their dither scales, and
 * build_quantizer for its 64-level nearest-colour table. The filter tests check that undithered
 * output uses only palette colours, that Bayer dots repeat at the right size or average when
 * subsampled, and that an adaptive op keeps its analysed palette. They also check that region
 * renders match a crop of the whole.
 */
#include "core/filters/color_reduction.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::picture;
using test::pixel;
using test::Px;
using test::render_region;
using test::render_whole;
using test::same_bytes;
using test::solid;
using test::textured;

// Collects the distinct pixel colours of an image.
std::set<Px> colours_of(const Image& img) {
  std::set<Px> out;
  for (uint32_t y = 0; y < img.height(); ++y) {
    for (uint32_t x = 0; x < img.width(); ++x) out.insert(pixel(img, x, y));
  }
  return out;
}

TEST(AdaptivePalette, SamplingStride) {
  struct Case {
    uint32_t w, h, stride;
  };
  for (const Case c :
       {Case{1, 1, 1}, {1024, 1024, 1}, {1025, 1024, 2}, {4096, 3072, 4}, {30000, 30000, 30}}) {
    EXPECT_EQ(palette_stride(c.w, c.h), c.stride) << c.w << "x" << c.h;
  }
}

TEST(AdaptivePalette, SmallCases) {
  // A one-colour picture yields that colour alone, however many colours are asked.
  EXPECT_EQ(extract_palette(solid(1, 1, 7, 200, 99), 16), (std::vector<Rgb8>{{7, 200, 99}}));
  EXPECT_EQ(extract_palette(solid(9, 5, 201, 13, 77), 256), (std::vector<Rgb8>{{201, 13, 77}}));
  // Two colours in different keys come back in key order.
  const Image two = picture(6, 4, {{250, 10, 10}, {10, 10, 250}});
  // Blue sorts before red, and asked for one colour, equal counts of the two merge to (130, 10,
  // 130).
  EXPECT_EQ(extract_palette(two, 2), (std::vector<Rgb8>{{10, 10, 250}, {250, 10, 10}}));
  EXPECT_EQ(extract_palette(two, 1), (std::vector<Rgb8>{{130, 10, 130}}));
  // One 15-bit key: merged by count-weighted mean, rounded half up.
  EXPECT_EQ(extract_palette(picture(3, 1, {{8, 8, 8}, {9, 9, 9}, {15, 15, 14}}), 8),
            (std::vector<Rgb8>{{11, 11, 10}}));
  // More colours asked than keys occupied: one box per key.
  const Image three = picture(3, 3, {{0, 0, 0}, {100, 0, 0}, {0, 0, 200}});
  // The three colours fall in three different keys, so 50 requested still returns only 3.
  EXPECT_EQ(extract_palette(three, 50).size(), 3u);
}

TEST(AdaptivePalette, WeightedMedianSplit) {
  // Red components 0, 1, 2, 3 with counts 1, 1, 1, 5: the weighted median is after four keys,
  // the nearest split position is 3.
  const Image img = picture(8, 1,
                            {{0, 0, 0},
                             {8, 0, 0},
                             {16, 0, 0},
                             {24, 0, 0},
                             {24, 0, 0},
                             {24, 0, 0},
                             {24, 0, 0},
                             {24, 0, 0}});
  // The first box holds red keys 0, 1 and 2 once each, whose mean is (0 + 8 + 16) / 3 = 8; the
  // second holds only 24.
  EXPECT_EQ(extract_palette(img, 2), (std::vector<Rgb8>{{8, 0, 0}, {24, 0, 0}}));
  // The split goes along the widest axis, blue here.
  const Image wide = picture(4, 1, {{0, 0, 0}, {0, 0, 255}, {40, 0, 0}, {40, 0, 255}});
  const auto p = extract_palette(wide, 2);
  ASSERT_EQ(p.size(), 2u);
  // Blue spans 0..255 against red's 0..40, so the boxes part on blue and come back ordered by it.
  EXPECT_EQ(p[0][2], 0);
  EXPECT_EQ(p[1][2], 255);
}

TEST(ColorReduction, DitherScaleOfFixedPalettes) {
  const std::array<float, 5> want = {255.0f, 36.25f, 98.15f, 85.0f, 47.78f};
  const std::array<size_t, 5> sizes = {2, 4, 4, 16, 16};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(fixed_quantizer(i).dither_scale, want[i], 0.01) << i;
    EXPECT_EQ(fixed_quantizer(i).colours.size(), sizes[i]);
  }
  // Both this single-colour palette and the next one, with its duplicate, must report a dither
  // scale of 0.
  EXPECT_EQ(build_quantizer({{10, 20, 30}}).dither_scale, 0.0f);
  EXPECT_EQ(build_quantizer({{1, 1, 1}, {1, 1, 1}, {9, 9, 9}}).dither_scale, 0.0f);
}

TEST(ColorReduction, NearestTableUsesRedmeanAndEarlierTies) {
  // Black appears twice, so index 2 ties with index 0 everywhere and must never win.
  const PaletteQuantizer q = build_quantizer({{0, 0, 0}, {255, 255, 255}, {0, 0, 0}});
  EXPECT_EQ(q.nearest_table[0], 0);
  // The table has 64 cells per channel, indexed r * 4096 + g * 64 + b.
  EXPECT_EQ(q.nearest_table[63 * 4096 + 63 * 64 + 63], 1);
  // Cell (32, 0, 0): centre 129.5 red; weighted red distance is nearer to black than white.
  EXPECT_EQ(q.nearest_table[32 * 4096], 0);
  for (uint8_t v : q.nearest_table) EXPECT_NE(v, 2);
}

TEST(ColorReduction, UndotheredPalettes) {
  const Image src = test::noise(40, 30);
  // Levels 2 and 4 give even values per channel.
  for (const auto& [levels, allowed] :
       std::vector<std::pair<int, std::set<uint8_t>>>{{2, {0, 255}}, {4, {0, 85, 170, 255}}}) {
    // Dither 0 quantises each channel straight to the allowed levels.
    const Image out = render_whole(
        *build("color_reduction", {{"palette", "levels"}, {"levels", levels}, {"dither", 0}}), src);
    for (uint8_t b : out.bytes()) ASSERT_TRUE(allowed.count(b)) << int(b);
  }
  // One bit: black or white only.
  const Image bw =
      render_whole(*build("color_reduction", {{"palette", "one_bit"}, {"dither", 0}}), src);
  EXPECT_EQ(colours_of(bw), (std::set<Px>{{0, 0, 0}, {255, 255, 255}}));
  // A picture made of a fixed palette's colours comes back unchanged.
  const Image pico = picture(16, 3,
                             {{0, 0, 0},
                              {29, 43, 83},
                              {126, 37, 83},
                              {0, 135, 81},
                              {171, 82, 54},
                              {95, 87, 79},
                              {194, 195, 199},
                              {255, 241, 232},
                              {255, 0, 77},
                              {255, 163, 0},
                              {255, 236, 39},
                              {0, 228, 54},
                              {41, 173, 255},
                              {131, 118, 156},
                              {255, 119, 168},
                              {255, 204, 170}});
  // Every colour of the pico8 palette must map to itself.
  EXPECT_TRUE(same_bytes(
      render_whole(*build("color_reduction", {{"palette", "pico8"}, {"dither", 0}}), pico), pico));
}

TEST(ColorReduction, BayerPatternOfMidGrey) {
  // 200 px long edge, dot 0.5 %: one pixel per matrix cell.
  const Image grey = solid(200, 16, 128, 128, 128);
  const Image out =
      render_whole(*build("color_reduction",
                          {{"palette", "levels"}, {"levels", 2}, {"dither", 100}, {"dot", 0.5}}),
                   grey);
  int white = 0;
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const Px p = pixel(out, x, y);
      EXPECT_TRUE(p == (Px{0, 0, 0}) || p == (Px{255, 255, 255}));
      white += p[0] == 255;
    }
  }
  // Mid grey between two levels lights half the matrix: 32 of 64 cells.
  EXPECT_EQ(white, 32);
  for (uint32_t y = 0; y < out.height(); ++y) {
    for (uint32_t x = 0; x < out.width(); ++x) {
      // The whole image must repeat the first 8x8 tile.
      ASSERT_EQ(pixel(out, x, y), pixel(out, x % 8, y % 8));
    }
  }
}

TEST(ColorReduction, SubsampledDotsAverage) {
  // 400 px long edge, dot 0.1 %: cell 0.4 px, 3 x 3 samples a pixel.
  const Image grey = solid(400, 6, 128, 128, 128);
  const Image out =
      render_whole(*build("color_reduction",
                          {{"palette", "levels"}, {"levels", 2}, {"dither", 100}, {"dot", 0.1}}),
                   grey);
  std::set<uint8_t> values(out.bytes().begin(), out.bytes().end());
  for (uint8_t v : values) {
    const int k = int(std::lround(v * 9 / 255.0));
    // Every output must be one of the ten averages k * 255 / 9, rounded as the filter rounds them.
    EXPECT_EQ(v, uint8_t(float(k * 255) * (1.0f / 9.0f) + 0.5f)) << int(v);
  }
  EXPECT_GT(values.size(), 1u);
  double mean = 0;
  for (uint8_t v : out.bytes()) mean += v;
  // The averaged dots must keep the mean near the input grey of 128.
  EXPECT_NEAR(mean / double(out.bytes().size()), 128.0, 6.0);
}

TEST(ColorReduction, AdaptiveAnalysisIsKept) {
  auto op = build("color_reduction", {{"palette", "adaptive"}, {"colors", 2}, {"dither", 0}});
  ASSERT_TRUE(op->needs_analysis());
  // Fixed palettes need no analysis.
  EXPECT_FALSE(build("color_reduction", {{"palette", "ega"}})->needs_analysis());
  // Learn from a red-and-blue picture, then render a grey one: only the learned colours appear.
  ASSERT_TRUE(op->analyze(picture(4, 4, {{250, 10, 10}, {10, 10, 250}})).has_value());
  const Image out = render_whole(*op, textured(30, 20));
  for (const Px& p : colours_of(out)) {
    EXPECT_TRUE(p == (Px{250, 10, 10}) || p == (Px{10, 10, 250}));
  }
  // Without an analysis, prepare takes the palette from the picture it renders.
  auto fresh = build("color_reduction", {{"palette", "adaptive"}, {"colors", 2}, {"dither", 0}});
  // The fresh op derives its two colours from this picture itself.
  const Image own = render_whole(*fresh, picture(4, 4, {{0, 200, 0}, {200, 200, 200}}));
  EXPECT_EQ(colours_of(own), (std::set<Px>{{0, 200, 0}, {200, 200, 200}}));
}

TEST(ColorReduction, RegionsMatchAndTinyPictures) {
  const Image src = textured(120, 80);
  for (const ParamMap& params :
       {ParamMap{{"palette", "ega"}, {"dot", 0.5}}, ParamMap{{"palette", "levels"}, {"dot", 0.02}},
        ParamMap{{"palette", "game_boy"}, {"dither", 100}, {"dot", 0.3}}}) {
    auto op = build("color_reduction", params);
    // The op needs no surrounding pixels, so a region renders without a margin.
    EXPECT_EQ(op->margin(4000), 0u);
    const Image whole = render_whole(*op, src);
    EXPECT_TRUE(
        same_bytes(render_region(*op, src, 13, 27, 41, 30), whole.crop(13, 27, 41, 30).value()))
        << params.dump();
    EXPECT_EQ(render_whole(*op, solid(1, 1, 3, 4, 5)).width(), 1u);
  }
  // A single pixel, reduced to 16 colours, keeps its colour.
  EXPECT_EQ(test::apply("color_reduction", {{"colors", 16}}, {7, 99, 201}), (Px{7, 99, 201}));
}

}  // namespace
}  // namespace bw
