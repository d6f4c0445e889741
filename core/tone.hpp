#pragma once

// Parameter conversions and byte encodings shared by the tone and colour filters, so every filter
// turns a percent or a hue into single precision the same way.

#include <cstdint>

#include "core/numeric.hpp"

namespace bw {

// A percent parameter as a fraction: divided in double precision, then narrowed.
inline float percent_f32(double v) { return float(v / 100.0); }

// A hue in degrees as radians: narrowed first, then scaled by pi/180 in single precision.
inline float hue_radians(double deg) { return float(deg) * 0.017453292f; }

// A 0..1 value as a byte, rounded half up and clamped.
inline uint8_t unit_to_byte(float v) { return sat_u8(clampf(v * 255.0f + 0.5f, 0.0f, 255.0f)); }

// A 0..255 value as a byte, rounded half up and clamped.
inline uint8_t level_to_byte(float v) { return sat_u8(clampf(v + 0.5f, 0.0f, 255.0f)); }

}  // namespace bw
