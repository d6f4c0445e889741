#pragma once

// Helpers shared by the filter tests: small and photo-like test pictures, building and rendering
// ops, whole and region renders the way the session does them, and picture comparisons.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/filter.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/schema.hpp"

namespace bw::test {

using Px = std::array<uint8_t, 3>;

inline const Filter& filter(std::string_view id) {
  const Filter* f = find_filter(id);
  EXPECT_NE(f, nullptr) << id;
  return *f;
}

// A w x h picture filled row by row from `pixels`, repeating them as needed.
inline Image picture(uint32_t w, uint32_t h, const std::vector<Px>& pixels) {
  auto img = Image::create(w, h).value();
  auto bytes = img.bytes_mut();
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    const Px& p = pixels[i % pixels.size()];
    bytes[i * 3] = p[0];
    bytes[i * 3 + 1] = p[1];
    bytes[i * 3 + 2] = p[2];
  }
  return img;
}

// Hash noise covering every byte value.
inline Image noise(uint32_t w, uint32_t h, uint32_t seed = 1) {
  auto img = Image::create(w, h).value();
  auto bytes = img.bytes_mut();
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(lowbias32(uint32_t(i) ^ seed));
  return img;
}

inline std::unique_ptr<FilterOp> build(std::string_view id, const ParamMap& params) {
  auto op = filter(id).build(params);
  EXPECT_TRUE(op.has_value());
  return std::move(*op);
}

// Builds, analyses when the op asks for it, and renders the whole picture.
inline Image render(std::string_view id, const ParamMap& params, const Image& src) {
  auto op = build(id, params);
  if (op->needs_analysis()) {
    EXPECT_TRUE(op->analyze(src).has_value());
  }
  return render_op(*op, src, RenderContext::whole(src)).value();
}

// A picture with every byte set to v.
inline Image filled(uint32_t w, uint32_t h, uint8_t v) {
  Image img = Image::create(w, h).value();
  std::fill(img.bytes_mut().begin(), img.bytes_mut().end(), v);
  return img;
}

inline Image render(const FilterOp& op, const Image& src, const RenderContext& ctx) {
  return render_op(op, src, ctx).value();
}
inline Image render(const FilterOp& op, const Image& src) {
  return render(op, src, RenderContext::whole(src));
}

inline Px pixel(const Image& img, uint32_t x, uint32_t y) {
  auto r = img.row(y);
  return {r[x * 3], r[x * 3 + 1], r[x * 3 + 2]};
}

// One pixel through the filter.
inline Px apply(std::string_view id, const ParamMap& params, Px p) {
  return pixel(render(id, params, picture(1, 1, {p})), 0, 0);
}

inline bool same_bytes(const Image& a, const Image& b) {
  return a.width() == b.width() && a.height() == b.height() &&
         std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

inline int max_diff(Px a, Px b) {
  int d = 0;
  for (size_t c = 0; c < 3; ++c) d = std::max(d, std::abs(int(a[c]) - int(b[c])));
  return d;
}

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

// Paints a clipped white square of side 2 * half + 1 centred on (cx, cy).
inline void add_spot(Image& img, uint32_t cx, uint32_t cy, uint32_t half = 1) {
  for (uint32_t y = cy - half; y <= cy + half; ++y) {
    for (uint32_t x = cx - half; x <= cx + half; ++x)
      std::fill_n(img.row_mut(y).begin() + x * 3, 3, 255);
  }
}

// A grey frame with a clipped 3 x 3 light at (cx, cy).
inline Image spot_picture(uint32_t w, uint32_t h, uint32_t cx, uint32_t cy, uint8_t bg = 20) {
  Image img = solid(w, h, bg, bg, bg);
  add_spot(img, cx, cy);
  return img;
}

inline Image render_whole(const FilterOp& op, const Image& src) {
  return render_op(op, src, RenderContext::whole(src)).value();
}

// Renders the area (x, y, w, h) of `src` as the session's region planning does: the picture is cut
// to the area joined with what expand_rect says the op reads (limited to the picture), rendered
// with the whole frame's context at the crop's origin, and the area is cut from the result.
inline Image render_region(const FilterOp& op, const Image& src, uint32_t x, uint32_t y, uint32_t w,
                           uint32_t h) {
  const auto ctx = RenderContext::whole(src);
  const RectF g = op.expand_rect({double(x), double(y), double(x + w), double(y + h)},
                                 ctx.long_edge, ctx.frame_width, ctx.frame_height);
  const auto x0 = uint32_t(std::clamp(std::floor(g.x0), 0.0, double(x)));
  const auto y0 = uint32_t(std::clamp(std::floor(g.y0), 0.0, double(y)));
  const auto x1 = uint32_t(std::clamp(std::ceil(g.x1), double(x + w), double(src.width())));
  const auto y1 = uint32_t(std::clamp(std::ceil(g.y1), double(y + h), double(src.height())));
  const Image crop = src.crop(x0, y0, x1 - x0, y1 - y0).value();
  RenderContext rctx = ctx;
  rctx.origin_x = float(x0);
  rctx.origin_y = float(y0);
  return render_op(op, crop, rctx).value().crop(x - x0, y - y0, w, h).value();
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

// The checked-in catalogue (catalogue.golden.json beside the tests): the interface's contract.
inline std::string golden_catalogue_text() {
  const char* env = std::getenv("BW_TEST_DATA");
  const std::string dir = env != nullptr ? env : BW_CORE_TEST_DATA;
  std::ifstream in(dir + "/catalogue.golden.json", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One filter's entry of the checked-in catalogue, or null when it has none.
inline nlohmann::ordered_json golden_entry(std::string_view id) {
  static const auto all = nlohmann::ordered_json::parse(golden_catalogue_text(), nullptr, false);
  if (all.is_array()) {
    for (const auto& e : all) {
      if (e.value("id", "") == id) return e;
    }
  }
  return nullptr;
}

}  // namespace bw::test
