/*
 * Builds the light-source map: bright parts of the picture, boosted near white by a gain of some
 * stops, minus twice their local mean, so only highlights brighter than their surroundings remain.
 * The gain comes from the headroom setting, or in auto mode from the picture's median luminance,
 * measured here when the settings carry none. Also holds the blurs the filters share: prefix-sum
 * box means on grid maps, separable Gaussian passes and exponential smears.
 */
#include "core/lights.hpp"

#include <tbb/combinable.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "core/gamma.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/tone.hpp"

namespace bw {

std::vector<Param> light_source_params() {
  return {
      slider("threshold", "lgtThreshold", 0, 100, 1, 80, {.unit = ParamUnit::Percent})
          .with_hint("lgtThresholdHint"),
      slider("headroom", "lgtHeadroom", 0, 10, 0.1, 6, {.unit = ParamUnit::Stops})
          .with_hint("lgtHeadroomHint"),
      checkbox("auto_headroom", "lgtAuto", true).with_hint("lgtAutoHint"),
      slider("size", "lgtSize", 0.2, 10, 0.1, 2, {.unit = ParamUnit::Percent})
          .with_hint("lgtSizeHint"),
  };
}

LightSourceSettings LightSourceSettings::from_params(ParamReader& params) {
  // The median is not a parameter. light_map measures it when auto headroom is on and none was
  // set, while light_stops falls back to the plain headroom.
  return {
      .median = std::nullopt,
      .threshold = percent_f32(params.number("threshold")),
      .headroom = float(params.number("headroom")),
      .size = percent_f32(params.number("size")),
      .auto_headroom = params.flag("auto_headroom"),
  };
}

namespace {

inline float linear_luminance(const uint8_t* px) {
  const Rgbf c = srgb8_to_linear(px);
  return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
}

}  // namespace

float median_luminance(const Image& img) {
  constexpr size_t kBins = 4096;
  using Histogram = std::array<uint32_t, kBins>;
  tbb::combinable<Histogram> partial([] { return Histogram{}; });
  // Only every second row and every second column are sampled, a quarter of the pixels. Each
  // thread fills its own histogram, and the histograms are summed afterwards.
  const size_t rows = (size_t(img.height()) + 1) / 2;
  parallel_for_each_index(rows, [&](size_t i) {
    Histogram& h = partial.local();
    const uint8_t* px = img.row(uint32_t(i * 2)).data();
    for (uint32_t x = 0; x < img.width(); x += 2) {
      // 4096 bins cover linear luminance 0..1: 0.18 lands in bin 737, and pure white gives 4096,
      // which is held to bin 4095.
      const uint32_t bin = std::min(sat_u32(linear_luminance(px + size_t(x) * 3) * 4096.0f), 4095u);
      ++h[bin];
    }
  });
  Histogram total{};
  partial.combine_each([&](const Histogram& h) {
    for (size_t i = 0; i < kBins; ++i) total[i] += h[i];
  });
  uint64_t count = 0;
  for (uint32_t v : total) count += v;
  // The median is the first bin whose running count reaches half the count, rounded up. An empty
  // picture has count 0, so bin 0 is taken at once.
  const uint64_t target = (count + 1) / 2;
  uint64_t running = 0;
  size_t bin = 0;
  for (; bin < kBins; ++bin) {
    running += total[bin];
    if (running >= target) break;
  }
  // Returns the centre of the bin, at 1/4096 per bin: bin 737 gives about 0.18005.
  return (float(std::min(bin, kBins - 1)) + 0.5f) * 0.000244140625f;
}

namespace {

// Each stop of median below 0.18 asks for 1.5 stops of boost, up to the headroom.
float auto_stops(float median, float headroom) {
  // A median of 0.045 is two stops under 0.18 and gives 3 stops. Medians above 0.18 give 0, and
  // the floor keeps log2 finite for black.
  return clampf(-1.5f * std::log2(std::max(median, 0.000001f) / 0.18f), 0.0f, headroom);
}

}  // namespace

float light_stops(const LightSourceSettings& s) {
  // Auto mode counts only once a median is present; otherwise the plain headroom is used.
  return s.auto_headroom && s.median ? auto_stops(*s.median, s.headroom) : s.headroom;
}

Map light_map(const LightSourceSettings& s, const Image& img, const LowResGrid& grid,
              float long_edge) {
  float stops = s.headroom;
  if (s.auto_headroom) stops = auto_stops(s.median ? *s.median : median_luminance(img), s.headroom);
  const float gain = std::exp2(stops);
  // The threshold window is 0.1 each side on gamma-encoded luminance taken from the bytes, while
  // the energy itself uses linear luminance from the table.
  const float lo = s.threshold - 0.1f, hi = s.threshold + 0.1f;
  const auto& lin = srgb_to_linear_table();
  auto [map] = downsample<1>(grid, img, [&](const uint8_t* p) {
    const float yg =
        (0.2126f * float(p[0]) + 0.7152f * float(p[1]) + 0.0722f * float(p[2])) / 255.0f;
    const float w = smoothstep(lo, hi, yg);
    if (w <= 0.0f) return std::array<float, 1>{0.0f};
    const float y = 0.2126f * lin[p[0]] + 0.7152f * lin[p[1]] + 0.0722f * lin[p[2]];
    // The gain ramps in only between encoded luminance 0.9 and 1.0, so only near-white pixels get
    // the full 2^stops.
    return std::array<float, 1>{w * y * (1.0f + (gain - 1.0f) * smoothstep(0.9f, 1.0f, yg))};
  });

  const Map mean =
      box_blur(map, grid.grid_w, grid.grid_h, light_box_radius(s, long_edge, grid.cell_x),
               light_box_radius(s, long_edge, grid.cell_y));
  parallel_for_each_range(map.size(), [&](size_t first, size_t end) {
    // Keeps what exceeds twice the local mean: a cell of 0.5 with mean 0.1 keeps 0.3, and with
    // mean 0.3 it drops to 0.
    for (size_t i = first; i < end; ++i) map[i] = std::max(map[i] - 2.0f * mean[i], 0.0f);
  });
  // map is a structured binding, which a return statement does not move implicitly, hence the
  // std::move.
  return std::move(map);
}

size_t light_box_radius(const LightSourceSettings& s, float long_edge, uint32_t cell) {
  // With spread = long_edge * size, 4000 px at 0.02 gives 80 px, which over 8-pixel cells is
  // radius 10; the result is at least 1.
  const float spread = long_edge * s.size;
  return size_t(std::max(sat_u32(round_half_away(spread / float(cell))), 1u));
}

// Below sigma 0.3 there is no blur, the same threshold at which gaussian_blur_h and
// gaussian_blur_v do nothing.
size_t line_blur_radius(float sigma) { return sigma >= 0.3f ? size_t(blur_radius(sigma)) : 0; }

namespace {

// The box means with radius r along `lanes` side-by-side lines of n values, windows clipped at
// the ends: value i of lane x is v[i * step + x] and goes to out[i * step + x]. All sums are taken
// before any mean is written, so out may be v.
// Each lane's prefix sums run in double precision.
void box_lines(const float* v, size_t n, size_t step, size_t lanes, size_t r, float* out,
               std::vector<double>& prefix) {
  // Prefix row i holds, per lane, the sum of the first i values. The buffer is the caller's, so
  // each thread reuses one allocation across calls.
  prefix.assign((n + 1) * lanes, 0.0);
  for (size_t i = 0; i < n; ++i) {
    const float* in = v + i * step;
    const double* p = &prefix[i * lanes];
    double* q = &prefix[(i + 1) * lanes];
    for (size_t x = 0; x < lanes; ++x) q[x] = p[x] + double(in[x]);
  }
  for (size_t j = 0; j < n; ++j) {
    // The window [lo, hi) is clipped at both ends, so means near the edges average fewer values: n
    // = 5, r = 2 and j = 0 give [0, 3) and count 3. Testing r >= n - j keeps j + r + 1 from being
    // formed when r is huge.
    const size_t lo = j > r ? j - r : 0;
    const size_t hi = r >= n - j ? n : j + r + 1;
    const double* a = &prefix[lo * lanes];
    const double* b = &prefix[hi * lanes];
    const auto count = double(hi - lo);
    float* o = out + j * step;
    for (size_t x = 0; x < lanes; ++x) o[x] = float((b[x] - a[x]) / count);
  }
}

}  // namespace

Map box_blur(std::span<const float> map, size_t width, size_t height, size_t radius_x,
             size_t radius_y) {
  Map rows(width * height);
  parallel_for_each_range(height, [&](size_t first, size_t end) {
    std::vector<double> prefix;
    for (size_t y = first; y < end; ++y) {
      // Rows are blurred first into a fresh map, leaving the input untouched.
      box_lines(map.data() + y * width, width, 1, 1, radius_x, rows.data() + y * width, prefix);
    }
  });
  // Columns go in strips of side-by-side lanes, so the result needs no transposing pass, and in
  // place: a strip reads a line of memory per row, so wide strips cross fewer pages.
  constexpr size_t kStrip = 64;
  parallel_for_each_range((width + kStrip - 1) / kStrip, [&](size_t first, size_t end) {
    std::vector<double> prefix;
    for (size_t s = first; s < end; ++s) {
      const size_t x0 = s * kStrip;
      // The last strip can be narrower than kStrip. Strips cover disjoint columns, so running them
      // in parallel in place never mixes their values.
      box_lines(rows.data() + x0, height, width, std::min(kStrip, width - x0), radius_y,
                rows.data() + x0, prefix);
    }
  });
  return rows;
}

void gaussian_blur_h(std::span<float> map, size_t width, float sigma) {
  // The negated comparison also skips a NaN sigma.
  if (width < 2 || !(sigma >= 0.3f)) return;
  convolve_rows(map, width, blur_weights(sigma));
}

void gaussian_blur_v(std::span<float> map, size_t width, size_t height, float sigma) {
  if (height < 2 || !(sigma >= 0.3f)) return;
  convolve_columns(map, width, height, blur_weights(sigma));
}

void exp_smear(std::span<const float> in, std::span<float> out, float k) {
  // The input is trimmed to the output's length when it is longer.
  exp_smear_n<1>(in.first(std::min(in.size(), out.size())), {out.data()}, {k});
}

void exp_smear(std::span<float> v, float k) {
  // Works from a copy, so the result matches the two-buffer form with a separate input.
  const std::vector<float> in(v.begin(), v.end());
  exp_smear(in, v, k);
}

}  // namespace bw
