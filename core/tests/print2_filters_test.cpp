// Oil paint, pixel sort, video tape, mosaic and anaglyph: worked examples, no-op settings, edges
// and region renders against whole renders.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::picture;
using test::pixel;
using test::Px;
using test::render;

// Pictures whose every pixel lies in a row of `pixels`, one row repeated.
Image row_of(const std::vector<Px>& pixels) { return picture(uint32_t(pixels.size()), 1, pixels); }

// Builds one operator and renders it both over the whole picture and over the given region, then
// checks that the region's bytes equal the same rectangle cropped from the whole render; the crop
// must succeed, as value() is taken unchecked.
void expect_region_matches(std::string_view id, const ParamMap& params, const Image& src,
                           uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  auto op = test::build(id, params);
  const Image whole = test::render_whole(*op, src);
  const Image region = test::render_region(*op, src, x, y, w, h);
  EXPECT_TRUE(test::same_bytes(region, whole.crop(x, y, w, h).value())) << id << " " << params;
}

// ---- oil_paint ---------------------------------------------------------------------------------

// Straight sums over the four quadrants, with clamped edge pixels.
Image oil_reference(const Image& src, int h, int sharpness) {
  // Brute-force reference for oil paint: for each pixel, four (h+1)-square quadrants meet at it,
  // sharing its row and column; each quadrant's colour mean is weighted by how flat its luma is,
  // and the weighted mean becomes the output.
  Image out = Image::create(src.width(), src.height()).value();
  const int w = int(src.width()), H = int(src.height());
  // Pixel count per quadrant, for example 9 when h is 2.
  const float n = float((h + 1) * (h + 1));
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < w; ++x) {
      std::array<std::array<uint64_t, 5>, 4> q{};
      // Offsets give the top-left, top-right, bottom-left and bottom-right quadrants in that
      // order.
      const int oy[4] = {-h, -h, 0, 0}, ox[4] = {-h, 0, -h, 0};
      for (int k = 0; k < 4; ++k) {
        for (int dy = 0; dy <= h; ++dy) {
          for (int dx = 0; dx <= h; ++dx) {
            // Clamping repeats edge pixels, so every quadrant always holds exactly n samples, even
            // on a 1×1 picture.
            const Px p = pixel(src, uint32_t(std::clamp(x + ox[k] + dx, 0, w - 1)),
                               uint32_t(std::clamp(y + oy[k] + dy, 0, H - 1)));
            // Integer luma with weights summing to 256, rounded by adding 128 before the shift:
            // pure red gives (77·255+128)>>8 = 77.
            const uint64_t l = (77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8;
            q[k][0] += p[0], q[k][1] += p[1], q[k][2] += p[2], q[k][3] += l, q[k][4] += l * l;
          }
        }
      }
      std::array<float, 4> v, wt;
      for (int k = 0; k < 4; ++k) {
        const float mu = float(q[k][3]) / n;
        // Variance as E[l²] − mean²; float rounding can push it slightly below zero, hence the
        // clamp.
        v[k] = std::max(float(q[k][4]) / n - mu * mu, 0.0f);
      }
      const float m = std::min({v[0], v[1], v[2], v[3]}) + 1.0f;
      // The flattest quadrant gets weight 1 and the others less, falling faster as sharpness
      // rises: variances 0 and 3 give weights 1 and (1/4)^sharpness, so 0.25 at sharpness 1.
      for (int k = 0; k < 4; ++k) wt[k] = std::pow(m / (v[k] + 1.0f), float(sharpness));
      const float ws = ((wt[0] + wt[1]) + wt[2]) + wt[3];
      for (int c = 0; c < 3; ++c) {
        float acc = 0;
        for (int k = 0; k < 4; ++k) acc += float(q[k][c]) * wt[k];
        // Dividing by ws·n turns the weighted sums into a weighted average of quadrant means; 0.5
        // is added and the result clamped to 0..255 before the byte conversion.
        out.row_mut(uint32_t(y))[x * 3 + c] = sat_u8(clampf(acc / (ws * n) + 0.5f, 0, 255));
      }
    }
  }
  return out;
}

