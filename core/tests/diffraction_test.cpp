// Diffraction spikes: margins, ray directions, the rainbow and the rotation's wrap.

#include <gtest/gtest.h>

#include <cmath>

#include "core/gamma.hpp"
#include "core/lights.hpp"
#include "core/lowres.hpp"
#include "core/numeric.hpp"
#include "core/tests/filter_test_util.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

using test::build;
using test::max_diff;
using test::pixel;
using test::render_region;
using test::render_whole;
using test::same_bytes;
using test::solid;
using test::spot_picture;

Image render(const ParamMap& p, const Image& src) {
  auto op = build("diffraction", p);
  EXPECT_TRUE(op->needs_analysis());
  EXPECT_TRUE(op->analyze(src).has_value());
  return render_whole(*op, src);
}

// The tail beyond the cells a region finds whole: their box of the light size, the blur and the
// two bilinear reads (3 cells), read from whole cells: (reach + 1) cells and half a cell.
TEST(Diffraction, Margins) {
  struct Case {
    ParamMap params;
    float long_edge;
    uint32_t margin;
    bool dark = false;  // analysed on a black picture, whose median asks for the whole headroom
  } cases[] = {
      // Cell max(1, ceil(4000 / 2048)) = 2, a box of 40 cells, a blur of 6; tail 4 e-foldings,
      // 4 * 1.075 * 320 = 1376.
      {ParamMap::object(), 4000, (40 + 6 + 3 + 1) * 2 + 1376},
      // Cell a quarter of 0.5 % of 4000: a box of 16 cells, a blur of 12; red tail 4 * 1.25 * 2000.
      {{{"thickness", 0.5}, {"dispersion", 100}, {"length", 50}}, 4000, 32 * 5 + 1 + 10000},
      {{{"dispersion", 0}, {"length", 10}}, 1000, 20 + 3 + 3 + 400},  // 1-pixel cells
      // Boosted lights need 1 e-folding more for each factor e: 4 + 6 ln 2 (auto headroom on a
      // black picture) or 4 + 2 ln 2 (a headroom of 2 stops), of 344 pixels.
      {ParamMap::object(), 4000, 100 + 2807, true},
      {{{"auto_headroom", false}, {"headroom", 2}}, 4000, 100 + 1853},
      {{{"strength", 0}}, 4000, 0},
  };
  const Image bright = solid(8, 8, 255, 255, 255);  // a median that asks for no boost
  const Image black = solid(8, 8, 0, 0, 0);
  for (const auto& c : cases) {
    auto op = build("diffraction", c.params);
    ASSERT_TRUE(op->analyze(c.dark ? black : bright));
    EXPECT_EQ(op->margin(c.long_edge), c.margin) << c.params;
    EXPECT_EQ(op->margin_xy(c.long_edge), std::make_pair(c.margin, c.margin)) << c.params;
    EXPECT_EQ(op->expand_rect({10, 20, 30, 40}, c.long_edge, c.long_edge, c.long_edge),
              (RectF{10.0 - c.margin, 20.0 - c.margin, 30.0 + c.margin, 40.0 + c.margin}));
  }
}

// 4 rays run along the axes with rotation 0; 8 rays add the diagonals.
TEST(Diffraction, RayDirections) {
  const Image src = spot_picture(121, 121, 60, 60, 20);
  const auto lit = [&](const Image& out, uint32_t x, uint32_t y) {
    return pixel(out, x, y) != pixel(src, x, y);
  };
  const Image four = render({{"count", "4"}, {"rotation", 0}}, src);
  for (auto [x, y] : {std::pair{90u, 60u}, {30u, 60u}, {60u, 90u}, {60u, 30u}}) {
    EXPECT_TRUE(lit(four, x, y)) << x << "," << y;
  }
  EXPECT_FALSE(lit(four, 81, 81));
  EXPECT_FALSE(lit(four, 39, 81));
  const Image eight = render({{"count", "8"}, {"rotation", 0}}, src);
  EXPECT_TRUE(lit(eight, 81, 81));
  EXPECT_TRUE(lit(eight, 39, 81));
  EXPECT_TRUE(lit(eight, 90, 60));
  // Six rays at 0, 60 and 120 degrees: none along the vertical axis.
  const Image six = render({{"rotation", 0}}, src);
  EXPECT_TRUE(lit(six, 90, 60));
  EXPECT_FALSE(lit(six, 60, 95));
  // An unknown count falls back to six; rotation wraps at 180.
  EXPECT_TRUE(same_bytes(render({{"count", "5"}, {"rotation", 180}}, src), six));
}

