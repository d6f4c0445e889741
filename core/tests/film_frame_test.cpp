// film_frame and its edge print: window geometry, holes, print placement, portrait turn, exposed
// edges, and the stroke font's layout and coverage.

#include "core/filters/film_frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "core/tests/film1_test_util.hpp"

namespace bw::film_test {
namespace {

TEST(EdgePrint, LayoutAdvancesEveryCharacter) {
  std::vector<EdgeGlyph> glyphs;
  layout_edge_text(glyphs, "COLOR 400", 10, 50, 12);  // one unit is 2 px
  ASSERT_EQ(glyphs.size(), 8u);                       // the space draws nothing
  // The first digit sits six advances (30 units) after the first letter.
  EXPECT_FLOAT_EQ(glyphs[5].bounds[0] - glyphs[0].bounds[0], 60.0f);
  // Stroke half width 0.4 units; the box is the stroke extent plus one pixel.
  EXPECT_FLOAT_EQ(glyphs[0].half_width, 0.8f);
  EXPECT_FLOAT_EQ(glyphs[0].bounds[0], 10 - 0.8f - 1);
  EXPECT_FLOAT_EQ(glyphs[0].bounds[1], 10 + 8 + 0.8f + 1);
  EXPECT_FLOAT_EQ(glyphs[0].bounds[2], 44 - 0.8f - 1);
  EXPECT_FLOAT_EQ(glyphs[0].bounds[3], 56 + 0.8f + 1);
  EXPECT_FLOAT_EQ(edge_text_width("COLOR 400", 12), 88.0f);

  // Lower case, unknown letters, punctuation and non-ASCII draw nothing but still advance.
  glyphs.clear();
  layout_edge_text(glyphs, "a\xC3\xA9!Z-T", 0, 3, 6);
  ASSERT_EQ(glyphs.size(), 1u);
  EXPECT_FLOAT_EQ(glyphs[0].bounds[0], 25 - 0.4f - 1);  // "T" is the sixth character
  EXPECT_FLOAT_EQ(edge_text_width("a\xC3\xA9!Z-T", 6), 29.0f);
  EXPECT_FLOAT_EQ(edge_text_width("", 6), 0.0f);
  glyphs.clear();
  layout_edge_text(glyphs, "", 0, 3, 6);
  layout_edge_text(glyphs, "abc xyz", 0, 3, 6);
  EXPECT_TRUE(glyphs.empty());
}

TEST(EdgePrint, RowCandidatesAndDistance) {
  std::vector<EdgeGlyph> glyphs;
  layout_edge_text(glyphs, "1 1", 0, 30, 60);  // l = 10, strokes 8 px wide
  ASSERT_EQ(glyphs.size(), 2u);
  // The stem of "1" runs down x = 20 from y = 0 to 60; bounds reach 5 px past the strokes.
  EXPECT_EQ(glyphs_on_row(glyphs, 30, false).size(), 2u);
  EXPECT_EQ(glyphs_on_row(glyphs, 65, false).size(), 2u);  // inclusive
  EXPECT_TRUE(glyphs_on_row(glyphs, 65.01f, false).empty());
  const auto by_x = glyphs_on_row(glyphs, 110, true);
  ASSERT_EQ(by_x.size(), 1u);
  EXPECT_EQ(by_x[0], &glyphs[1]);

  const auto all = glyphs_on_row(glyphs, 30, false);
  EXPECT_FLOAT_EQ(edge_text_distance(all, 20, 30), -4.0f);
  EXPECT_FLOAT_EQ(edge_text_distance(all, 26, 30), 2.0f);
  EXPECT_EQ(edge_text_distance(all, 300, 30), std::numeric_limits<float>::max());
  EXPECT_EQ(edge_text_distance({}, 20, 30), std::numeric_limits<float>::max());

  // On a stroke's axis the coverage is full only once the stroke is a pixel wide.
  for (const auto& [height, coverage] : {std::pair{6.0f, 0.9f}, {7.5f, 1.0f}, {3.0f, 0.7f}}) {
    glyphs.clear();
    layout_edge_text(glyphs, "1", 0, 10, height);
    const float stem_x = 2 * height / 6;
    const auto row = glyphs_on_row(glyphs, 10, false);
    EXPECT_NEAR(std::clamp(0.5f - edge_text_distance(row, stem_x, 10), 0.0f, 1.0f), coverage, 1e-6)
        << height;
  }
}

// A flat picture rendered at its own size.
Image frame_render(const ParamMap& p, uint32_t w, uint32_t h, Px colour = {128, 128, 128}) {
  return render("film_frame", p, flat(w, h, colour));
}

constexpr Px kFrame35{36, 32, 30};

TEST(FilmFrame, WindowGeometryAtBorder25) {
  // B = 150 px: the window spans X 45..955 and Y 150..450 with corners of radius 9.
  const Px grey{128, 128, 128};
  const Image out = frame_render({{"border", 25}, {"text", "none"}, {"number", 0}}, 1000, 600);
  struct Probe {
    uint32_t x, y;
    Px want;
  };
  const Probe probes[] = {
      {500, 300, grey},     {44, 300, kFrame35},  {45, 300, grey},  {954, 300, grey},
      {955, 300, kFrame35}, {500, 149, kFrame35}, {500, 150, grey}, {500, 449, grey},
      {500, 450, kFrame35}, {45, 150, kFrame35},  {50, 155, grey},  {954, 449, kFrame35},
      {500, 130, kFrame35}, {500, 470, kFrame35}, {0, 0, kFrame35}, {999, 599, kFrame35},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(pixel(out, p.x, p.y), p.want) << p.x << "," << p.y;
  }
  // Inside the rounded corner's edge the picture shows through partly.
  const Px corner = pixel(out, 46, 153);
  EXPECT_NE(corner, grey);
  EXPECT_NE(corner, kFrame35);
}

TEST(FilmFrame, SprocketHoles) {
  // B = 150: holes every 129 px from X = 564.5, centred on Y = 81.75 and 518.25.
  const ParamMap base = {{"border", 25}, {"text", "none"}, {"number", 0}};
  const Image black = frame_render(base, 1000, 600);
  ParamMap white_p = base;
  white_p["holes"] = "white";
  const Image white = frame_render(white_p, 1000, 600);
  for (const auto& [x, y] :
       {std::pair<uint32_t, uint32_t>{564, 81}, {564, 518}, {435, 81}, {951, 518}, {48, 81}}) {
    EXPECT_EQ(pixel(black, x, y), (Px{0, 0, 0})) << x << "," << y;
    EXPECT_EQ(pixel(white, x, y), (Px{236, 232, 222})) << x << "," << y;
  }
  // Between two holes: the frame, darker when light shines through the holes.
  EXPECT_EQ(pixel(black, 500, 81), kFrame35);
  EXPECT_EQ(pixel(white, 500, 81), (Px{16, 14, 13}));
}

// Whether any pixel of rows [y0, y1) carries print ink (the orange print on a black picture).
bool has_print(const Image& img, uint32_t y0, uint32_t y1) {
  for (uint32_t y = y0; y < y1; ++y) {
    for (uint32_t x = 0; x < img.width(); ++x) {
      if (pixel(img, x, y)[0] > 120) return true;
    }
  }
  return false;
}

TEST(FilmFrame, PrintAppearsOnlyWhereAsked) {
  const Px black{0, 0, 0};
  struct Case {
    const char* text;
    int number;
    bool top, bottom;
  };
  const Case cases[] = {
      {"color", 12, true, true},
      {"none", 12, false, true},
      {"pan", 0, true, false},
      {"none", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.text << " " << c.number);
    const Image out =
        frame_render({{"text", c.text}, {"number", c.number}, {"border", 20}}, 500, 300, black);
    EXPECT_EQ(has_print(out, 0, 60), c.top);
    EXPECT_EQ(has_print(out, 240, 300), c.bottom);
  }
  // The number is read as a whole: 12.4 prints as 12.
  EXPECT_TRUE(same_bytes(frame_render({{"number", 12.4}}, 500, 300, black),
                         frame_render({{"number", 12}}, 500, 300, black)));
  EXPECT_FALSE(same_bytes(frame_render({{"number", 13}}, 500, 300, black),
                          frame_render({{"number", 12}}, 500, 300, black)));
}

TEST(FilmFrame, PortraitIsTheLandscapeLayoutTurned) {
  // The strip runs down the picture with its top edge along the right side.
  for (const char* style : {"film35", "medium", "slide"}) {
    SCOPED_TRACE(style);
    const ParamMap p = {{"style", style}, {"number", 37}};
    const Image land = frame_render(p, 320, 200);
    const Image port = frame_render(p, 200, 320);
    for (uint32_t y = 0; y < 320; ++y) {
      for (uint32_t x = 0; x < 200; ++x) {
        ASSERT_EQ(pixel(port, x, y), pixel(land, y, 199 - x)) << x << "," << y;
      }
    }
  }
}

TEST(FilmFrame, SquareFrameIsLandscape) {
  // B = 28: the first hole right of centre is at X = 112.04, Y = 15.26.
  const Image out = frame_render({{"holes", "white"}}, 200, 200, {0, 0, 0});
  EXPECT_EQ(pixel(out, 112, 15), (Px{236, 232, 222}));
  EXPECT_NE(pixel(out, 184, 112), (Px{236, 232, 222}));
}

TEST(FilmFrame, ExposedEdgesShowThePictureUnderHolesAndPrint) {
  const Px grey{128, 128, 128};
  const Image out =
      frame_render({{"exposed", true}, {"border", 25}, {"number", 0}, {"text", "none"}}, 1000, 600);
  EXPECT_EQ(pixel(out, 500, 130), grey);  // sprocket band between holes and window
  EXPECT_EQ(pixel(out, 500, 20), grey);
  EXPECT_EQ(pixel(out, 500, 590), grey);
  EXPECT_EQ(pixel(out, 564, 81), (Px{0, 0, 0}));  // holes painted on top
  EXPECT_EQ(pixel(out, 20, 300), kFrame35);       // only the short ends show the frame
  EXPECT_EQ(pixel(out, 980, 20), kFrame35);

  const Image printed = frame_render({{"exposed", true}, {"border", 25}}, 1000, 600, {0, 0, 0});
  EXPECT_TRUE(has_print(printed, 0, 60));
}

TEST(FilmFrame, ExposedAndHolesOnlyConcernThe35mmStrip) {
  const Image src = noise(160, 100, 4);
  for (const char* style : {"medium", "slide"}) {
    SCOPED_TRACE(style);
    const Image plain = render("film_frame", {{"style", style}}, src);
    EXPECT_TRUE(same_bytes(
        render("film_frame", {{"style", style}, {"exposed", true}, {"holes", "white"}}, src),
        plain));
    EXPECT_FALSE(same_bytes(plain, src));
  }
}

TEST(FilmFrame, SlideShadowAndMount) {
  // B = 0.14 * 600 = 84: the window spans X 84..916 and Y 84..516; the shadow is 6.72 px wide.
  const Px grey{128, 128, 128};
  const Image out = frame_render({{"style", "slide"}, {"text", "none"}, {"number", 0}}, 1000, 600);
  EXPECT_EQ(pixel(out, 500, 300), grey);
  EXPECT_EQ(pixel(out, 500, 40), (Px{228, 226, 220}));
  const Px edge = pixel(out, 500, 85), deeper = pixel(out, 500, 95);
  EXPECT_LT(edge[0], deeper[0]);
  EXPECT_LT(deeper[0], grey[0]);
  // Past six shadow widths the picture is copied untouched.
  EXPECT_EQ(pixel(out, 500, 84 + 41), grey);
}

}  // namespace
}  // namespace bw::film_test
