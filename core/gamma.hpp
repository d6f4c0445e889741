#pragma once

// Shared colour arithmetic: sRGB <-> linear through two process-wide tables, OKLab, smoothstep and
// seeded value noise. Single precision throughout.

#include <array>
#include <cstdint>
#include <vector>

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
uint8_t linear_to_srgb8(float v);

Lab linear_to_oklab(float r, float g, float b);
// Inverse with gamut mapping (hue kept, chroma reduced by bisection); channels in [0, 1].
Rgbf oklab_to_linear(float l, float a, float b);
// Plain inverse, each channel clamped to [0, 1].
Rgbf oklab_to_linear_clamped(float l, float a, float b);

float smoothstep(float e0, float e1, float x);

// Seeded bilinear value noise in [-1, 1].
float value_noise(float x, float y, uint32_t seed);

}  // namespace bw
