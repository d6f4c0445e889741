#include "core/filters/jpeg_dehancer.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <cmath>

#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using json = nlohmann::json;
using test::filled;
using test::render;
using test::same_bytes;

std::unique_ptr<FilterOp> make_op(const json& params) {
  return test::build("jpeg_dehancer", params);
}

json params(double quality, double generations, bool shift) {
  return {{"quality", quality}, {"generations", generations}, {"shift", shift}};
}

// Smooth gradients with hashed noise on top: enough detail that generations keep changing.
Image textured(uint32_t w, uint32_t h, uint32_t seed = 1) {
  Image img = Image::create(w, h).value();
  for (uint32_t y = 0; y < h; ++y) {
    auto row = img.row_mut(y);
    for (uint32_t x = 0; x < w; ++x) {
      for (uint32_t c = 0; c < 3; ++c) {
        const uint32_t n = lowbias32(seed * 7919u + (y * w + x) * 3 + c) & 63u;
        row[x * 3 + c] = uint8_t((x * 5 + y * 3 + c * 60 + n) & 255u);
      }
    }
  }
  return img;
}

// Picker positions 8 and 11. Filters before them may not have joined the registry yet, so only a
// complete registry pins the exact indices.
TEST(JpegDehancer, RegistryPositions) {
  const auto reg = filter_registry();
  const auto index = [&](const char* id) {
    return std::find(reg.begin(), reg.end(), find_filter(id)) - reg.begin();
  };
  const auto jpeg = index("jpeg_dehancer"), star = index("star_reduction");
  ASSERT_LT(size_t(jpeg), reg.size());
  ASSERT_LT(size_t(star), reg.size());
  EXPECT_LE(jpeg, 8);
  EXPECT_LT(jpeg, star);
  EXPECT_LE(star - jpeg, 3);
  if (reg.size() == 43) {
    EXPECT_EQ(jpeg, 8);
    EXPECT_EQ(star, 11);
  }
}

TEST(JpegDehancer, QuantizerTables) {
  const std::array<float, 8> q10_luma_row0 = {80, 55, 50, 80, 120, 200, 255, 255};
  const JpegQuantizers q10 = jpeg_quantizers(10);
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(q10.luma[i], q10_luma_row0[i]) << i;
  EXPECT_EQ(q10.chroma[0], 85);    // 17 * 5
  EXPECT_EQ(q10.chroma[63], 255);  // 99 * 5, clamped

  const JpegQuantizers q50 = jpeg_quantizers(50);  // the tables as printed
  EXPECT_EQ(q50.luma[0], 16);
  EXPECT_EQ(q50.luma[63], 99);
  EXPECT_EQ(q50.luma[8 * 4 + 5], 109);
  EXPECT_EQ(q50.chroma[8 * 2 + 2], 56);

  struct Flat {
    double quality;
    float value;
  };
  for (const Flat& c : {Flat{1, 255}, Flat{100, 1}, Flat{0.4, 255}, Flat{250, 1}}) {
    const JpegQuantizers q = jpeg_quantizers(c.quality);
    for (size_t i = 0; i < 64; ++i) {
      ASSERT_EQ(q.luma[i], c.value) << c.quality << " " << i;
      ASSERT_EQ(q.chroma[i], c.value) << c.quality << " " << i;
    }
  }
  // Rounded before scaling: 74.5 is quality 75 (scale 50).
  EXPECT_EQ(jpeg_quantizers(74.5).luma[0], 8);
}

TEST(JpegDehancer, Margins) {
  struct Case {
    double generations;
    bool shift;
    uint32_t margin;
  };
  for (const Case& c :
       {Case{1, false, 16}, Case{1000, false, 16}, Case{1, true, 16}, Case{2, true, 24},
        Case{3, true, 32}, Case{9, true, 80}, Case{10, true, 88}, Case{1000, true, 8008}}) {
    const auto op = make_op(params(10, c.generations, c.shift));
    EXPECT_EQ(op->margin(1000), c.margin) << c.generations << " " << c.shift;
    EXPECT_EQ(op->margin(6000), c.margin);
    const RectF grown = op->expand_rect({100, 50, 200, 150}, 1000, 1000, 800);
    EXPECT_EQ(grown,
              (RectF{100.0 - c.margin, 50.0 - c.margin, 200.0 + c.margin, 150.0 + c.margin}));
  }
}

TEST(JpegDehancer, UniformGreyMovesToTheNearestDcLevel) {
  struct Case {
    uint8_t in, out;
  };
  // Sizes with partial MCUs on both sides, and a single pixel.
  const std::pair<uint32_t, uint32_t> sizes[] = {{40, 21}, {1, 1}, {5, 3}};
  for (const Case& c : {Case{100, 98}, Case{200, 198}, Case{128, 128}}) {
    for (const auto& [w, h] : sizes) {
      for (const json& p : {params(10, 1, false), params(10, 50, false), params(10, 1, true),
                            params(10, 50, true)}) {
        const Image out = render(*make_op(p), filled(w, h, c.in));
        ASSERT_TRUE(same_bytes(out, filled(w, h, c.out)))
            << int(c.in) << " " << w << "x" << h << " " << p.dump();
      }
    }
  }
}

