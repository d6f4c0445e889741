/*
 * Converts between sRGB-encoded and linear values, both directly and through lookup tables built
 * once on first use. It pulls Oklab colours in by bisecting the scale of a and b until
 * oklab_in_gamut accepts them, and provides a smoothstep and a seeded 2D value noise.
 */
#include "core/gamma.hpp"

#include <cmath>

#include "core/numeric.hpp"

namespace bw {

float srgb_to_linear(float v) {
  if (v <= 0.04045f) return v / 12.92f;
  return std::pow((v + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float v) {
  if (v <= 0.0031308f) return 12.92f * v;
  return 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
}

const std::array<float, 256>& srgb_to_linear_table() {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int i = 0; i < 256; ++i) t[size_t(i)] = srgb_to_linear(float(i) / 255.0f);
    return t;
  }();
  return table;
}

const std::vector<float>& linear_to_srgb_table() {
  static const std::vector<float> table = [] {
    // 8193 entries cover linear 0..1 in steps of 1/8192, holding encoded values scaled to 0..255.
    std::vector<float> t(8193);
    for (int i = 0; i <= 8192; ++i) t[size_t(i)] = 255.0f * linear_to_srgb(float(i) * 0x1p-13f);
    return t;
  }();
  return table;
}

Rgbf oklab_gamut_map(float L, float a, float b) {
  L = clampf(L, 0.0f, 1.0f);
  float lo = 0.0f, hi = 1.0f;
  // Twelve halvings of the a, b scale at fixed L leave it within 1/4096 of the boundary. lo is the
  // last accepted scale.
  for (int i = 0; i < 12; ++i) {
    const float mid = (lo + hi) * 0.5f;
    if (oklab_in_gamut(oklab_plain_inverse(L, mid * a, mid * b))) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return clamp01(oklab_plain_inverse(L, lo * a, lo * b));
}

float smoothstep(float e0, float e1, float x) {
  // Equal or reversed edges give a hard step at e0.
  if (e0 >= e1) return x >= e0 ? 1.0f : 0.0f;
  const float t = clampf((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

namespace {
inline float corner_value(uint32_t h) {
  // Two 16-bit halves, each in 0..1, summed less one, give a value in [-1, 1].
  return float(h >> 16) / 65535.0f + float(h & 0xFFFFu) / 65535.0f - 1.0f;
}
}  // namespace

float value_noise(float x, float y, uint32_t seed) {
  const float x0 = std::floor(x), y0 = std::floor(y);
  const float fx = x - x0, fy = y - y0;
  const float sx = fx * fx * (3.0f - 2.0f * fx);
  const float sy = fy * fy * (3.0f - 2.0f * fy);
  // Lattice cells are hashed row first, then column, from the hashed seed. Negative cells wrap as
  // unsigned.
  const auto ix = uint32_t(sat_i32(x0));
  const auto iy = uint32_t(sat_i32(y0));
  const uint32_t hs = lowbias32(seed);
  const uint32_t r0 = lowbias32(hs ^ iy);
  const uint32_t r1 = lowbias32(hs ^ (iy + 1u));
  const float c00 = corner_value(lowbias32(r0 ^ ix));
  const float c10 = corner_value(lowbias32(r0 ^ (ix + 1u)));
  const float c01 = corner_value(lowbias32(r1 ^ ix));
  const float c11 = corner_value(lowbias32(r1 ^ (ix + 1u)));
  const float top = c00 + (c10 - c00) * sx;
  const float bottom = c01 + (c11 - c01) * sx;
  return top + (bottom - top) * sy;
}

}  // namespace bw
