#pragma once

// Helpers shared by the grid filters' tests (on top of the tone filters' helpers): test pictures,
// whole and region renders the way the session does them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string_view>

#include "core/filter.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/tests/tone_test_util.hpp"

namespace bw::test {

inline Image solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  auto img = Image::create(w, h).value();
  for (uint32_t y = 0; y < h; ++y) {
    auto row = img.row_mut(y);
    for (uint32_t x = 0; x < w; ++x) {
      row[x * 3] = r;
      row[x * 3 + 1] = g;
      row[x * 3 + 2] = b;
    }
  }
  return img;
}

// Smooth colour gradients with hashed per-pixel texture, black and white specks.
inline Image textured(uint32_t w, uint32_t h, uint32_t seed = 1) {
  auto img = Image::create(w, h).value();
  for (uint32_t y = 0; y < h; ++y) {
    auto row = img.row_mut(y);
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t hash = lowbias32(seed * 0x9e3779b9u ^ (y * 65536u + x));
      for (uint32_t c = 0; c < 3; ++c) {
        const int base = int(40 + 150 * (x + c * 7) / std::max(w, 1u) + 50 * y / std::max(h, 1u));
        const int noise = int((hash >> (c * 8)) & 31) - 16;
        row[x * 3 + c] = uint8_t(std::clamp(base + noise, 0, 255));
      }
      if (hash % 97 == 0) std::fill_n(row.begin() + x * 3, 3, uint8_t(255));
      if (hash % 89 == 0) std::fill_n(row.begin() + x * 3, 3, uint8_t(0));
    }
  }
  return img;
}

using tone_test::build;
using tone_test::same_bytes;

inline Image render_whole(const FilterOp& op, const Image& src) {
  return render_op(op, src, RenderContext::whole(src)).value();
}

// Renders the area (x, y, w, h) of `src` as the session's region render does: grows it by the
// op's margin, cuts the grown area out of the picture, renders it with the whole frame's context
// at the crop's origin, and returns the requested area.
inline Image render_region(const FilterOp& op, const Image& src, uint32_t x, uint32_t y, uint32_t w,
                           uint32_t h) {
  const auto ctx = RenderContext::whole(src);
  const RectF grown = op.expand_rect({double(x), double(y), double(x + w), double(y + h)},
                                     ctx.long_edge, ctx.frame_width, ctx.frame_height);
  const auto x0 = uint32_t(std::max(std::floor(grown.x0), 0.0));
  const auto y0 = uint32_t(std::max(std::floor(grown.y0), 0.0));
  const auto x1 = uint32_t(std::min(std::ceil(grown.x1), double(src.width())));
  const auto y1 = uint32_t(std::min(std::ceil(grown.y1), double(src.height())));
  const Image crop = src.crop(x0, y0, x1 - x0, y1 - y0).value();
  RenderContext rctx = ctx;
  rctx.origin_x = float(x0);
  rctx.origin_y = float(y0);
  const Image out = render_op(op, crop, rctx).value();
  return out.crop(x - x0, y - y0, w, h).value();
}

// Largest difference of any channel byte.
inline int max_diff(const Image& a, const Image& b) {
  EXPECT_EQ(a.width(), b.width());
  EXPECT_EQ(a.height(), b.height());
  int d = 0;
  for (size_t i = 0; i < std::min(a.bytes().size(), b.bytes().size()); ++i) {
    d = std::max(d, std::abs(int(a.bytes()[i]) - int(b.bytes()[i])));
  }
  return d;
}

}  // namespace bw::test
