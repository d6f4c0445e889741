#pragma once

// Light-source extraction shared by the light filters (the `sources` parameter group, its
// settings, the median scene luminance and the light map), and the separable map blurs: the box
// blur with double-precision prefix sums, horizontal and vertical Gaussians, and a two-sided
// exponential smear.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/filter.hpp"
#include "core/image.hpp"
#include "core/lowres.hpp"
#include "core/params.hpp"
#include "core/schema.hpp"

namespace bw {

// The four parameters of the shared light-source group, in display order: threshold, headroom,
// auto_headroom, size. Each light filter puts them into a group with id "sources" and label
// "lgtGroup".
std::vector<Param> light_source_params();

// What the light-source group's parameters mean to the light map.
struct LightSourceSettings {
  std::optional<float> median;  // median linear luminance, set by the op's analysis
  float threshold = 0.8f;       // encoded luma (0..1) around which light sources start
  float headroom = 6.0f;        // largest boost of near-white pixels, in stops
  float size = 0.02f;           // light-source scale as a share of the frame's long edge
  bool auto_headroom = true;    // derive the boost from the median instead of `headroom`

  // Reads the group's four parameters from a filter's schema and parameter map; no median yet.
  static LightSourceSettings from_params(const FilterSchema& schema, const ParamMap& params);
};

// The median linear Rec. 709 luminance over every second pixel of every second row, in 4096 bins:
// (bin + 0.5) / 4096, between 0.5 / 4096 and 4095.5 / 4096.
float median_luminance(const Image& img);

// The op of a light filter: its light-source settings and the one analysis they need, the median
// luminance of the whole input, taken whenever the filter is active.
class LightSourceOp : public FilterOp {
 public:
  std::expected<void, CoreError> analyze(const Image& input) override {
    sources_.median = median_luminance(input);
    return {};
  }
  bool needs_analysis() const override { return active(); }

 protected:
  explicit LightSourceOp(LightSourceSettings sources) : sources_(sources) {}
  // Whether the filter changes anything with its current parameters.
  virtual bool active() const = 0;

  LightSourceSettings sources_;
};

// A grid_w x grid_h map of compact bright spots: the cell means of each pixel's weighted light
// (only pixels around or above the threshold count, near-white ones boosted), less twice their
// box mean over about the light-source size, floored at 0. long_edge is the whole frame's long
// side at the picture's scale. When auto_headroom is on and no median is set, the picture's own
// median is used.
Map light_map(const LightSourceSettings& settings, const Image& img, const LowResGrid& grid,
              float long_edge);

// A new width x height map: the box mean of every row with radius_x, then of every column with
// radius_y, windows clipped at the ends. width must be at least 1 and the map width * height long.
Map box_blur(std::span<const float> map, size_t width, size_t height, size_t radius_x,
             size_t radius_y);

// Gaussian blur of each row of `width` values, in place; nothing happens when width < 2 or
// sigma < 0.3.
void gaussian_blur_h(std::span<float> map, size_t width, float sigma);

// Gaussian blur of each column of a width x height map, in place; nothing happens when height < 2
// or sigma < 0.3.
void gaussian_blur_v(std::span<float> map, size_t width, size_t height, float sigma);

// Convolves a line in place with the two-sided kernel (1 - k) / (1 + k) * k^|d| (0 < k < 1): light
// spreading beyond either end is lost, so a constant line falls towards its ends.
void exp_smear(std::span<float> values, float k);
// The same smear of `in` written to `out` (as long as `in`, not overlapping it).
void exp_smear(std::span<const float> in, std::span<float> out, float k);

// N smears of one line at once: out[j] (as long as `in`, overlapping neither it nor each other)
// gets the smear of `in` with k[j]. The N chains interleave, so they cost about as much as one.
template <size_t N>
void exp_smear_n(std::span<const float> in, const std::array<float*, N>& out,
                 const std::array<float, N>& k) {
  const size_t n = in.size();
  std::array<float, N> f{};
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < N; ++j) {
      f[j] = f[j] * k[j] + in[i];
      out[j][i] = f[j];
    }
  }
  std::array<float, N> c, b{};
  for (size_t j = 0; j < N; ++j) c[j] = (1.0f - k[j]) / (1.0f + k[j]);
  for (size_t i = n; i-- > 0;) {
    for (size_t j = 0; j < N; ++j) {
      b[j] = b[j] * k[j] + in[i];
      out[j][i] = (out[j][i] + b[j] - in[i]) * c[j];
    }
  }
}

}  // namespace bw
