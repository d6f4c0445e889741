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
#include "core/lanes.hpp"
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

  // Reads the group's four parameters through a filter's reader; no median yet.
  static LightSourceSettings from_params(ParamReader& params);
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

// The boost light_map gives near-white pixels, in stops: headroom, or with auto_headroom the part
// of it the learnt median asks for (all of it while none was learnt).
float light_stops(const LightSourceSettings& settings);

// The radius in cells of light_map's box mean along an axis of `cell`-pixel cells: the
// light-source size in cells, rounded, at least 1.
size_t light_box_radius(const LightSourceSettings& settings, float long_edge, uint32_t cell);

// The radius in cells of gaussian_blur_h or gaussian_blur_v with this sigma: 0 when it leaves the
// map alone.
size_t line_blur_radius(float sigma);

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

// N smears of one line at once (N <= 8): out[j] (as long as `in`, overlapping neither it nor each
// other) gets the smear of `in` with k[j]. The chains run in the lanes of four-wide vectors, each
// lane the same single-precision steps as one smear, so N of them cost about as much as one.
template <size_t N>
void exp_smear_n(std::span<const float> in, const std::array<float*, N>& out,
                 const std::array<float, N>& k) {
  static_assert(N >= 1 && N <= 8);
  constexpr size_t V = (N + 3) / 4;
  v4f kv[V], c[V], f[V], b[V];
  for (size_t u = 0; u < V; ++u) kv[u] = f[u] = b[u] = splat4(0.0f);
  for (size_t j = 0; j < N; ++j) kv[j / 4][j % 4] = k[j];
  for (size_t u = 0; u < V; ++u) c[u] = (splat4(1.0f) - kv[u]) / (splat4(1.0f) + kv[u]);
  const std::array<float*, N> o = out;
  const float* v = in.data();
  const size_t n = in.size();
  for (size_t i = 0; i < n; ++i) {
    const v4f x = splat4(v[i]);
#pragma GCC unroll 2
    for (size_t u = 0; u < V; ++u) f[u] = f[u] * kv[u] + x;
#pragma GCC unroll 8
    for (size_t j = 0; j < N; ++j) o[j][i] = f[j / 4][j % 4];
  }
  for (size_t i = n; i-- > 0;) {
    const v4f x = splat4(v[i]);
#pragma GCC unroll 2
    for (size_t u = 0; u < V; ++u) b[u] = b[u] * kv[u] + x;
#pragma GCC unroll 8
    for (size_t j = 0; j < N; ++j) o[j][i] = (o[j][i] + b[j / 4][j % 4] - v[i]) * c[j / 4][j % 4];
  }
}

}  // namespace bw