TEST(Diffraction, Rainbow) {
  const Image src = spot_picture(121, 121, 60, 60, 60);
  const Image white = render({{"dispersion", 0}, {"count", "4"}, {"rotation", 0}}, src);
  for (uint32_t x = 0; x < 121; ++x) {
    const auto p = pixel(white, x, 60);
    EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << x;
  }
  EXPECT_GT(pixel(white, 85, 60)[0], 60);
  // Toward the tips red reaches farther than blue.
  const Image rainbow = render({{"dispersion", 100}, {"count", "4"}, {"rotation", 0}}, src);
  const auto tip = pixel(rainbow, 72, 60);
  EXPECT_GT(tip[0], tip[2]);
}

// A region render builds its map from the grown region on the frame's cells and turns it about
// the frame's centre: the same bytes as the whole render while the light lies within its margin.
TEST(Diffraction, RegionRender) {
  Image src = solid(160, 100, 30, 40, 50);
  for (uint32_t y = 49; y <= 51; ++y) {
    for (uint32_t x = 79; x <= 81; ++x) std::fill_n(src.row_mut(y).begin() + x * 3, 3, 255);
  }
  auto op = build("diffraction", {{"strength", 80}});
  ASSERT_TRUE(op->analyze(src).has_value());
  const Image whole = render_whole(*op, src);
  for (const auto& [x, y] : {std::pair(90u, 40u), std::pair(101u, 7u), std::pair(12u, 27u)}) {
    const Image region = render_region(*op, src, x, y, 40, 20);
    EXPECT_FALSE(same_bytes(region, src.crop(x, y, 40, 20).value())) << x << "," << y;
    EXPECT_TRUE(same_bytes(region, whole.crop(x, y, 40, 20).value()))
        << x << "," << y << " off by " << max_diff(region, whole.crop(x, y, 40, 20).value());
  }
}

// Bilinear read with zero outside a w x h map.
float sample_plain(const Map& m, size_t w, size_t h, float x, float y) {
  const float x0 = std::floor(x), y0 = std::floor(y);
  const float fx = x - x0, fy = y - y0;
  const auto at = [&](float cx, float cy) {
    const int64_t ix = int64_t(sat_i32(cx)), iy = int64_t(sat_i32(cy));
    if (ix < 0 || iy < 0 || ix >= int64_t(w) || iy >= int64_t(h)) return 0.0f;
    return m[size_t(iy) * w + size_t(ix)];
  };
  const float p00 = at(x0, y0), p10 = at(x0 + 1, y0), p01 = at(x0, y0 + 1),
              p11 = at(x0 + 1, y0 + 1);
  const float top = p00 + (p10 - p00) * fx;
  const float bottom = p01 + (p11 - p01) * fx;
  return top + (bottom - top) * fy;
}

