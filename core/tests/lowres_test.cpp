#include "core/lowres.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "core/gamma.hpp"
#include "core/lights.hpp"

namespace bw {
namespace {

Image filled(uint32_t w, uint32_t h, uint8_t v) {
  auto img = Image::create(w, h).value();
  std::fill(img.bytes_mut().begin(), img.bytes_mut().end(), v);
  return img;
}

TEST(LowResGrid, SquareGridTaps) {
  const auto g = LowResGrid::create(10, 10, 4);
  EXPECT_EQ(g.grid_w, 3u);
  EXPECT_EQ(g.grid_h, 3u);
  ASSERT_EQ(g.taps.size(), 10u);
  struct Case {
    size_t x;
    GridTap want;
  } cases[] = {{0, {0, 1, 0}},      {1, {0, 1, 0}},      {2, {0, 1, 0.125f}},
               {5, {0, 1, 0.875f}}, {6, {1, 2, 0.125f}}, {9, {1, 2, 0.875f}}};
  for (const auto& c : cases) {
    EXPECT_EQ(g.taps[c.x], c.want) << "x=" << c.x;
    EXPECT_EQ(g.row_tap(uint32_t(c.x)), c.want) << "y=" << c.x;
  }
}

TEST(LowResGrid, RectangularCells) {
  const auto g = LowResGrid::create_xy(10, 7, 4, 2);
  EXPECT_EQ(g.grid_w, 3u);
  EXPECT_EQ(g.grid_h, 4u);
  EXPECT_EQ(g.taps[9], (GridTap{1, 2, 0.875f}));
  EXPECT_EQ(g.row_tap(0), (GridTap{0, 1, 0.0f}));
  EXPECT_EQ(g.row_tap(2), (GridTap{0, 1, 0.75f}));
  EXPECT_EQ(g.row_tap(6), (GridTap{2, 3, 0.75f}));
}

TEST(LowResGrid, AnchoredToTheFrameLattice) {
  const auto g = LowResGrid::at_origin(100, 50, 16, 40.0f, 7.6f);
  EXPECT_EQ(g.off_x, 8u);
  EXPECT_EQ(g.off_y, 8u);
  EXPECT_EQ(g.grid_w, 7u);
  EXPECT_EQ(g.grid_h, 4u);
  EXPECT_EQ(g.taps.front(), (GridTap{0, 1, 0.03125f}));
  EXPECT_EQ(g.taps.back(), (GridTap{6, 6, 0.21875f}));

  struct Case {
    float origin;
    uint32_t off;
  } cases[] = {{-5.0f, 0}, {7.5f, 8}, {7.49f, 7}, {32.0f, 0}, {33.0f, 1}, {-0.0f, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(LowResGrid::at_origin(20, 20, 16, c.origin, c.origin).off_x, c.off) << c.origin;
  }
}

TEST(LowResGrid, RegionTapsCarryTheWholeFramesWeights) {
  // Far into a large frame, a weight computed from the region's own corner would round
  // differently from the whole render's; the region must blend the same cells by the same weight.
  struct Case {
    uint32_t cell;
    float origin;
  };
  for (const Case c : {Case{3, 5837}, Case{7, 12345}, Case{32, 29001}, Case{6, 6}}) {
    const uint32_t frame = uint32_t(c.origin) + 200;
    const LowResGrid whole = LowResGrid::at_origin(frame, 1, c.cell, 0, 0);
    const LowResGrid part = LowResGrid::at_origin(200, 1, c.cell, c.origin, 0);
    const size_t first = uint32_t(c.origin) / c.cell;  // the frame's index of part's first cell
    for (uint32_t x = c.cell; x < 200; ++x) {
      const GridTap& w = whole.taps[uint32_t(c.origin) + x];
      const GridTap& p = part.taps[x];
      EXPECT_EQ(p.i0 + first, w.i0) << c.cell << " " << x;
      EXPECT_EQ(p.i1 + first, w.i1) << c.cell << " " << x;
      EXPECT_EQ(p.t, w.t) << c.cell << " " << x;
    }
    EXPECT_EQ(part.row_tap(0), whole.row_tap(0));
  }
}

TEST(LowResGrid, SinglePixel) {
  const auto g = LowResGrid::create(1, 1, 8);
  EXPECT_EQ(g.grid_w, 1u);
  EXPECT_EQ(g.grid_h, 1u);
  EXPECT_EQ(g.taps[0], (GridTap{0, 0, 0}));
  EXPECT_EQ(g.row_tap(0), (GridTap{0, 0, 0}));
}

TEST(LowResGrid, SampleIsBilinear) {
  const auto g = LowResGrid::create(4, 4, 2);  // 2 x 2 cells, centres at 0.5 and 2.5
  const Map m = {0, 10, 20, 30};
  EXPECT_EQ(g.sample(m, 0, g.row_tap(0)), 0.0f);
  EXPECT_EQ(g.sample(m, 3, g.row_tap(0)), 10.0f);
  EXPECT_EQ(g.sample(m, 0, g.row_tap(3)), 20.0f);
  // Weights (1 - t)(1 - fy), t(1 - fy), (1 - t)fy, t fy with t = fy = 0.25.
  EXPECT_FLOAT_EQ(g.sample(m, 1, g.row_tap(1)), 0.1875f * 10 + 0.1875f * 20 + 0.0625f * 30);
}

TEST(Downsample, CellMeansCoverOnlyTheirPixels) {
  // Column x holds byte 10 * x, so each cell's mean is the mean of its own columns.
  auto img = Image::create(10, 3).value();
  for (uint32_t y = 0; y < 3; ++y) {
    for (uint32_t x = 0; x < 10; ++x) {
      for (int c = 0; c < 3; ++c) img.row_mut(y)[x * 3 + c] = uint8_t(10 * x);
    }
  }
  const auto g = LowResGrid::create(10, 3, 4);
  const Map m = downsample_luma601(g, img);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_NEAR(m[0], 15.0f / 255, 1e-6);
  EXPECT_NEAR(m[1], 55.0f / 255, 1e-6);
  EXPECT_NEAR(m[2], 85.0f / 255, 1e-6);  // the last cell has two columns

  // A lattice offset shifts the cell bounds: the first cell column holds columns 0..1 only.
  const auto off = LowResGrid::at_origin(10, 3, 4, 2.0f, 0.0f);
  const Map mo = downsample_luma601(off, img);
  ASSERT_EQ(mo.size(), 3u);
  EXPECT_NEAR(mo[0], 5.0f / 255, 1e-6);
  EXPECT_NEAR(mo[1], 35.0f / 255, 1e-6);
  EXPECT_NEAR(mo[2], 75.0f / 255, 1e-6);
}

TEST(Downsample, NamedQuantities) {
  // One 1 x 1 cell per instance shows the per-pixel quantity itself.
  auto img = Image::create(1, 1).value();
  img.bytes_mut()[0] = 255;
  img.bytes_mut()[1] = 128;
  img.bytes_mut()[2] = 0;
  const auto g = LowResGrid::create(1, 1, 4);
  const float r = srgb8_to_linear(uint8_t(255)), gr = srgb8_to_linear(uint8_t(128));
  const float y = 0.2126f * r + 0.7152f * gr;

  EXPECT_FLOAT_EQ(downsample_luma709(g, img)[0], (0.2126f * 255 + 0.7152f * 128) / 255);
  EXPECT_FLOAT_EQ(downsample_log_luminance(g, img)[0], std::log2(y + 0.000244140625f));
  auto lin = downsample_linear_rgb(g, img);
  EXPECT_EQ(lin[0][0], r);
  EXPECT_EQ(lin[1][0], gr);
  EXPECT_EQ(lin[2][0], 0.0f);
  // A clipped channel lifts the whole pixel by the gain.
  auto hal = downsample_halation_rgb(g, img, 8.0f);
  EXPECT_FLOAT_EQ(hal[1][0], gr * 8);
  std::array<float, 256> table{};
  table[128] = 0.5f;
  EXPECT_EQ(downsample_table_rgb(g, img, table)[1][0], 0.5f);
  auto stats = downsample_oklab_stats(g, img);
  const Lab lab = linear_to_oklab(r, gr, 0);
  EXPECT_EQ(stats[0][0], lab.l);
  EXPECT_EQ(stats[2][0], lab.b);
  EXPECT_EQ(stats[5][0], lab.l * lab.b);
  // Below the mist's dark knee the dark style removes the pixel.
  EXPECT_EQ(downsample_mist_rgb(g, filled(1, 1, 20), 3.0f, true)[0][0], 0.0f);
}

TEST(Downsample, UniformPictureGivesItsValueEverywhere) {
  const auto img = filled(37, 23, 90);
  const auto g = LowResGrid::at_origin(37, 23, 8, 13.0f, 5.0f);
  for (float v : downsample_luma601(g, img)) EXPECT_NEAR(v, 90.0f / 255, 1e-6);
}

TEST(GaussianBlur, Weights) {
  std::vector<float> w = blur_weights(1.0f);
  const float want[] = {0.00443f, 0.05401f, 0.24204f, 0.39905f, 0.24204f, 0.05401f, 0.00443f};
  ASSERT_EQ(w.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(w[i], want[i], 1e-5) << i;

  const auto raw = gaussian_weights(2, 2.0f);
  ASSERT_EQ(raw.size(), 5u);
  EXPECT_EQ(raw[2], 1.0f);
  EXPECT_FLOAT_EQ(raw[0], std::exp(-0.5f));
  EXPECT_EQ(blur_weights(0.01f), (std::vector<float>{0.0f, 1.0f, 0.0f}));
}

TEST(GaussianBlur, ConstantAndDegenerateMaps) {
  Map constant(12 * 5, 0.7f);
  gaussian_blur(constant, 12, 5, 2.5f);
  for (float v : constant) EXPECT_NEAR(v, 0.7f, 1e-6);

  // One column wide: the horizontal pass keeps every row's value, so only the vertical blur acts.
  Map column = {1, 2, 3, 4, 5, 6, 9, 0};
  Map vertical = column;
  gaussian_blur(column, 1, 8, 1.0f);
  gaussian_blur_v(vertical, 1, 8, 1.0f);
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(column[i], vertical[i], 1e-5) << i;
}

TEST(GaussianBlur, SpreadsAnImpulseSymmetrically) {
  Map m(9 * 9, 0.0f);
  m[4 * 9 + 4] = 1.0f;
  gaussian_blur(m, 9, 9, 1.0f);
  const auto w = blur_weights(1.0f);
  for (int d = -3; d <= 3; ++d) {
    EXPECT_NEAR(m[4 * 9 + 4 + d], w[3] * w[3 + d], 1e-7);
    EXPECT_NEAR(m[(4 + d) * 9 + 4], w[3] * w[3 + d], 1e-7);
  }
  EXPECT_NEAR(std::accumulate(m.begin(), m.end(), 0.0f), 1.0f, 1e-5);
}

}  // namespace
}  // namespace bw
