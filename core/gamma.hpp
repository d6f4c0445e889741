#pragma once

// Shared colour arithmetic: sRGB <-> linear through two process-wide tables, OKLab, smoothstep and
// seeded value noise. Single precision throughout.

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/lanes.hpp"
#include "core/numeric.hpp"

namespace bw {

struct Rgbf {
  float r = 0, g = 0, b = 0;
};

struct Lab {
  float l = 0, a = 0, b = 0;
};

// Scalar transfer curves, unclamped.
float srgb_to_linear(float v);
float linear_to_srgb(float v);

// 256 entries: entry i = srgb_to_linear(i / 255).
const std::array<float, 256>& srgb_to_linear_table();
// 8193 entries: entry i = 255 * linear_to_srgb(i / 8192).
const std::vector<float>& linear_to_srgb_table();

inline Rgbf srgb8_to_linear(const uint8_t* px) {
  const auto& t = srgb_to_linear_table();
  return {t[px[0]], t[px[1]], t[px[2]]};
}
inline float srgb8_to_linear(uint8_t v) { return srgb_to_linear_table()[v]; }

// Interpolated table encode, rounded half up; <= 0 and NaN give 0, >= 1 gives 255.
inline uint8_t linear_to_srgb8(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 1.0f) return 255;
  const float* t = linear_to_srgb_table().data();
  const float x = v * 8192.0f;
  const auto i = size_t(x);
  const float f = x - float(i);
  float y = t[i] + (t[i + 1] - t[i]) * f + 0.5f;
  y = clampf(y, 0.0f, 255.0f);
  return uint8_t(y);
}

// Single-precision cube root giving the same bits as the C library's cbrtf on every input (checked
// over all 2^32 floats): its own frexp / polynomial / one rational step / ldexp sequence, written
// out so that it inlines and has no calls. Zero, subnormals, infinities and NaN go to the library.
inline float cbrt_f32(float x) {
  static constexpr double kScale[5] = {0x1.428a2f98d728ap-1, 0x1.965fea53d6e3cp-1, 1.0,
                                       0x1.428a2f98d728bp+0, 0x1.965fea53d6e3dp+0};
  const auto bits = std::bit_cast<uint32_t>(x);
  const uint32_t ex = (bits >> 23) & 0xffu;
  if (ex == 0 || ex == 0xffu) return std::cbrt(x);
  const int xe = int(ex) - 126;
  const double xm = double(std::bit_cast<float>((bits & 0x007fffffu) | (126u << 23)));
  const auto u =
      float(0x1.f87bc378ed415p-2 + (0x1.6527f4927f555p-1 - 0x1.8832490c2feddp-3 * xm) * xm);
  const float u3 = u * u * u;
  const double t = u3;
  auto r = float(double(u) * (t + 2.0 * xm) / (2.0 * t + xm) * kScale[2 + xe % 3]);
  if (bits >> 31) r = -r;
  return r * std::bit_cast<float>(uint32_t((xe / 3 + 127) << 23));
}

namespace oklab_detail {

// The OKLab formulas once, for one value (float) or four lanes (v4f) in the same operation order.
template <class Out, class F, class Root>
inline Out forward(F r, F g, F b, Root root) {
  const F l = 0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b;
  const F m = 0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b;
  const F s = 0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b;
  const F l_ = root(l), m_ = root(m), s_ = root(s);
  return {0.2104542553f * l_ + 0.7936177850f * m_ - 0.0040720468f * s_,
          1.9779984951f * l_ - 2.4285922050f * m_ + 0.4505937099f * s_,
          0.0259040371f * l_ + 0.7827717662f * m_ - 0.8086757660f * s_};
}

template <class Out, class F>
inline Out plain_inverse(F L, F a, F b) {
  F l = L + 0.39633778f * a + 0.21580376f * b;
  F m = L - 0.10556135f * a - 0.06385417f * b;
  F s = L - 0.08948418f * a - 1.2914855f * b;
  l = l * l * l;
  m = m * m * m;
  s = s * s * s;
  return {4.0767417f * l - 3.3077116f * m + 0.23096994f * s,
          -1.2684380f * l + 2.6097574f * m - 0.34131938f * s,
          -0.0041960864f * l - 0.7034186f * m + 1.7076147f * s};
}

}  // namespace oklab_detail

inline Lab linear_to_oklab(float r, float g, float b) {
  return oklab_detail::forward<Lab>(r, g, b, [](float v) { return cbrt_f32(v); });
}

// The OKLab inverse without any gamut handling; channels may leave [0, 1].
inline Rgbf oklab_plain_inverse(float L, float a, float b) {
  return oklab_detail::plain_inverse<Rgbf>(L, a, b);
}

inline bool oklab_in_gamut(const Rgbf& c) {
  auto ok = [](float v) { return v >= -0.0001f && v <= 1.0001f; };
  return ok(c.r) && ok(c.g) && ok(c.b);
}

inline Rgbf clamp01(Rgbf c) {
  return {clampf(c.r, 0.0f, 1.0f), clampf(c.g, 0.0f, 1.0f), clampf(c.b, 0.0f, 1.0f)};
}

// The chroma search of oklab_to_linear, for colours whose plain inverse is out of gamut.
Rgbf oklab_gamut_map(float l, float a, float b);

// Inverse with gamut mapping (hue kept, chroma reduced by bisection); channels in [0, 1].
inline Rgbf oklab_to_linear(float l, float a, float b) {
  const Rgbf c = oklab_plain_inverse(l, a, b);
  if (oklab_in_gamut(c)) return clamp01(c);
  return oklab_gamut_map(l, a, b);
}