// The rays drawn the plain way: the whole map turned per direction, a copy of it smeared per
// channel and turned back. Whole-picture renders of a picture of at most 2048 pixels a side whose
// thickness keeps the cell at one pixel.
Image plain_render(const ParamMap& p, const Image& src) {
  ParamReader read(test::filter("diffraction").schema(), p);
  const auto pct = [&](std::string_view id) { return percent_f32(read.number(id)); };
  LightSourceSettings sources = LightSourceSettings::from_params(read);
  sources.median = median_luminance(src);
  const uint32_t count = uint32_t(std::stoul(std::string(read.choice("count"))));
  const float rotation = hue_radians(read.number("rotation"));
  const float length = pct("length"), thickness = pct("thickness"), strength = pct("strength"),
              dispersion = pct("dispersion");
  const float s = float(std::max(src.width(), src.height()));
  EXPECT_EQ(grid_cell(thickness * s * 0.25f), 1u);
  const LowResGrid grid = LowResGrid::create(src.width(), src.height(), 1);
  const size_t gw = grid.grid_w, gh = grid.grid_h;
  Map map = light_map(sources, src, grid, s);
  gaussian_blur_h(map, gw, thickness * s);
  gaussian_blur_v(map, gw, gh, thickness * s);
  const uint32_t dirs = std::max(count / 2, 1u);
  const float share = strength / float(dirs);
  const float tails[3] = {std::max((1.0f + dispersion * 0.25f) * (s * length), 0.5f),
                          std::max(s * length, 0.5f),
                          std::max((1.0f - dispersion * 0.25f) * (s * length), 0.5f)};
  std::array<Map, 3> rays;
  for (Map& m : rays) m.assign(gw * gh, 0.0f);
  for (uint32_t j = 0; j < dirs; ++j) {
    const float theta = float(j) * 3.1415927f / float(dirs) + rotation;
    const float c = std::cos(theta), sn = std::sin(theta);
    const size_t wr = size_t(std::ceil(std::fabs(c) * float(gw) + std::fabs(sn) * float(gh))) + 2;
    const size_t hr = size_t(std::ceil(std::fabs(sn) * float(gw) + std::fabs(c) * float(gh))) + 2;
    Map rot(wr * hr);
    for (size_t row = 0; row < hr; ++row) {
      for (size_t col = 0; col < wr; ++col) {
        const float dx = float(col) + 0.5f - float(wr) / 2.0f;
        const float dy = float(row) + 0.5f - float(hr) / 2.0f;
        rot[row * wr + col] = sample_plain(map, gw, gh, c * dx - sn * dy + float(gw) / 2.0f - 0.5f,
                                           sn * dx + c * dy + float(gh) / 2.0f - 0.5f);
      }
    }
    for (size_t ch = 0; ch < 3; ++ch) {
      Map ray = rot;
      for (size_t row = 0; row < hr; ++row) {
        const std::span<float> line(ray.data() + row * wr, wr);
        std::vector<float> core(line.begin(), line.end());
        exp_smear(core, std::exp(-1.0f / (tails[ch] * 0.15f)));
        exp_smear(line, std::exp(-1.0f / tails[ch]));
        for (size_t x = 0; x < wr; ++x) line[x] = line[x] * 0.39999998f + core[x] * 0.6f;
      }
      for (size_t row = 0; row < gh; ++row) {
        for (size_t col = 0; col < gw; ++col) {
          const float dx = float(col) + 0.5f - float(gw) / 2.0f;
          const float dy = float(row) + 0.5f - float(gh) / 2.0f;
          rays[ch][row * gw + col] +=
              share * sample_plain(ray, wr, hr, dy * sn + dx * c + float(wr) / 2.0f - 0.5f,
                                   dy * c - dx * sn + float(hr) / 2.0f - 0.5f);
        }
      }
    }
  }
  Image out = Image::create(src.width(), src.height()).value();
  const auto& lin = srgb_to_linear_table();
  for (uint32_t y = 0; y < src.height(); ++y) {
    const GridTap row = grid.row_tap(y);
    const uint8_t* in = src.row(y).data();
    uint8_t* o = out.row_mut(y).data();
    for (uint32_t x = 0; x < src.width(); ++x) {
      float v[3];
      for (size_t ch = 0; ch < 3; ++ch) v[ch] = grid.sample(rays[ch], x, row);
      for (size_t ch = 0; ch < 3; ++ch) {
        o[x * 3 + ch] = !(v[0] > 0.0f) && !(v[1] > 0.0f) && !(v[2] > 0.0f)
                            ? in[x * 3 + ch]
                            : linear_to_srgb8(lin[in[x * 3 + ch]] + std::max(v[ch], 0.0f));
      }
    }
  }
  return out;
}

// The filter turns, smears and turns back a strip of the turned map at a time; the bytes must be
// those of turning the whole map, for every angle (lights near every border and in the middle,
// and turned maps of many strips).
TEST(Diffraction, SameBytesAsTheWholeTurnedMap) {
  Image src = test::textured(150, 97);
  const std::pair<uint32_t, uint32_t> lights[] = {{1, 1}, {148, 2}, {75, 48}, {3, 95}, {140, 90}};
  for (const auto& [lx, ly] : lights) {
    for (uint32_t y = ly - 1; y <= ly + 1; ++y) {
      for (uint32_t x = lx - 1; x <= lx + 1; ++x)
        std::fill_n(src.row_mut(y).begin() + x * 3, 3, 255);
    }
  }
  const char* cases[] = {
      R"({"rotation": 0, "count": "4"})",
      R"({"rotation": 15})",
      R"({"rotation": 45, "count": "8", "dispersion": 100})",
      R"({"rotation": 90, "count": "4", "length": 50})",
      R"({"rotation": 137, "length": 1, "dispersion": 0})",
      R"({"rotation": 179, "count": "8", "length": 30})",
  };
  for (const char* c : cases) {
    ParamMap p = ParamMap::parse(c);
    p["threshold"] = 40;
    p["strength"] = 100;
    const Image got = render(p, src);
    EXPECT_FALSE(same_bytes(got, src)) << c;
    EXPECT_TRUE(same_bytes(got, plain_render(p, src))) << c;
  }
}

}  // namespace
}  // namespace bw
