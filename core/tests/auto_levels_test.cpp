/*
 * Checks the "auto_levels" filter through the shared render, picture, pixel and same_bytes
 * helpers, which build the op from a JSON parameter map and render a whole image. The tests cover
 * two stages. Balance removes a colour cast in one of three modes, and levels stretches the tones
 * per channel or on luma; each stage can be switched off by its mode or by a strength of 0.
 * Further cases check the clip limit and the point where an analysed op keeps its tables, so that
 * region renders and map_pixels give the whole-picture result. The last case checks that output
 * does not depend on the thread count.
 */
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using namespace test;
using json = nlohmann::json;

// Both stages off, the baseline that must reproduce the input byte for byte.
const json kOff = {{"balance", "off"}, {"levels", "off"}};

// Compares every channel with green; the default tolerance of 1 absorbs rounding, so {100, 101,
// 99} still counts as grey.
bool is_grey(Px p, int tol = 1) { return max_diff(p, {p[1], p[1], p[1]}) <= tol; }

TEST(AutoLevels, IdentityWhenBothStagesAreOff) {
  // Every byte value in every channel, so every table entry is looked at.
  std::vector<Px> px;
  // Blue wraps through uint8_t, and because 7 is odd, i * 7 modulo 256 still visits all 256 values
  // once.
  for (int i = 0; i < 256; ++i) px.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
  const Image src = picture(32, 9, px);
  EXPECT_TRUE(same_bytes(render("auto_levels", kOff, src), src));
  // Levels at strength 0, or a per-channel stretch of a picture already spanning 0..255.
  EXPECT_TRUE(
      same_bytes(render("auto_levels", {{"balance", "off"}, {"levels_strength", 0}}, src), src));
  Image full = src;
  // Making the first pixel black and the second white gives every channel the full 0..255 span, so
  // a per-channel stretch with clip 0 has nothing to move.
  full.bytes_mut()[0] = full.bytes_mut()[1] = full.bytes_mut()[2] = 0;
  full.bytes_mut()[3] = full.bytes_mut()[4] = full.bytes_mut()[5] = 255;
  EXPECT_TRUE(same_bytes(
      render("auto_levels", {{"balance", "off"}, {"levels", "channels"}, {"clip", 0}}, full),
      full));
}

TEST(AutoLevels, BalanceModesNeutraliseAUniformCast) {
  // A single uniform cast, so any pixel can be sampled and must come out grey.
  const Image src = picture(8, 8, {{200, 150, 100}});
  for (const char* mode : {"neutral", "gray_world", "bright"}) {
    SCOPED_TRACE(mode);
    const Px out = pixel(render("auto_levels", {{"balance", mode}, {"levels", "off"}}, src), 3, 3);
    EXPECT_TRUE(is_grey(out)) << int(out[0]) << "," << int(out[1]) << "," << int(out[2]);
    // Strength 0 leaves the cast alone.
    EXPECT_TRUE(same_bytes(
        render("auto_levels", {{"balance", mode}, {"balance_strength", 0}, {"levels", "off"}}, src),
        src));
  }
}

// With no usable sample the gains stay at 1, so each balance mode returns the input unchanged.
TEST(AutoLevels, NoValidSampleMeansUnitGains) {
  // Every sample has a byte outside 8..250.
  const Image src = picture(
      5, 4, {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {0, 0, 0}, {255, 255, 255}, {4, 100, 100}});
  for (const char* mode : {"neutral", "gray_world", "bright"}) {
    EXPECT_TRUE(same_bytes(render("auto_levels", {{"balance", mode}, {"levels", "off"}}, src), src))
        << mode;
  }
}

