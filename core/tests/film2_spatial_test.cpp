// The spatial film filters: pro_mist's halo and margins, sabattier's Mackie lines and margins, and
// for all six filters of the group, regions against whole renders, no-op parameters and tiny
// pictures.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/tests/film1_test_util.hpp"

namespace bw::film_test {
namespace {

// A black picture with a white square in the middle.
Image spot(uint32_t w, uint32_t h, uint32_t side) {
  Image img = flat(w, h, {0, 0, 0});
  for (uint32_t y = (h - side) / 2; y < (h + side) / 2; ++y) {
    auto row = img.row_mut(y);
    std::fill(row.begin() + (w - side) / 2 * 3, row.begin() + (w + side) / 2 * 3, uint8_t(255));
  }
  return img;
}

TEST(ProMist, Margins) {
  struct Case {
    ParamMap params;
    float long_edge;
    uint32_t margin;
  };
  const Case cases[] = {
      {{}, 1000, 61},  // R = 20, cell 1
      // R = 80, cell 6: the wide blur's 40 cells, the cell blended with and half a cell more
      {{}, 4000, 41 * 6 + 2},
      {{{"radius", 6}}, 30000, 170 * 32 + 15},  // cell capped at 32
      {{{"density", 0}, {"radius", 6}}, 30000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto op = build("pro_mist", c.params);
    EXPECT_EQ(op->margin(c.long_edge), c.margin);
    const auto [mx, my] = op->margin_xy(c.long_edge);
    EXPECT_EQ(mx, c.margin);
    EXPECT_EQ(my, c.margin);
    const RectF r{10, 20, 30, 40};
    const double m = c.margin;
    EXPECT_EQ(op->expand_rect(r, c.long_edge, c.long_edge, c.long_edge / 2),
              (RectF{10 - m, 20 - m, 30 + m, 40 + m}));
  }
}

TEST(ProMist, HaloAroundLights) {
  const Image src = spot(100, 100, 10);
  const Image black = render("pro_mist", {{"density", 100}}, src);
  // Pure black and pure white pixels behave alike in both styles.
  EXPECT_TRUE(same_bytes(render("pro_mist", {{"density", 100}, {"style", "white"}}, src), black));
  // R = 2 px: black pixels next to the spot glow, those beyond the halo stay black.
  EXPECT_GT(pixel(black, 44, 50)[0], 0);
  EXPECT_EQ(pixel(black, 5, 50), (Px{0, 0, 0}));
  // More headroom, a stronger halo.
  const Image strong = render("pro_mist", {{"density", 100}, {"headroom", 4}}, src);
  const Image weak = render("pro_mist", {{"density", 100}, {"headroom", 0}}, src);
  EXPECT_GT(pixel(strong, 42, 50)[0], pixel(weak, 42, 50)[0]);
}

TEST(ProMist, StylesOnDarkAndMidTones) {
  // Flat pictures: the mist equals the pixel's own weighted light.
  for (const uint8_t v : {30, 60}) {  // linear luminance at most 0.15
    SCOPED_TRACE(int(v));
    const Image src = flat(40, 30, {v, v, v});
    // Black style: dark pixels neither feed the mist nor give up light.
    EXPECT_TRUE(same_bytes(render("pro_mist", {{"density", 100}}, src), src));
    // White style: every pixel blends toward a mist of its own colour.
    const Image white = render("pro_mist", {{"density", 100}, {"style", "white"}}, src);
    EXPECT_LE(max_diff(pixel(white, 20, 15), {v, v, v}), 1);
  }
  // A dark pixel among white ones (whose weight is the same in both styles) keeps its own light
  // under the black style and gives 60 % of it up under the white style.
  Image src = flat(60, 60, {255, 255, 255});
  src.row_mut(30)[30 * 3] = src.row_mut(30)[30 * 3 + 1] = src.row_mut(30)[30 * 3 + 2] = 40;
  const ParamMap p = {{"density", 100}, {"headroom", 0}};
  ParamMap white_p = p;
  white_p["style"] = "white";
  const Px black = pixel(render("pro_mist", p, src), 30, 30);
  const Px white = pixel(render("pro_mist", white_p, src), 30, 30);
  EXPECT_GT(white[0], 150);  // mostly mist
  EXPECT_GT(black[0], white[0]);
}

TEST(Sabattier, Margins) {
  auto op = build("sabattier", {});
  EXPECT_EQ(op->margin(4000), 55u);  // w = 6 px, cell 1
  // w = 30 px, cell 7: the wide blur's 39 cells, the cell blended with and half a cell more.
  EXPECT_EQ(op->margin(20000), 40u * 7 + 2);
  EXPECT_EQ(op->margin(200), 4u);  // no lines at this size, yet a margin
  EXPECT_EQ(op->expand_rect({5, 5, 6, 6}, 4000, 4000, 3000), (RectF{-50, -50, 61, 61}));
  auto none = build("sabattier", {{"lines", 0}});
  EXPECT_EQ(none->margin(20000), 0u);
  EXPECT_EQ(none->expand_rect({5, 5, 6, 6}, 20000, 20000, 3000), (RectF{5, 5, 6, 6}));
}

// Left half dark grey, right half black.
Image step_edge(uint32_t w, uint32_t h) {
  Image img = flat(w, h, {0, 0, 0});
  for (uint32_t y = 0; y < h; ++y) std::fill_n(img.row_mut(y).begin(), w / 2 * 3, uint8_t(80));
  return img;
}

TEST(Sabattier, MackieLinesFollowToneBorders) {
  // A long edge of 800 px gives lines 1.2 px wide.
  const Image src = step_edge(800, 40);
  const Image lines = render("sabattier", {{"lines", 100}}, src);
  const Image plain = render("sabattier", {{"lines", 0}}, src);
  EXPECT_GT(pixel(lines, 400, 20)[0], pixel(plain, 400, 20)[0] + 20);
  EXPECT_GT(pixel(lines, 399, 20)[0], pixel(plain, 399, 20)[0] + 20);
  EXPECT_EQ(pixel(lines, 100, 20), pixel(plain, 100, 20));
  EXPECT_EQ(pixel(lines, 700, 20), pixel(plain, 700, 20));
  // Below a long edge of about 334 px the lines vanish.
  const Image small = step_edge(300, 20);
  EXPECT_TRUE(same_bytes(render("sabattier", {{"lines", 100}}, small),
                         render("sabattier", {{"lines", 0}}, small)));
}

// Renders the region (x, y, w, h) of `src` as the engine does: the crop grown by the op's
// expand_rect and limited to the picture, rendered with the frame's context, then cut back.
Image render_region(const FilterOp& op, const Image& src, uint32_t x, uint32_t y, uint32_t w,
                    uint32_t h) {
  const float fw = float(src.width()), fh = float(src.height());
  const RectF grown = op.expand_rect({double(x), double(y), double(x + w), double(y + h)},
                                     std::max(fw, fh), fw, fh);
  const auto x0 = uint32_t(std::max(grown.x0, 0.0));
  const auto y0 = uint32_t(std::max(grown.y0, 0.0));
  const auto x1 = uint32_t(std::min(grown.x1, double(src.width())));
  const auto y1 = uint32_t(std::min(grown.y1, double(src.height())));
  const Image part = src.crop(x0, y0, x1 - x0, y1 - y0).value();
  const Image out = render_in(op, part, {fw, fh, float(x0), float(y0)});
  return out.crop(x - x0, y - y0, w, h).value();
}

TEST(Film2Render, RegionMatchesWholeRender) {
  struct Case {
    const char* id;
    ParamMap params;
    uint32_t w, h;
  };
  const Case cases[] = {
      {"film_frame", {}, 180, 120},
      {"film_frame", {{"style", "slide"}, {"border", 25}}, 120, 180},
      {"film_frame", {{"style", "medium"}, {"number", 7}}, 180, 120},
      {"film_frame", {{"exposed", true}, {"holes", "white"}}, 120, 180},
      {"pro_mist", {{"density", 100}, {"style", "white"}}, 180, 120},
      {"pro_mist", {{"radius", 6}, {"headroom", 4}}, 150, 100},
      {"pro_mist", {{"radius", 6}, {"density", 100}}, 480, 320},  // cells of 2 px
      {"bleach_bypass", {}, 60, 40},
      {"cross_process", {{"process", "negative_e6"}}, 60, 40},
      {"aerochrome", {}, 60, 40},
      {"sabattier", {{"mode", "channels"}}, 180, 120},  // no lines at this size
      {"sabattier", {{"lines", 100}}, 5600, 60},        // line cells of 2 px
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.params.dump());
    const Image src = noise(c.w, c.h, 11);
    auto op = build(c.id, c.params);
    const Image whole = render_op(*op, src, RenderContext::whole(src)).value();
    ASSERT_FALSE(same_bytes(whole, src));
    for (const auto& [x, y, w, h] : {std::array<uint32_t, 4>{13, 7, 40, 30},
                                     {0, 0, c.w, 9},
                                     {c.w - 1, 0, 1, c.h},
                                     {c.w / 2, c.h - 20, c.w / 2, 20}}) {
      SCOPED_TRACE(::testing::Message() << "region " << x << "," << y << " " << w << "x" << h);
      EXPECT_TRUE(same_bytes(render_region(*op, src, x, y, w, h), whole.crop(x, y, w, h).value()));
    }
  }
}

TEST(Film2Render, NoOpParametersCopy) {
  const Image src = noise(37, 23, 3);
  const std::pair<const char*, ParamMap> cases[] = {
      {"pro_mist", {{"density", 0}, {"radius", 6}}},
      {"cross_process", {{"strength", 0}}},
      {"aerochrome", {{"strength", 0}, {"mono", true}}},
      {"sabattier", {{"reversal", 0}, {"lines", 0}, {"mode", "channels"}}},
  };
  for (const auto& [id, params] : cases) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(same_bytes(render_in(id, params, src, {4000, 3000, 100, 100}), src));
  }
}

TEST(Film2Render, TinyPictures) {
  const char* ids[] = {"film_frame",    "pro_mist",  "bleach_bypass",
                       "cross_process", "sabattier", "aerochrome"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {1, 9}, {9, 1}}) {
      const Image src = flat(w, h, {120, 60, 30});
      const Image out = render(id, {{"density", 100}}, src);
      EXPECT_EQ(out.width(), w);
      EXPECT_EQ(out.height(), h);
    }
    // A one-pixel region of a large frame, where the spatial filters build their maps.
    const Image one = flat(1, 1, {250, 250, 250});
    EXPECT_EQ(render_in(id, {{"lines", 100}}, one, {4000, 3000, 2000, 1500}).width(), 1u);
  }
  // A 1 x 1 picture is its own mist: white style at full density leaves it.
  EXPECT_LE(max_diff(apply("pro_mist", {{"density", 100}, {"style", "white"}}, {90, 140, 200}),
                     {90, 140, 200}),
            1);
}

}  // namespace
}  // namespace bw::film_test