TEST(OilPaint, MatchesDirectQuadrantSumsAcrossTilesAndBands) {
  // 600 columns cross the 512-column tile; 70 rows cross the 64-row band. Radius 0.4 % of 600
  // is 2 pixels.
  const Image src = test::textured(600, 70);
  // A max difference of 0 below demands byte-exact agreement with the reference at each sharpness.
  for (int sharp : {1, 8, 16}) {
    const Image out = render("oil_paint", {{"sharpness", sharp}}, src);
    EXPECT_EQ(test::max_diff(out, oil_reference(src, 2, sharp)), 0) << sharp;
  }
}

TEST(OilPaint, FlatAndSinglePixelPicturesKeepTheirColour) {
  const Image flat = test::solid(40, 30, 120, 60, 200);
  // On a flat picture every quadrant has the same mean, so any weighting returns the original
  // colour.
  EXPECT_TRUE(test::same_bytes(render("oil_paint", {{"radius", 1.5}}, flat), flat));
  const Image one = test::solid(1, 1, 9, 99, 250);
  // With one pixel, edge clamping makes every sample that pixel.
  EXPECT_TRUE(test::same_bytes(render("oil_paint", ParamMap::object(), one), one));
}

TEST(OilPaint, RegionMatchesWholeAndUsesTheFramesRadius) {
  const Image src = test::textured(150, 90);
  auto op = test::build("oil_paint", {{"radius", 1.5}});
  // 1.5 % of 150 is 2.25, so 2 pixels plus one.
  EXPECT_EQ(op->margin_xy(150.0f), (std::pair<uint32_t, uint32_t>{3, 3}));
  // The rectangle is given as left, top, right, bottom; each edge moves out by the 3-pixel margin:
  // 10−3 = 7, 40+3 = 43.
  EXPECT_EQ(op->expand_rect({10, 20, 30, 40}, 150.0f, 150, 90), (RectF{7, 17, 33, 43}));
  expect_region_matches("oil_paint", {{"radius", 1.5}}, src, 37, 21, 50, 45);
  // A radius of 0.05 % of 150 is under one pixel; this region touches the left and bottom edges.
  expect_region_matches("oil_paint", {{"radius", 0.05}}, src, 0, 60, 20, 30);
}

// ---- pixel_sort --------------------------------------------------------------------------------

// Two-pixel frames: every piece is exactly two pixels long.
TEST(PixelSort, OrdersByHueSaturationAndBrightness) {
  // The bluish red's hue lies just below the wrap point, so it sorts after pure red (hue 0).
  const Px red{255, 0, 0}, green{0, 255, 0}, blue{0, 0, 255}, bluish_red{255, 0, 10};
  const Px grey{128, 128, 128}, pale{150, 120, 120};
  struct Case {
    const char* key;
    const char* order;
    Px a, b;  // input, left to right
    Px left;  // expected left pixel
  };
  // Two pixels with length 100 make the whole row one piece, so the expected left pixel is simply
  // whichever sorts first.
  const Case cases[] = {
      {"hue", "ascending", green, red, red},     // 85 > 0
      {"hue", "ascending", blue, green, green},  // 170 > 85
      {"hue", "descending", red, blue, blue},
      {"hue", "ascending", bluish_red, red, red},  // the bluish red wraps to 255
      {"saturation", "ascending", red, pale, pale},
      {"brightness", "ascending", green, red, red},  // luma 150 > 77
      {"brightness", "descending", grey, green, green},
  };
  for (const Case& c : cases) {
    const ParamMap params = {
        {"key", c.key}, {"order", c.order}, {"low", 0}, {"high", 100}, {"length", 100}};
    const Image out = render("pixel_sort", params, row_of({c.a, c.b}));
    EXPECT_EQ(pixel(out, 0, 0), c.left) << c.key << " " << c.order;
  }
}