// Bright mode measures only the warm highlight and so greys it, while the dark bluish pixels keep
// a cast beyond 5 levels; gray_world is dominated by the dark pixels and leaves the highlight
// coloured.
TEST(AutoLevels, BrightBalancesOnTheBrightestPercent) {
  // 90 % dark bluish pixels and 10 % warm highlights.
  std::vector<Px> px(10, Px{60, 90, 120});
  px[0] = {230, 210, 190};
  const Image src = picture(10, 10, px);
  const Image bright = render("auto_levels", {{"balance", "bright"}, {"levels", "off"}}, src);
  EXPECT_TRUE(is_grey(pixel(bright, 0, 0)));
  EXPECT_FALSE(is_grey(pixel(bright, 1, 0), 5));
  const Image world = render("auto_levels", {{"balance", "gray_world"}, {"levels", "off"}}, src);
  EXPECT_FALSE(is_grey(pixel(world, 0, 0), 5));
}

// Per channel, red 40..200, green 20..120 and blue 70..90 each map to 0..255, so pixel 0, the
// minimum of all three, becomes black and pixel 1 becomes white.
TEST(AutoLevels, ChannelStretchHitsBothEnds) {
  // Channels spanning 40..200, 20..120 and 70..90.
  const Image src = picture(3, 2, {{40, 20, 70}, {200, 120, 90}, {100, 60, 80}});
  const json params = {{"balance", "off"}, {"levels", "channels"}, {"clip", 0}};
  const Image out = render("auto_levels", params, src);
  EXPECT_EQ(pixel(out, 0, 0), (Px{0, 0, 0}));
  EXPECT_EQ(pixel(out, 1, 0), (Px{255, 255, 255}));
  // Luma mode shares one black and one white point, so the cast survives the stretch.
  const Image luma =
      render("auto_levels", {{"balance", "off"}, {"levels", "luma"}, {"clip", 0}}, src);
  // Under luma the darkest byte (green 20) maps to 0 and the brightest (red 200) to 255, while the
  // other channels keep their order within each pixel.
  EXPECT_EQ(pixel(luma, 0, 0)[1], 0);
  EXPECT_EQ(pixel(luma, 1, 0)[0], 255);
  EXPECT_GT(pixel(luma, 0, 0)[2], pixel(luma, 0, 0)[0]);
  EXPECT_LT(pixel(luma, 1, 0)[1], 255);
}

TEST(AutoLevels, FlatPictureStretchIsBounded) {
  // Black and white points one level apart: the range is held at 8 levels.
  std::vector<Px> px(20, Px{100, 100, 100});
  // Nineteen pixels at 100 and one at 101 put the black and white points one level apart, so the
  // range is widened to the 8-level minimum: 1 / 8 * 255 is about 31.9.
  px[0] = {101, 101, 101};
  const Image out = render("auto_levels", {{"balance", "off"}, {"levels", "channels"}, {"clip", 0}},
                           picture(20, 1, px));
  EXPECT_EQ(pixel(out, 1, 0), (Px{0, 0, 0}));
  // (v - black) / 8 * 255 for one level is about 32.
  EXPECT_NEAR(pixel(out, 0, 0)[0], 32, 1);
}

// Each pair must render alike, and differ from the source, because the other stage still runs.
TEST(AutoLevels, StrengthZeroSwitchesAStageOff) {
  const Image src = picture(6, 5, {{200, 150, 100}, {40, 30, 20}, {120, 110, 60}, {230, 180, 90}});
  const struct {
    json zero, off;
  } cases[] = {
      {{{"balance", "gray_world"}, {"levels_strength", 0}},
       {{"balance", "gray_world"}, {"levels", "off"}}},
      {{{"balance", "neutral"}, {"balance_strength", 0}, {"levels", "channels"}},
       {{"balance", "off"}, {"levels", "channels"}}},
  };
  for (const auto& c : cases) {
    const Image zero = render("auto_levels", c.zero, src);
    EXPECT_TRUE(same_bytes(zero, render("auto_levels", c.off, src))) << c.zero.dump();
    EXPECT_FALSE(same_bytes(zero, src)) << c.zero.dump();
  }
}

