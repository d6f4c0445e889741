#pragma once

// Reading a picture's stored 8-bit values at fractional positions, for the filters that map each
// output pixel back to a source position: clamped bilinear taps, bilinear RGB, 2 x 2 supersampling
// and the band loop they share. Single precision; positions never leave the picture.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/image.hpp"
#include "core/numeric.hpp"

namespace bw {

// One axis of a bilinear read: the pixel at the floor of the position, its clamped neighbour and
// the fraction between them.
struct Tap {
  uint32_t i0 = 0, i1 = 0;
  float t = 0;
};

// Position v along an axis of n pixels, clamped into [0, n - 1] first (NaN gives 0).
inline float clamp_pos(float v, uint32_t n) {
  const float hi = float(n - 1);
  const float c = v > 0.0f ? v : 0.0f;
  return c < hi ? c : hi;
}

inline Tap clamp_tap(float v, uint32_t n) {
  const float s = clamp_pos(v, n);
  const auto i0 = uint32_t(s);  // s >= 0, so truncation is the floor
  return {i0, i0 + 1 < n ? i0 + 1 : n - 1, s - float(i0)};
}

// Bilinear blend of one byte channel: a0, a1 on the upper row, b0, b1 on the lower one.
inline float bilerp(float a0, float a1, float b0, float b1, float tx, float ty) {
  const float top = a0 + (a1 - a0) * tx;
  const float bottom = b0 + (b1 - b0) * tx;
  return top + (bottom - top) * ty;
}

// Bilinear RGB at (sx, sy) in pixels of `src`, each coordinate clamped into the picture.
inline Rgbf bilinear_rgb(const Image& src, float sx, float sy) {
  const Tap x = clamp_tap(sx, src.width());
  const Tap y = clamp_tap(sy, src.height());
  const size_t stride = src.stride();
  const uint8_t* r0 = src.bytes().data() + size_t(y.i0) * stride;
  const uint8_t* r1 = src.bytes().data() + size_t(y.i1) * stride;
  const size_t c0 = size_t(x.i0) * 3, c1 = size_t(x.i1) * 3;
  Rgbf v;
  v.r = bilerp(r0[c0], r0[c1], r1[c0], r1[c1], x.t, y.t);
  v.g = bilerp(r0[c0 + 1], r0[c1 + 1], r1[c0 + 1], r1[c1 + 1], x.t, y.t);
  v.b = bilerp(r0[c0 + 2], r0[c1 + 2], r1[c0 + 2], r1[c1 + 2], x.t, y.t);
  return v;
}

// A position in pixels of the picture being read.
struct SamplePos {
  float sx = 0, sy = 0;
};

// Sum of four bilinear samples around the frame point (px, py): (px - 0.25, py - 0.25),
// (px + 0.25, py - 0.25), (px - 0.25, py + 0.25), (px + 0.25, py + 0.25), added in that order.
// `map(fx, fy)` turns a frame point into a SamplePos in `src`.
template <typename Map>
Rgbf supersample4(const Image& src, float px, float py, const Map& map) {
  static constexpr float kOff[4][2] = {
      {-0.25f, -0.25f}, {0.25f, -0.25f}, {-0.25f, 0.25f}, {0.25f, 0.25f}};
  Rgbf sum;
  for (const auto& o : kOff) {
    const auto p = map(px + o[0], py + o[1]);
    const Rgbf v = bilinear_rgb(src, p.sx, p.sy);
    sum.r += v.r;
    sum.g += v.g;
    sum.b += v.b;
  }
  return sum;
}

// A phase t wrapped into [0, 1): t - floor(t). For |t| >= 1 the difference is exact, so it is the
// fmod(t, 1) + (1 if negative) wrap to the bit; for -1 < t < 0 both round the same sum t + 1 (up
// to 1 for tiny t). Only the sign of a zero result can differ from that wrap (+0 here).
inline float wrap_unit(float t) { return t - std::floor(t); }

// The pixel at (x, y) with both coordinates clamped into the picture.
inline const uint8_t* clamped_pixel(const Image& src, int64_t x, int64_t y) {
  const auto cx = size_t(std::clamp<int64_t>(x, 0, int64_t(src.width()) - 1));
  const auto cy = uint32_t(std::clamp<int64_t>(y, 0, int64_t(src.height()) - 1));
  return src.row(cy).data() + cx * 3;
}

// A byte from a channel value on the 0..255 scale: + 0.5, clamped, truncated.
inline uint8_t byte_of(float v) { return sat_u8(v + 0.5f); }

// Calls row(y, out) for every whole row of a band whose first row is y0 (a row of the picture
// being rendered); `out` points at the row's output bytes.
template <typename RowFn>
void for_each_band_row(uint32_t y0, const Image& src, RowMut dst, const RowFn& row) {
  const size_t stride = src.stride();
  if (stride == 0) return;
  const size_t rows = dst.size() / stride;
  for (size_t i = 0; i < rows; ++i) row(uint32_t(y0 + i), dst.data() + i * stride);
}

// Calls pixel(x, y, out) for every pixel of the whole rows of a band whose first row is y0 (rows
// and columns of the picture being rendered); `out` points at the pixel's three output bytes.
template <typename Pixel>
void for_each_band_pixel(uint32_t y0, const Image& src, RowMut dst, const Pixel& pixel) {
  for_each_band_row(y0, src, dst, [&](uint32_t y, uint8_t* out) {
    for (uint32_t x = 0; x < src.width(); ++x) pixel(x, y, out + size_t(x) * 3);
  });
}

// Fills a band whose first row is y0 with the mean of the four samples supersample4 takes around
// each output pixel's centre in frame coordinates (x + origin_x + 0.5, y + origin_y + 0.5), times
// weight(px, py) of that centre; a weight of 0 leaves the pixel black without sampling.
template <typename Map, typename Weight>
void supersample_band(uint32_t y0, const Image& src, RowMut dst, float origin_x, float origin_y,
                      const Map& map, const Weight& weight) {
  for_each_band_pixel(y0, src, dst, [&](uint32_t x, uint32_t y, uint8_t* out) {
    const float px = float(x) + origin_x + 0.5f;
    const float py = float(y) + origin_y + 0.5f;
    const float w = weight(px, py);
    if (w == 0.0f) {
      out[0] = out[1] = out[2] = 0;
      return;
    }
    const Rgbf sum = supersample4(src, px, py, map);
    out[0] = byte_of(sum.r * 0.25f * w);
    out[1] = byte_of(sum.g * 0.25f * w);
    out[2] = byte_of(sum.b * 0.25f * w);
  });
}

// The same with every weight 1.
template <typename Map>
void supersample_band(uint32_t y0, const Image& src, RowMut dst, float origin_x, float origin_y,
                      const Map& map) {
  supersample_band(y0, src, dst, origin_x, origin_y, map, [](float, float) { return 1.0f; });
}

// The bounds of the points a mapping sends the edge of an output rectangle to, for a geometric
// filter's region growth: `visit(x, y)` is called at steps + 1 evenly spaced points along each
// edge (steps a power of two, so the spacing is exact) and reports mapped points through add().
struct MappedBounds {
  float min_x, min_y, max_x, max_y;

  void add(float x, float y) {
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }

  template <typename F>
  static void walk_edges(float x0, float y0, float x1, float y1, uint32_t steps, F&& visit) {
    const float step = 1.0f / float(steps);
    for (uint32_t j = 0; j <= steps; ++j) {
      const float u = float(j) * step;
      const float ex = x0 + (x1 - x0) * u, ey = y0 + (y1 - y0) * u;
      visit(ex, y0);
      visit(ex, y1);
      visit(x0, ey);
      visit(x1, ey);
    }
  }

  // Grown by 2 % of the larger extent plus 2 pixels.
  RectF padded() const {
    const float pad = std::max(max_x - min_x, max_y - min_y) * 0.02f + 2.0f;
    return {double(min_x - pad), double(min_y - pad), double(max_x + pad), double(max_y + pad)};
  }
};

}  // namespace bw