TEST(JpegDehancer, OneGenerationIsTheSameWithAndWithoutShift) {
  const Image src = textured(37, 29);
  const Image a = render(*make_op(params(10, 1, false)), src);
  const Image b = render(*make_op(params(10, 1, true)), src);
  EXPECT_TRUE(same_bytes(a, b));
  EXPECT_FALSE(same_bytes(a, src));
}

// N generations on a fixed grid equal N single-generation renders in a row: the early stops at
// fixed points and two-state cycles must not change the result, whatever the parity.
TEST(JpegDehancer, EarlyStopsMatchRepeatedGenerations) {
  const Image src = textured(45, 34, 3);
  for (double quality : {10.0, 60.0}) {
    const auto one = make_op(params(quality, 1, false));
    Image chained = render(*one, src);
    for (uint32_t n = 2; n <= 12; ++n) {
      chained = render(*one, chained);
      const Image direct = render(*make_op(params(quality, n, false)), src);
      ASSERT_TRUE(same_bytes(direct, chained))
          << "quality " << quality << ", " << n << " generations";
    }
  }
}

// With shift on, generation g is a single generation whose grid moves 8 pixels on odd g, which a
// render with its origin 8 pixels further on reproduces.
// Part of the picture is flat and settles at once while the rest keeps changing, so later
// generations reuse what settled. Once a generation leaves the picture as it was, the moving grid
// stops there and single generations are no longer a reference.
TEST(JpegDehancer, ShiftedGenerationsAlternateTheGrid) {
  Image src = textured(72, 57, 5);
  for (uint32_t y = 0; y < 30; ++y) std::fill_n(src.row_mut(y).begin(), 40 * 3, uint8_t(90));
  for (double quality : {10.0, 90.0}) {
    const auto one = make_op(params(quality, 1, false));
    Image chained = src;
    for (uint32_t n = 1; n <= 30; ++n) {
      RenderContext ctx = RenderContext::whole(src);
      if (n % 2 == 0) ctx.origin_x = ctx.origin_y = 8;
      Image next = render(*one, chained, ctx);
      const bool settled = same_bytes(next, chained);
      chained = std::move(next);
      if (n <= 3 || n % 4 == 0 || settled) {
        const Image direct = render(*make_op(params(quality, n, true)), src);
        ASSERT_TRUE(same_bytes(direct, chained))
            << "quality " << quality << ", " << n << " generations";
      }
      if (settled) break;
    }
  }
}

// A region grown by the margin, rendered with its corner as origin, matches the whole render.
TEST(JpegDehancer, RegionMatchesWholeRender) {
  const Image src = textured(320, 240, 7);
  const RenderContext whole_ctx = RenderContext::whole(src);
  for (const json& p : {params(10, 1, false), params(25, 7, false), params(10, 1, true),
                        params(10, 4, true), params(30, 9, true), params(80, 100, true)}) {
    const auto op = make_op(p);
    const Image whole = render(*op, src);
    const RectF want{53, 37, 101, 83};
    const RectF grown = op->expand_rect(want, whole_ctx.long_edge, 320, 240);
    const auto x0 = uint32_t(std::max(0.0, grown.x0)), y0 = uint32_t(std::max(0.0, grown.y0));
    const auto x1 = uint32_t(std::min(320.0, grown.x1)), y1 = uint32_t(std::min(240.0, grown.y1));
    const Image crop = src.crop(x0, y0, x1 - x0, y1 - y0).value();
    RenderContext ctx = whole_ctx;
    ctx.origin_x = float(x0);
    ctx.origin_y = float(y0);
    const Image part = render(*op, crop, ctx);
    for (uint32_t y = uint32_t(want.y0); y < uint32_t(want.y1); ++y) {
      const auto a = whole.row(y).subspan(size_t(want.x0) * 3, size_t(want.x1 - want.x0) * 3);
      const auto b = part.row(y - y0).subspan((size_t(want.x0) - x0) * 3, a.size());
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << p.dump() << " row " << y;
    }
  }
}

TEST(JpegDehancer, SameBytesWithOneThreadOrMany) {
  const Image src = textured(300, 70, 9);  // several bands, MCU rows and MCUs per row
  for (const json& p : {params(10, 1, false), params(10, 40, false), params(10, 30, true)}) {
    const auto op = make_op(p);
    Image single;
    {
      tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
      single = render(*op, src);
    }
    EXPECT_TRUE(same_bytes(single, render(*op, src))) << p.dump();
  }
}

}  // namespace
}  // namespace bw
