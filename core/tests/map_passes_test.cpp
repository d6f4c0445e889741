// The map passes split their work into strips and ranges over the pool; these tests hold them to
// the plain one-line-at-a-time sums bit for bit, and hold the filters built on them to the same
// bytes whatever the pool's size.

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "core/lights.hpp"
#include "core/lowres.hpp"
#include "core/sample.hpp"
#include "filter_test_util.hpp"

namespace bw {
namespace {

Map values(size_t n, uint32_t seed) {
  Map m(n);
  for (size_t i = 0; i < n; ++i) m[i] = float(lowbias32(uint32_t(i) * 7919u + seed)) * 0x1p-32f;
  return m;
}

bool bit_equal(std::span<const float> a, std::span<const float> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Plain forms: each output a sum from 0 in tap order, edges repeating the border value.
void plain_rows(Map& m, size_t w, std::span<const float> k) {
  const auto r = int64_t(k.size() / 2);
  const Map in = m;
  for (size_t y = 0; y < m.size() / w; ++y) {
    for (size_t x = 0; x < w; ++x) {
      float s = 0.0f;
      for (size_t j = 0; j < k.size(); ++j) {
        const auto sx = std::clamp<int64_t>(int64_t(x) + int64_t(j) - r, 0, int64_t(w) - 1);
        s += in[y * w + size_t(sx)] * k[j];
      }
      m[y * w + x] = s;
    }
  }
}

void plain_columns(Map& m, size_t w, size_t h, std::span<const float> k) {
  const auto r = int64_t(k.size() / 2);
  const Map in = m;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      float s = 0.0f;
      for (size_t j = 0; j < k.size(); ++j) {
        const auto sy = std::clamp<int64_t>(int64_t(y) + int64_t(j) - r, 0, int64_t(h) - 1);
        s += in[size_t(sy) * w + x] * k[j];
      }
      m[y * w + x] = s;
    }
  }
}

// The box mean of one line through double prefix sums, windows clipped at the ends.
std::vector<float> plain_box(const std::vector<float>& v, size_t r) {
  const size_t n = v.size();
  std::vector<double> p(n + 1, 0.0);
  for (size_t i = 0; i < n; ++i) p[i + 1] = p[i] + double(v[i]);
  std::vector<float> out(n);
  for (size_t j = 0; j < n; ++j) {
    const size_t lo = j > r ? j - r : 0;
    const size_t hi = r >= n - j ? n : j + r + 1;
    out[j] = float((p[hi] - p[lo]) / double(hi - lo));
  }
  return out;
}

Map plain_box_blur(const Map& m, size_t w, size_t h, size_t rx, size_t ry) {
  Map rows(w * h), out(w * h);
  for (size_t y = 0; y < h; ++y) {
    const auto line =
        plain_box({m.begin() + ptrdiff_t(y * w), m.begin() + ptrdiff_t(y * w + w)}, rx);
    std::copy(line.begin(), line.end(), rows.begin() + ptrdiff_t(y * w));
  }
  for (size_t x = 0; x < w; ++x) {
    std::vector<float> col(h);
    for (size_t y = 0; y < h; ++y) col[y] = rows[y * w + x];
    const auto line = plain_box(col, ry);
    for (size_t y = 0; y < h; ++y) out[y * w + x] = line[y];
  }
  return out;
}

struct Shape {
  size_t w, h;
};
// Single cells, single lines, widths around the strips' sizes, and a wider map.
constexpr Shape kShapes[] = {{1, 1},  {1, 9},  {9, 1},   {15, 4},  {16, 5},
                             {17, 6}, {33, 7}, {64, 31}, {70, 41}, {301, 3}};

TEST(MapPasses, GaussianBlurMatchesThePlainSums) {
  for (const Shape s : kShapes) {
    for (const float sigma : {0.4f, 1.0f, 3.3f}) {
      const auto k = blur_weights(sigma);
      Map got = values(s.w * s.h, 3), want = got;
      gaussian_blur(got, s.w, s.h, sigma);
      plain_rows(want, s.w, k);
      plain_columns(want, s.w, s.h, k);
      EXPECT_TRUE(bit_equal(got, want)) << s.w << " x " << s.h << " sigma " << sigma;
    }
  }
}

TEST(MapPasses, BoxBlurMatchesThePlainSums) {
  for (const Shape s : kShapes) {
    const Map m = values(s.w * s.h, 5);
    for (const auto& [rx, ry] : {std::pair<size_t, size_t>{0, 0}, {1, 2}, {3, 1}, {40, 40}}) {
      EXPECT_TRUE(bit_equal(box_blur(m, s.w, s.h, rx, ry), plain_box_blur(m, s.w, s.h, rx, ry)))
          << s.w << " x " << s.h << " radii " << rx << ", " << ry;
    }
  }
}

TEST(MapPasses, DownsampleMatchesThePlainCellSums) {
  const Image img = test::textured(71, 37, 9);
  const auto& lin = srgb_to_linear_table();
  for (const uint32_t cell : {1u, 3u, 8u, 40u}) {
    const auto g = LowResGrid::at_origin(71, 37, cell, 13.0f, 5.0f);
    const auto maps = downsample_linear_rgb(g, img);
    for (size_t gy = 0; gy < g.grid_h; ++gy) {
      for (size_t gx = 0; gx < g.grid_w; ++gx) {
        // Rows, then columns, in ascending order, as the cell's pixels come.
        std::array<float, 3> sum{};
        int64_t n = 0;
        for (int64_t y = 0; y < 37; ++y) {
          if (size_t((y + g.off_y) / cell) != gy) continue;
          for (int64_t x = 0; x < 71; ++x) {
            if (size_t((x + g.off_x) / cell) != gx) continue;
            for (size_t c = 0; c < 3; ++c) sum[c] += lin[img.row(uint32_t(y))[size_t(x) * 3 + c]];
            ++n;
          }
        }
        for (size_t c = 0; c < 3; ++c) {
          const float want = sum[c] * (1.0f / float(std::max<int64_t>(n, 1)));
          EXPECT_EQ(std::bit_cast<uint32_t>(maps[c][gy * g.grid_w + gx]),
                    std::bit_cast<uint32_t>(want))
              << "cell " << cell << " at " << gx << ", " << gy;
        }
      }
    }
  }
}

// The fmod wrap the screen filters used before: fmod(t, 1), plus 1 when negative.
float fmod_wrap(float t) {
  float f = std::fmod(t, 1.0f);
  if (f < 0.0f) f += 1.0f;
  return f;
}

TEST(WrapUnit, EqualsTheFmodWrapUpToTheSignOfZero) {
  const float tiny = std::numeric_limits<float>::denorm_min();
  const float edges[] = {0.0f,    -0.0f,       1.0f,           -1.0f,          -3.0f,
                         0.5f,    -0.5f,       1e-30f,         -1e-30f,        -tiny,
                         tiny,    -0x1p-25f,   -0x1p-24f,      0x1.fffffep-1f, -0x1.fffffep-1f,
                         0x1p23f, -0x1p23f,    0x1.000002p23f, -8388609.0f,    1e30f,
                         -1e30f,  -1.0000001f, 16777217.0f,    -2.5f};
  for (const float t : edges) {
    const float got = wrap_unit(t), want = fmod_wrap(t);
    EXPECT_TRUE(got == want) << t << ": " << got << " against " << want;
    EXPECT_FALSE(std::signbit(got)) << t;  // a zero comes out as +0
  }
  // Every 997th float between -2^24 and 2^24, both signs.
  for (uint32_t bits = 0; bits < 0x4b800000u; bits += 997) {
    for (const float t : {std::bit_cast<float>(bits), -std::bit_cast<float>(bits)}) {
      const float got = wrap_unit(t), want = fmod_wrap(t);
      if (!(got == want)) {
        ADD_FAILURE() << t << ": " << got << " against " << want;
        return;
      }
    }
  }
}

// halftone prints four pixels at a time and the rest of a row one by one: shifting the area by a
// column moves pixels between the two paths, and (without misregistration, which clamps at the
// edges) every pixel must come out the same.
TEST(HalftoneLanes, FourPixelAndSinglePixelPathsAgree) {
  const Image src = test::textured(41, 6, 2);
  for (const char* params : {R"({"misregister": 0})", R"({"misregister": 0, "inks": "black"})",
                             R"({"misregister": 0, "screen": 0.3})"}) {
    const auto op = test::build("halftone", ParamMap::parse(params));
    const RenderContext whole = RenderContext::whole(src);
    const Image all = test::render(*op, src, whole);
    for (const uint32_t shift : {1u, 2u, 3u}) {
      const Image crop = src.crop(shift, 0, 41 - shift, 6).value();
      RenderContext ctx = whole;
      ctx.origin_x = float(shift);
      const Image part = test::render(*op, crop, ctx);
      for (uint32_t y = 0; y < 6; ++y) {
        for (uint32_t x = 0; x < crop.width(); ++x) {
          ASSERT_EQ(test::pixel(part, x, y), test::pixel(all, x + shift, y))
              << params << " shift " << shift << " at " << x << ", " << y;
        }
      }
    }
  }
}

TEST(MapPasses, FiltersGiveTheSameBytesOnOneThread) {
  const Image src = test::textured(203, 131, 4);
  struct Case {
    const char* id;
    const char* params;
  } cases[] = {
      {"diffraction", R"({"threshold": 40, "thickness": 0.5})"},
      {"anamorphic", R"({"threshold": 40})"},
      {"tilt_shift", R"({"blur": 3})"},
      {"halftone", "{}"},
      {"risograph", "{}"},
      {"chroma_denoise", "{}"},
      {"local_contrast", "{}"},
      {"halation_film", R"({"radius": 2})"},
      {"little_planet", "{}"},
  };
  for (const Case& c : cases) {
    const Image all = test::render(c.id, ParamMap::parse(c.params), src);
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    EXPECT_TRUE(test::same_bytes(all, test::render(c.id, ParamMap::parse(c.params), src))) << c.id;
  }
}

}  // namespace
}  // namespace bw
