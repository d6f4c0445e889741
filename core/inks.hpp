#pragma once

// The ink and paper model of the print filters: transparent inks filter the light the paper
// reflects, an ink on part of the area lets the rest through unfiltered, and stacked inks multiply.
// Colours are separated into ink coverages once, into 33 x 33 x 33 tables indexed by the 8-bit
// sRGB values, which the filters read back by trilinear interpolation while rendering.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace bw {

using Rgb8 = std::array<uint8_t, 3>;
// Per-channel transmittance of an ink (R, G, B), each in 0.02..1.
using Transmittance = std::array<float, 3>;

// The sRGB decoding formula of a byte, evaluated per call in single precision.
float ink_linear(uint8_t v);

// How much of the paper's light an ink lets through, per channel, from the colour the ink prints
// on that paper.
Transmittance ink_transmittance(Rgb8 ink, Rgb8 paper);

// The coverages (0..1, in ink order) that bring the print colour closest to `target` (the wanted
// linear colour divided by the paper's, per channel) in squared log error: a damped Gauss-Newton
// search from 0.3. An empty ink list gives an empty result.
std::vector<float> solve_coverages(std::span<const Transmittance> inks,
                                   std::array<float, 3> target);

// Coverages of `inks` values per entry over the grid of sRGB values i / 32 (i = 0..32) per
// channel, entry (r, g, b) at (r * 33 + g) * 33 + b.
struct SeparationTable {
  static constexpr size_t kSide = 33;
  size_t inks = 0;
  std::vector<float> values;  // kSide^3 * inks

  // Builds every entry from `separate` (rs, gs, bs on the 0..1 sRGB scale, coverages out via the
  // span of `inks` floats). Entries are computed in parallel in an isolated arena, so a caller that
  // holds a one-time initialisation while building cannot pick up a task waiting on the same one.
  static SeparationTable build(
      size_t inks, const std::function<void(float, float, float, std::span<float>)>& separate);

  // Coverage k of a pixel's bytes: trilinear between the eight grid points around it, the corners
  // summed with R as the slowest axis and B the fastest.
  float coverage(const uint8_t* px, size_t k) const;
};

}  // namespace bw