TEST(PixelSort, LongPiecesAreCountingSortedAndKeepTheirPixels) {
  const Image src = test::textured(200, 3);
  const ParamMap params = {{"low", 0}, {"high", 100}, {"length", 100}};
  const Image out = render("pixel_sort", params, src);
  for (uint32_t y = 0; y < src.height(); ++y) {
    std::vector<Px> in_px, out_px;
    int descents = 0;
    for (uint32_t x = 0; x < src.width(); ++x) {
      in_px.push_back(pixel(src, x, y));
      out_px.push_back(pixel(out, x, y));
      const auto luma = [](Px p) { return (77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8; };
      // A descent marks where one sorted piece ends and the next starts.
      if (x > 0 && luma(out_px[x]) < luma(out_px[x - 1])) ++descents;
    }
    // Pieces are at least half the row long: two at most, so one descent at most.
    EXPECT_LE(descents, 1);
    // Sorting both rows as multisets shows the output is a permutation of the input: no pixel is
    // invented or lost.
    std::sort(in_px.begin(), in_px.end());
    std::sort(out_px.begin(), out_px.end());
    EXPECT_EQ(in_px, out_px);
  }
}

TEST(PixelSort, NoOpSettingsLeaveRowsAndRegionsUnchanged) {
  const Image src = test::textured(40, 12);
  // A length of 0, or low above high, selects nothing, so the filter must leave pixels alone and
  // need no extra context.
  const ParamMap noops[] = {{{"length", 0}}, {{"low", 90}, {"high", 10}}};
  for (const ParamMap& p : noops) {
    EXPECT_TRUE(test::same_bytes(render("pixel_sort", p, src), src)) << p;
    auto op = test::build("pixel_sort", p);
    EXPECT_EQ(op->expand_rect({5, 2, 9, 4}, 40, 40, 12), (RectF{5, 2, 9, 4}));
  }
  // A grey run sorted by hue has equal keys everywhere and keeps its order.
  const Image greys = row_of({{60, 60, 60}, {200, 200, 200}, {90, 90, 90}, {120, 120, 120}});
  // All greys share one hue key, so an unchanged row shows equal keys keep their input order.
  EXPECT_TRUE(test::same_bytes(
      render("pixel_sort", {{"key", "hue"}, {"low", 0}, {"high", 100}, {"length", 100}}, greys),
      greys));
  // Too narrow a frame for a piece of two.
  const Image one = test::solid(1, 1, 100, 100, 100);
  // A 1×1 frame cannot hold a piece of two pixels.
  EXPECT_TRUE(test::same_bytes(render("pixel_sort", {{"low", 0}, {"high", 100}}, one), one));
}

TEST(PixelSort, RegionCoversWholeRows) {
  const Image src = test::textured(80, 30);
  auto op = test::build("pixel_sort", ParamMap::object());
  // Any region widens to the full 0..80 width but keeps its rows, since a piece may run anywhere
  // along its row.
  EXPECT_EQ(op->expand_rect({20, 5, 30, 9}, 80, 80, 30), (RectF{0, 5, 80, 9}));
  expect_region_matches("pixel_sort", {{"low", 5}, {"high", 95}, {"length", 30}}, src, 20, 7, 30,
                        11);
}

// ---- vhs ---------------------------------------------------------------------------------------

TEST(Vhs, TapeWithoutWearStillSoftensButKeepsFlatGrey) {
  const Image src = test::textured(60, 20);
  const ParamMap clean = {{"wear", 0}, {"bleed", 0}, {"tracking", 0}};
  // Even with all wear settings at zero, the textured picture must change.
  EXPECT_FALSE(test::same_bytes(render("vhs", clean, src), src));
  const Image grey = test::solid(30, 8, 128, 128, 128);
  // A flat grey may drift by at most one level.
  EXPECT_LE(test::max_diff(render("vhs", clean, grey), grey), 1);
}

TEST(Vhs, VariantChangesTheTapeAndRepeatsItself) {
  const Image src = test::textured(64, 64);
  const ParamMap a = {{"variant", 3}, {"track_pos", 50}};
  // Identical parameters must give identical bytes, so any randomness is seeded from the settings.
  EXPECT_TRUE(test::same_bytes(render("vhs", a, src), render("vhs", a, src)));
  EXPECT_FALSE(test::same_bytes(render("vhs", a, src), render("vhs", {{"variant", 4}}, src)));
}

TEST(Vhs, SmallTubeRenderShowsOnlyTheCornerFallOff) {
  const Image src = test::solid(5, 5, 200, 200, 200);
  const Image out = render("vhs", {{"mode", "crt"}}, src);
  // The centre keeps its value while the corner darkens; opposite corners match, so the fall-off
  // is symmetric.
  EXPECT_EQ(pixel(out, 2, 2), (Px{200, 200, 200}));
  EXPECT_LT(pixel(out, 0, 0)[0], 200);
  EXPECT_EQ(pixel(out, 0, 0), pixel(out, 4, 4));
  const Image one = test::solid(1, 1, 10, 20, 30);
  for (const char* mode : {"vhs", "crt"}) {
    // The 1×1 renders keep the picture size in both modes.
    EXPECT_EQ(render("vhs", {{"mode", mode}}, one).width(), 1u);
  }
}

TEST(Vhs, MarginIsHorizontalAndRegionsMatch) {
  auto op = test::build("vhs", ParamMap::object());
  // margin() reports 0 while margin_xy() gives a positive x and zero y: the context needed is
  // horizontal only.
  EXPECT_EQ(op->margin(1000), 0u);
  const auto [mx, my] = op->margin_xy(1000);
  EXPECT_GT(mx, 0u);
  EXPECT_EQ(my, 0u);
  EXPECT_EQ(op->expand_rect({10, 10, 20, 20}, 1000, 1000, 800),
            (RectF{10.0 - mx, 10, 20.0 + mx, 20}));
  const Image src = test::textured(300, 200);
  // The band (track_pos 40 %, rows 68..92) and the tear at the bottom fall inside the regions.
  expect_region_matches("vhs", {{"track_pos", 40}, {"wear", 100}, {"tracking", 100}}, src, 90, 60,
                        120, 40);
  // Rows 190..200 reach the picture's bottom edge.
  expect_region_matches("vhs", {{"wear", 80}}, src, 150, 190, 100, 10);
  expect_region_matches("vhs", {{"mode", "crt"}, {"lines", 120}}, src, 40, 30, 70, 50);
}

// ---- mosaic ------------------------------------------------------------------------------------

TEST(Mosaic, HalfBlackHalfWhiteTileIsLinearGrey) {
  // An 8-pixel pitch on a 100-pixel frame; each tile's left half black, right half white.
  auto src = Image::create(100, 100).value();
  for (uint32_t y = 0; y < 100; ++y) {
    // Columns repeat every 8 pixels: 0–3 black, 4–7 white.
    for (uint32_t x = 0; x < 100; ++x) std::fill_n(&src.row_mut(y)[x * 3], 3, x % 8 < 4 ? 0 : 255);
  }
  const Image out = render("mosaic", {{"size", 8}, {"grout", 0}, {"jitter", 0}}, src);
  // Samples stop before 96 because 100 is not a multiple of 8, leaving a partial tile at columns
  // 96–99.
  for (uint32_t y = 0; y < 96; y += 7) {
    // 188 rather than the byte mean 127.5 shows the tile colour is averaged in linear light.
    for (uint32_t x = 0; x < 96; x += 5) EXPECT_EQ(pixel(out, x, y), (Px{188, 188, 188}));
  }
}

TEST(Mosaic, GroutDarkensOnlySeams) {
  const Image src = test::solid(100, 100, 180, 180, 180);
  const Image out = render("mosaic", {{"size", 8}, {"grout", 100}, {"jitter", 0}}, src);
  EXPECT_EQ(pixel(out, 4, 4), (Px{180, 180, 180}));  // tile centre
  // Pixels either side of the boundary at column 8 are 0.6 grout.
  EXPECT_EQ(pixel(out, 8, 4), pixel(out, 7, 4));
  // Both seam pixels are darkened equally and well below the tile's 180.
  EXPECT_LT(pixel(out, 8, 4)[0], 130);
}

TEST(Mosaic, RegionsMatchForEveryShape) {
  const Image src = test::textured(120, 90);
  for (const char* shape : {"square", "hex", "glass"}) {
    expect_region_matches("mosaic", {{"shape", shape}, {"size", 6}}, src, 31, 23, 50, 40);
    expect_region_matches("mosaic", {{"shape", shape}, {"size", 6}}, src, 0, 0, 20, 90);
    const Image one = test::solid(1, 1, 70, 140, 210);
    const Image out = render("mosaic", {{"shape", shape}, {"grout", 0}, {"jitter", 0}}, one);
    // Every shape must return a 1×1 picture's colour within one level.
    EXPECT_LE(test::max_diff(pixel(out, 0, 0), Px{70, 140, 210}), 1) << shape;
  }
}

// ---- anaglyph ----------------------------------------------------------------------------------

Image ramp(uint32_t w, uint32_t h) {
  // Ramp: red rises by 2 per column, green falls by 2, blue is x+y; widths up to 100 keep these
  // within a byte, so neighbouring samples differ.
  auto img = Image::create(w, h).value();
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      auto px = &img.row_mut(y)[x * 3];
      px[0] = uint8_t(x * 2), px[1] = uint8_t(255 - x * 2), px[2] = uint8_t(x + y);
    }
  }
  return img;
}

