#pragma once

// Numeric helpers every filter needs: saturating float-to-integer conversion (a plain cast of an
// out-of-range or NaN float is undefined behaviour in C++), rounding half away from zero, and the
// lowbias32 integer hash.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

namespace bw {

// Truncates toward zero and saturates at the integer type's range; NaN gives 0.
template <std::integral Int, std::floating_point F>
constexpr Int sat_cast(F v) {
  if (!(v == v)) return 0;
  constexpr F lo = F(std::numeric_limits<Int>::min());
  // The largest integer's float value may round up past it, so compare with >=.
  constexpr F hi = F(std::numeric_limits<Int>::max());
  if (v <= lo) return std::numeric_limits<Int>::min();
  if (v >= hi) return std::numeric_limits<Int>::max();
  return static_cast<Int>(v);
}

constexpr uint8_t sat_u8(float v) { return sat_cast<uint8_t>(v); }
constexpr uint32_t sat_u32(float v) { return sat_cast<uint32_t>(v); }
constexpr int32_t sat_i32(float v) { return sat_cast<int32_t>(v); }

// Rounds half away from zero (like C's roundf), in single precision.
inline float round_half_away(float v) { return std::round(v); }
inline double round_half_away(double v) { return std::round(v); }

// Rounds half away from zero and saturates to a byte; NaN gives 0.
inline uint8_t round_u8(float v) { return sat_u8(std::round(v)); }

constexpr float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The lowbias32 integer hash, wrapping 32-bit arithmetic.
constexpr uint32_t lowbias32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

}  // namespace bw