// Plain inverse, each channel clamped to [0, 1].
inline Rgbf oklab_to_linear_clamped(float l, float a, float b) {
  return clamp01(oklab_plain_inverse(l, a, b));
}

// Four-lane forms of the helpers above, for per-pixel loops. Each lane performs the scalar
// operations in the scalar order, so every lane's bits equal the scalar function's.

struct Lab4 {
  v4f l, a, b;
};

struct Rgb4 {
  v4f r, g, b;
};

typedef double v4d __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v4f cbrt4(v4f x) {
  static constexpr double kScale[5] = {0x1.428a2f98d728ap-1, 0x1.965fea53d6e3cp-1, 1.0,
                                       0x1.428a2f98d728bp+0, 0x1.965fea53d6e3dp+0};
  v4i bits;
  std::memcpy(&bits, &x, sizeof bits);
  const v4i ex = (bits >> 23) & 0xff;
  const v4i xe = ex - 126;
  const v4i mant = (bits & 0x007fffff) | (126 << 23);
  v4f xmf;
  std::memcpy(&xmf, &mant, sizeof xmf);
  const v4d xm = __builtin_convertvector(xmf, v4d);
  const v4f u = __builtin_convertvector(
      0x1.f87bc378ed415p-2 + (0x1.6527f4927f555p-1 - 0x1.8832490c2feddp-3 * xm) * xm, v4f);
  const v4f u3 = u * u * u;
  const v4d t = __builtin_convertvector(u3, v4d);
  v4d scale;
  v4i pow2;
  for (int k = 0; k < 4; ++k) {
    scale[k] = kScale[2 + xe[k] % 3];
    pow2[k] = (xe[k] / 3 + 127) << 23;
  }
  const v4d y = __builtin_convertvector(u, v4d) * (t + 2.0 * xm) / (2.0 * t + xm) * scale;
  v4i r;
  const v4f yf = __builtin_convertvector(y, v4f);
  std::memcpy(&r, &yf, sizeof r);
  r ^= bits & int32_t(0x80000000u);
  v4f out, p2;
  std::memcpy(&out, &r, sizeof out);
  std::memcpy(&p2, &pow2, sizeof p2);
  out *= p2;
  const v4i special = (ex == 0) | (ex == 0xff);
  if (special[0] | special[1] | special[2] | special[3]) {
    for (int k = 0; k < 4; ++k) {
      if (special[k]) out[k] = std::cbrt(x[k]);
    }
  }
  return out;
}

[[gnu::always_inline]] inline Lab4 linear_to_oklab4(v4f r, v4f g, v4f b) {
  return oklab_detail::forward<Lab4>(r, g, b, [](v4f v) { return cbrt4(v); });
}

[[gnu::always_inline]] inline Rgb4 oklab_plain_inverse4(v4f L, v4f a, v4f b) {
  return oklab_detail::plain_inverse<Rgb4>(L, a, b);
}

// oklab_to_linear per lane; when any lane is out of gamut, the chroma search runs on all four
// lanes at once and is kept for those lanes.
[[gnu::always_inline]] inline Rgb4 oklab_to_linear4(v4f L, v4f a, v4f b) {
  auto ok = [](const Rgb4& c) {
    auto in = [](v4f v) { return (v >= -0.0001f) & (v <= 1.0001f); };
    return in(c.r) & in(c.g) & in(c.b);
  };
  const v4f zero = splat4(0.0f), one = splat4(1.0f);
  auto clamp = [&](const Rgb4& c) {
    auto c01 = [&](v4f v) { return v < zero ? zero : (v > one ? one : v); };
    return Rgb4{c01(c.r), c01(c.g), c01(c.b)};
  };
  const Rgb4 c = oklab_plain_inverse4(L, a, b);
  const v4i in = ok(c);
  if (in[0] & in[1] & in[2] & in[3]) return clamp(c);
  const v4f lc = L < zero ? zero : (L > one ? one : L);
  v4f lo = zero, hi = one;
  for (int i = 0; i < 12; ++i) {
    const v4f mid = (lo + hi) * 0.5f;
    const v4i fits = ok(oklab_plain_inverse4(lc, mid * a, mid * b));
    lo = fits ? mid : lo;
    hi = fits ? hi : mid;
  }
  const Rgb4 mapped = clamp(oklab_plain_inverse4(lc, lo * a, lo * b));
  const Rgb4 plain = clamp(c);
  return {in ? plain.r : mapped.r, in ? plain.g : mapped.g, in ? plain.b : mapped.b};
}

// linear_to_srgb8 of each lane, as 32-bit integers 0..255.
[[gnu::always_inline]] inline v4i linear_to_srgb8_4(v4f v) {
  const float* t = linear_to_srgb_table().data();
  const v4i low = ~(v > 0.0f), high = v >= 1.0f;
  const v4f x = (low | high) ? splat4(0.0f) : v * 8192.0f;
  const v4i i = __builtin_convertvector(x, v4i);
  const v4f f = x - __builtin_convertvector(i, v4f);
  v4f t0, t1;
  for (int k = 0; k < 4; ++k) {
    t0[k] = t[i[k]];
    t1[k] = t[i[k] + 1];
  }
  v4f y = t0 + (t1 - t0) * f + 0.5f;
  y = y < 0.0f ? splat4(0.0f) : (y > 255.0f ? splat4(255.0f) : y);
  const v4i code = __builtin_convertvector(y, v4i);
  return low ? v4i{0, 0, 0, 0} : (high ? v4i{255, 255, 255, 255} : code);
}

float smoothstep(float e0, float e1, float x);

// Seeded bilinear value noise in [-1, 1].
float value_noise(float x, float y, uint32_t seed);

}  // namespace bw
