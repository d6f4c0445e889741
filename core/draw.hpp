#pragma once

// Pieces shared by the filters that draw seeded marks and coloured light: counter-based random
// draws, the `variant` seed rule, hue to colour, soft limits in stops and anti-aliased coverage.
// Single precision throughout, so every filter gets the same bits from the same inputs.

#include <cstdint>

#include "core/gamma.hpp"
#include "core/numeric.hpp"

namespace bw {

// Draw n of a stream whose key is already hashed: lowbias32(key ^ n * golden) scaled to [0, 1]
// (the largest hashes round up to exactly 1). Each element takes its own block of counters, so
// changing how many elements are drawn never moves the others.
inline float stream_draw(uint32_t key, uint32_t n) {
  return float(lowbias32(key ^ (n * 0x9E3779B9u))) * 0x1p-32f;
}

// Draw n of the stream of a plain seed.
inline float seed_draw(uint32_t seed, uint32_t n) { return stream_draw(lowbias32(seed), n); }

// The seed of a `variant` slider: rounded half away from zero, clamped to 1..1000.
inline uint32_t variant_seed(double variant) {
  const double v = round_half_away(variant);
  if (!(v >= 1.0)) return 1;
  return v >= 1000.0 ? 1000u : uint32_t(v);
}

// The fully saturated, full-value HSV colour of a hue in degrees, each channel decoded from sRGB
// with the formula (not the table).
Rgbf hue_to_linear(float hue_deg);

// Smooth limits: the plain minimum or maximum eased over a width w (in stops where used).
float soft_min(float a, float b, float w);
float soft_max(float a, float b, float w);

// The cubic ease (3 - 2t) t t of a fraction t already in 0..1.
inline float smooth_weight(float t) { return (3.0f - 2.0f * t) * t * t; }

// Coverage of a shape at signed distance d pixels outside its edge.
inline float aa_coverage(float d) { return clampf(0.5f - d, 0.0f, 1.0f); }

}  // namespace bw
