/*
 * Out-of-line drawing helpers: the fully saturated colour of a hue, converted to linear light, and
 * the soft minimum and maximum, all in single precision.
 */
#include "core/draw.hpp"

#include <cmath>

namespace bw {

Rgbf hue_to_linear(float hue_deg) {
  // fmod keeps the sign of its argument, so a negative hue is wrapped here: -30 becomes 330.
  float h = std::fmod(hue_deg, 360.0f);
  if (h < 0.0f) h += 360.0f;
  const float d = h / 60.0f;
  // x climbs and falls across each 60-degree sector. At hue 90, d = 1.5, so x = 0.5 and sector 1
  // gives {0.5, 1, 0}.
  const float x = 1.0f - std::fabs(std::fmod(d, 2.0f) - 1.0f);
  Rgbf c;
  switch (sat_i32(d)) {
    case 0:
      c = {1, x, 0};
      break;
    case 1:
      c = {x, 1, 0};
      break;
    case 2:
      c = {0, 1, x};
      break;
    case 3:
      c = {0, x, 1};
      break;
    case 4:
      c = {x, 0, 1};
      break;
    default:
      c = {1, 0, x};
      break;
  }
  return {srgb_to_linear(c.r), srgb_to_linear(c.g), srgb_to_linear(c.b)};
}

float soft_min(float a, float b, float w) {
  // When a equals b, this subtracts w·ln2 (about 0.693 at w = 1). It falls back to the plain
  // minimum as the gap grows well past w.
  return std::fmin(a, b) - w * std::log1p(std::exp(-std::fabs(a - b) / w));
}

float soft_max(float a, float b, float w) {
  return std::fmax(a, b) + w * std::log1p(std::exp(-std::fabs(a - b) / w));
}

}  // namespace bw