// Any clip above 2 behaves as 2, while clip 0 must differ on noise to show the limit really
// applies.
TEST(AutoLevels, ClipAboveTwoPercentActsAsTwo) {
  const Image src = noise(40, 30, 7);
  EXPECT_TRUE(same_bytes(render("auto_levels", {{"clip", 5}}, src),
                         render("auto_levels", {{"clip", 2}}, src)));
  EXPECT_FALSE(same_bytes(render("auto_levels", {{"clip", 0}}, src),
                          render("auto_levels", {{"clip", 2}}, src)));
}

TEST(AutoLevels, RegionRenderUsesTheWholePictureTables) {
  // A gradient with a cast, so the region alone would measure differently.
  auto src = Image::create(48, 32).value();
  for (uint32_t y = 0; y < 32; ++y) {
    for (uint32_t x = 0; x < 48; ++x) {
      auto r = src.row_mut(y).subspan(x * 3, 3);
      // Red runs 30..218, green 20..175 and blue 60..216, so no byte wraps and the crop sees a
      // different part of the cast than the whole does.
      r[0] = uint8_t(30 + x * 4), r[1] = uint8_t(20 + y * 5), r[2] = uint8_t(60 + (x + y) * 2);
    }
  }
  auto op = build("auto_levels", json::object());
  ASSERT_TRUE(op->needs_analysis());
  ASSERT_TRUE(op->analyze(src).has_value());
  const Image whole = render_op(*op, src, RenderContext::whole(src)).value();
  const Image crop = src.crop(10, 6, 12, 9).value();
  // Places the 12x9 crop at (10, 6) inside the 48x32 frame it came from.
  const RenderContext ctx{
      .long_edge = 48, .origin_x = 10, .origin_y = 6, .frame_width = 48, .frame_height = 32};
  EXPECT_TRUE(same_bytes(render_op(*op, crop, ctx).value(), whole.crop(10, 6, 12, 9).value()));
  // An op never analysed measures what it is given instead.
  auto fresh = build("auto_levels", json::object());
  // Without analysis the op measures only the crop, so its output must differ.
  EXPECT_FALSE(same_bytes(render_op(*fresh, crop, ctx).value(), whole.crop(10, 6, 12, 9).value()));
  // Measured at render time on the whole picture, a fresh op reaches the same tables as the
  // analysed one.
  EXPECT_TRUE(same_bytes(render_op(*fresh, src, RenderContext::whole(src)).value(), whole));
}

TEST(AutoLevels, MapPixelsCopiesUntilAnalysed) {
  const Image src = picture(4, 1, {{10, 50, 90}, {200, 100, 30}});
  auto op = build("auto_levels", json::object());
  std::vector<uint8_t> out(12);
  // Before analysis map_pixels copies the row unchanged; the buffer holds four pixels of three
  // bytes.
  op->map_pixels(src.row(0), out);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), src.row(0).begin()));
  ASSERT_TRUE(op->analyze(src).has_value());
  op->map_pixels(src.row(0), out);
  const Image whole = render_op(*op, src, RenderContext::whole(src)).value();
  EXPECT_TRUE(std::equal(out.begin(), out.end(), whole.row(0).begin()));
}

TEST(AutoLevels, SameBytesWithOneThreadOrMany) {
  // Enough samples for many chunks of the weighted sums.
  const Image src = noise(320, 240, 3);
  for (const char* mode : {"neutral", "gray_world", "bright"}) {
    SCOPED_TRACE(mode);
    const json params = {{"balance", mode}, {"levels", "channels"}};
    Image single;
    {
      // The global_control caps TBB at one thread until the block ends, and the render after that
      // uses the default parallelism for comparison.
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      single = render("auto_levels", params, src);
    }
    EXPECT_TRUE(same_bytes(render("auto_levels", params, src), single));
  }
}

}  // namespace
}  // namespace bw