TEST(Anaglyph, FlatShiftsRedAgainstGreenAndBlue) {
  // 2 % of a 100-pixel long edge: red samples x + 1, green and blue x - 1.
  const Image src = ramp(100, 20);
  const Image out = render("anaglyph", {{"separation", 2}, {"depth", "flat"}}, src);
  for (uint32_t x : {0u, 1u, 50u, 98u, 99u}) {
    // Expected source columns clamp at the edges: column 99 reads red from 99, column 0 reads
    // green and blue from 0.
    const uint32_t r = std::min(x + 1, 99u), g = x == 0 ? 0 : x - 1;
    EXPECT_EQ(pixel(out, x, 5)[0], pixel(src, r, 5)[0]) << x;
    EXPECT_EQ(pixel(out, x, 5)[1], pixel(src, g, 5)[1]) << x;
    EXPECT_EQ(pixel(out, x, 5)[2], pixel(src, g, 5)[2]) << x;
  }
}

TEST(Anaglyph, ScreenLevelRowAndZeroSeparationKeepColour) {
  // 101 rows put row 50 exactly in the middle.
  const Image src = ramp(100, 101);
  const Image out = render("anaglyph", {{"separation", 3}}, src);
  // The middle row, at screen level, is unchanged, while the top row is shifted.
  EXPECT_TRUE(test::same_bytes(out.crop(0, 50, 100, 1).value(), src.crop(0, 50, 100, 1).value()));
  EXPECT_FALSE(test::same_bytes(out.crop(0, 0, 100, 1).value(), src.crop(0, 0, 100, 1).value()));
  EXPECT_TRUE(test::same_bytes(render("anaglyph", {{"separation", 0}}, src), src));
  auto op = test::build("anaglyph", {{"separation", 0}});
  EXPECT_EQ(op->margin_xy(100), (std::pair<uint32_t, uint32_t>{0, 0}));
  // Gray and half-colour still change colours without any shift.
  const Image one = test::solid(1, 1, 200, 100, 50);
  // The pixel's luma is 124: gray writes it to all three channels, while half writes it only to
  // red and keeps green and blue.
  EXPECT_EQ(pixel(render("anaglyph", {{"colors", "gray"}}, one), 0, 0), (Px{124, 124, 124}));
  EXPECT_EQ(pixel(render("anaglyph", {{"colors", "half"}}, one), 0, 0), (Px{124, 100, 50}));
}

TEST(Anaglyph, MarginIsHorizontalAndRegionsMatch) {
  auto op = test::build("anaglyph", ParamMap::object());
  // 0.6 % of 1000 is 6: half of it plus two.
  EXPECT_EQ(op->margin(1000), 5u);
  EXPECT_EQ(op->margin_xy(1000), (std::pair<uint32_t, uint32_t>{5, 0}));
  // Only x grows by 5: 10−5 = 5 and 20+5 = 25.
  EXPECT_EQ(op->expand_rect({10, 10, 20, 20}, 1000, 1000, 500), (RectF{5, 10, 25, 20}));
  const Image src = test::textured(200, 120);
  for (const char* colors : {"color", "dubois"}) {
    expect_region_matches("anaglyph", {{"separation", 3}, {"colors", colors}}, src, 50, 10, 90,
                          100);
    expect_region_matches("anaglyph", {{"separation", 3}, {"colors", colors}, {"depth", "flat"}},
                          src, 0, 40, 30, 20);
  }
}

}  // namespace
}  // namespace bw
