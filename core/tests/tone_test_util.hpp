#pragma once

// Small pictures and render shortcuts for the tone and colour filter tests.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/filter.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"

namespace bw::tone_test {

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

}  // namespace bw::tone_test
