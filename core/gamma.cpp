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
    std::vector<float> t(8193);
    for (int i = 0; i <= 8192; ++i) t[size_t(i)] = 255.0f * linear_to_srgb(float(i) * 0x1p-13f);
    return t;
  }();
  return table;
}

uint8_t linear_to_srgb8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  const auto& t = linear_to_srgb_table();
  const float x = v * 8192.0f;
  const auto i = size_t(x);
  const float f = x - float(i);
  float y = t[i] + (t[i + 1] - t[i]) * f + 0.5f;
  y = clampf(y, 0.0f, 255.0f);
  return uint8_t(y);
}

Lab linear_to_oklab(float r, float g, float b) {
  const float l = 0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b;
  const float m = 0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b;
  const float s = 0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b;
  const float l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
  return {0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_,
          1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_,
          0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_};
}

namespace {

Rgbf oklab_plain_inverse(float L, float a, float b) {
  float l = L + 0.39633778f * a + 0.21580376f * b;
  float m = L - 0.10556135f * a - 0.06385417f * b;
  float s = L - 0.08948418f * a - 1.2914855f * b;
  l = l * l * l;
  m = m * m * m;
  s = s * s * s;
  return {4.0767417f * l - 3.3077116f * m + 0.23096994f * s,
          -1.2684380f * l + 2.6097574f * m - 0.34131938f * s,
          -0.0041960864f * l - 0.7034186f * m + 1.7076147f * s};
}

bool in_gamut(const Rgbf& c) {
  auto ok = [](float v) { return v >= -0.0001f && v <= 1.0001f; };
  return ok(c.r) && ok(c.g) && ok(c.b);
}

Rgbf clamp01(Rgbf c) {
  return {clampf(c.r, 0.0f, 1.0f), clampf(c.g, 0.0f, 1.0f), clampf(c.b, 0.0f, 1.0f)};
}

}  // namespace

Rgbf oklab_to_linear(float L, float a, float b) {
  Rgbf c = oklab_plain_inverse(L, a, b);
  if (in_gamut(c)) return clamp01(c);
  L = clampf(L, 0.0f, 1.0f);
  float lo = 0.0f, hi = 1.0f;
  for (int i = 0; i < 12; ++i) {
    const float mid = (lo + hi) * 0.5f;
    if (in_gamut(oklab_plain_inverse(L, mid * a, mid * b))) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return clamp01(oklab_plain_inverse(L, lo * a, lo * b));
}

Rgbf oklab_to_linear_clamped(float L, float a, float b) {
  return clamp01(oklab_plain_inverse(L, a, b));
}

float smoothstep(float e0, float e1, float x) {
  if (e0 >= e1) return x >= e0 ? 1.0f : 0.0f;
  const float t = clampf((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

namespace {
inline float corner_value(uint32_t h) {
  return float(h >> 16) / 65535.0f + float(h & 0xFFFFu) / 65535.0f - 1.0f;
}
}  // namespace

float value_noise(float x, float y, uint32_t seed) {
  const float x0 = std::floor(x), y0 = std::floor(y);
  const float fx = x - x0, fy = y - y0;
  const float sx = fx * fx * (3.0f - 2.0f * fx);
  const float sy = fy * fy * (3.0f - 2.0f * fy);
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
