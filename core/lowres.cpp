/*
 * Builds the geometry of low-resolution grids, the per-cell means of named per-pixel quantities,
 * and the separable Gaussian blurs run on the resulting maps. make_grid sets each cell's offset
 * and the grid's size and stores one column tap per picture column; row_tap computes row taps on
 * request from the same tap_at rule. The downsample_* functions each pass a per-pixel lambda to
 * the downsample template and return its cell means. gaussian_blur builds normalised weights with
 * blur_weights and runs convolve_rows, then convolve_columns; both go through weighted_taps and
 * split their work across parallel_for_each_*.
 */
#include "core/lowres.hpp"

#include <cmath>

#include "core/gamma.hpp"
#include "core/lanes.hpp"
#include "core/numeric.hpp"

namespace bw {

namespace {

// Rounds up; the 64-bit operands keep width + offset from wrapping. Example: width 100, offset 5,
// cell 8 gives 105 / 8 rounded up, 14 cells.
size_t ceil_div(uint64_t a, uint64_t b) { return size_t((a + b - 1) / b); }

// The tap of picture position i (column or row): cell centres read their cell alone, positions
// between centres blend the two neighbours, positions outside the outer centres read the edge cell.
// The position is taken in frame coordinates (the picture starting at `origin` of the frame, on a
// lattice of cells from the frame's corner), so a region's taps carry the very weights of the
// whole render's; cells are counted from the picture's first one.
GridTap tap_at(uint32_t origin, uint32_t i, uint32_t cell, size_t count) {
  // The pixel centre in cell units, measured from the first cell centre. Example with cell 8 and
  // origin 0: i = 4 gives 4.5 / 8 - 0.5 = 0.0625, so it is cell 0 with t = 0.0625.
  float u = (float(uint32_t(origin + i)) + 0.5f) / float(cell) - 0.5f;
  // Positions before the first centre clamp here and read that cell with t = 0. For example, i = 3
  // gives -0.0625.
  u = std::max(u, 0.0f);
  const size_t first = origin / cell;
  const auto at = size_t(std::floor(u));
  // This happens only when the picture starts past its first cell's centre. Example: origin 9 and
  // cell 8 give first = 1 and u = 0.6875, so at = 0, and the picture's cell 0 is read alone.
  if (at < first) return {0, std::min<size_t>(1, count - 1), 0.0f};  // first cell alone
  // Past the last centre, i0 and i1 are both the last cell, so t has no effect there.
  const size_t i0 = std::min(at - first, count - 1);
  const size_t i1 = std::min(i0 + 1, count - 1);
  return {i0, i1, u - float(i0 + first)};
}

LowResGrid make_grid(uint32_t width, uint32_t height, uint32_t cell_x, uint32_t cell_y,
                     uint32_t origin_x, uint32_t origin_y) {
  LowResGrid g;
  g.cell_x = cell_x;
  g.cell_y = cell_y;
  g.origin_x = origin_x;
  g.origin_y = origin_y;
  // off is the picture's corner within its first cell. width + off covers that partial cell.
  // Example: origin 12, cell 8 and width 20 give off 4 and ceil(24 / 8) = 3 cells.
  const uint32_t off_x = origin_x % cell_x, off_y = origin_y % cell_y;
  g.off_x = off_x;
  g.off_y = off_y;
  g.grid_w = ceil_div(uint64_t(width) + off_x, cell_x);
  g.grid_h = ceil_div(uint64_t(height) + off_y, cell_y);
  // Only column taps are stored; row taps come from row_tap.
  g.taps.resize(width);
  for (uint32_t x = 0; x < width; ++x) g.taps[x] = tap_at(origin_x, x, cell_x, g.grid_w);
  return g;
}

// The picture's first pixel in the frame, in whole pixels.
uint32_t lattice_origin(float origin) { return sat_u32(round_half_away(std::max(origin, 0.0f))); }

inline float luminance(float r, float g, float b) {
  return 0.2126f * r + 0.7152f * g + 0.0722f * b;
}

}  // namespace

LowResGrid LowResGrid::create(uint32_t width, uint32_t height, uint32_t cell) {
  return make_grid(width, height, cell, cell, 0, 0);
}

LowResGrid LowResGrid::create_xy(uint32_t width, uint32_t height, uint32_t cell_x,
                                 uint32_t cell_y) {
  return make_grid(width, height, cell_x, cell_y, 0, 0);
}

LowResGrid LowResGrid::at_origin(uint32_t width, uint32_t height, uint32_t cell, float origin_x,
                                 float origin_y) {
  return make_grid(width, height, cell, cell, lattice_origin(origin_x), lattice_origin(origin_y));
}

LowResGrid LowResGrid::at_origin_xy(uint32_t width, uint32_t height, uint32_t cell_x,
                                    uint32_t cell_y, float origin_x, float origin_y) {
  return make_grid(width, height, cell_x, cell_y, lattice_origin(origin_x),
                   lattice_origin(origin_y));
}

GridTap LowResGrid::row_tap(uint32_t y) const { return tap_at(origin_y, y, cell_y, grid_h); }

std::expected<void, CoreError> check_grid_memory(const LowResGrid& grid, size_t floats_per_cell) {
  // The probe frees its storage on return. Only whether the allocation succeeds is kept.
  auto probe = try_alloc<float>(grid.cells() * floats_per_cell);
  if (!probe) return std::unexpected(probe.error());
  return {};
}

Map downsample_luma709(const LowResGrid& grid, const Image& img) {
  auto [m] = downsample<1>(grid, img, [](const uint8_t* p) {
    return std::array<float, 1>{luminance(float(p[0]), float(p[1]), float(p[2])) / 255.0f};
  });
  return std::move(m);
}

Map downsample_log_luminance(const LowResGrid& grid, const Image& img) {
  const auto& lin = srgb_to_linear_table();
  auto [m] = downsample<1>(grid, img, [&](const uint8_t* p) {
    const float y = luminance(lin[p[0]], lin[p[1]], lin[p[2]]);
    // The 2^-12 offset keeps black finite: Y' = 0 gives exactly -12.
    return std::array<float, 1>{std::log2(y + 0.000244140625f)};
  });
  return std::move(m);
}

Map downsample_luma601(const LowResGrid& grid, const Image& img) {
  auto [m] = downsample<1>(grid, img, [](const uint8_t* p) {
    const float y = 0.299f * float(p[0]) + 0.587f * float(p[1]) + 0.114f * float(p[2]);
    return std::array<float, 1>{y / 255.0f};
  });
  return std::move(m);
}

std::array<Map, 3> downsample_linear_rgb(const LowResGrid& grid, const Image& img) {
  const auto& lin = srgb_to_linear_table();
  return downsample<3>(grid, img, [&](const uint8_t* p) {
    return std::array<float, 3>{lin[p[0]], lin[p[1]], lin[p[2]]};
  });
}

std::array<Map, 3> downsample_halation_rgb(const LowResGrid& grid, const Image& img, float gain) {
  const auto& lin = srgb_to_linear_table();
  return downsample<3>(grid, img, [&](const uint8_t* p) {
    // Uses the encoded maximum byte. Below 0.75 * 255 the weight is 1, and at 255 it is gain.
    const float m = float(std::max({p[0], p[1], p[2]})) / 255.0f;
    const float w = 1.0f + (gain - 1.0f) * smoothstep(0.75f, 1.0f, m);
    return std::array<float, 3>{lin[p[0]] * w, lin[p[1]] * w, lin[p[2]] * w};
  });
}

std::array<Map, 3> downsample_table_rgb(const LowResGrid& grid, const Image& img,
                                        const std::array<float, 256>& table) {
  return downsample<3>(grid, img, [&](const uint8_t* p) {
    return std::array<float, 3>{table[p[0]], table[p[1]], table[p[2]]};
  });
}

std::array<Map, 3> downsample_mist_rgb(const LowResGrid& grid, const Image& img, float k,
                                       bool dark) {
  const auto& lin = srgb_to_linear_table();
  return downsample<3>(grid, img, [&](const uint8_t* p) {
    const float r = lin[p[0]], g = lin[p[1]], b = lin[p[2]];
    const float y = luminance(r, g, b);
    const float pk = smoothstep(0.75f, 1.0f, y);
    // When dark is set, pixels below 0.15 linear luminance contribute nothing.
    const float d = dark ? smoothstep(0.15f, 0.7f, y) : 1.0f;
    // f rises quadratically from 1 to k + 1 as linear luminance goes from 0.75 to 1.
    const float f = k * pk * pk + 1.0f;
    return std::array<float, 3>{r * f * d, g * f * d, b * f * d};
  });
}

std::array<Map, 6> downsample_oklab_stats(const LowResGrid& grid, const Image& img) {
  const auto& lin = srgb_to_linear_table();
  return downsample<6>(grid, img, [&](const uint8_t* p) {
    const Lab c = linear_to_oklab(lin[p[0]], lin[p[1]], lin[p[2]]);
    // Averaging the products next to L, a and b lets a cell's variance of L and its covariances
    // with a and b be formed from means.
    return std::array<float, 6>{c.l, c.a, c.b, c.l * c.l, c.l * c.a, c.l * c.b};
  });
}

std::vector<float> gaussian_weights(int32_t radius, float sigma) {
  std::vector<float> w;
  // A negative radius gives an empty vector.
  if (radius < 0) return w;
  w.reserve(size_t(radius) * 2 + 1);
  const float denom = (sigma * 2.0f) * sigma;
  for (int64_t i = -int64_t(radius); i <= radius; ++i) w.push_back(std::exp(-float(i * i) / denom));
  return w;
}

int32_t blur_radius(float sigma) { return std::max(sat_i32(std::ceil(3.0f * sigma)), 1); }

std::vector<float> blur_weights(float sigma) {
  const int32_t r = blur_radius(sigma);
  std::vector<float> w = gaussian_weights(r, sigma);
  // Dividing by the sum keeps a constant map unchanged by the blur.
  float sum = 0.0f;
  for (float v : w) sum += v;
  for (float& v : w) v /= sum;
  return w;
}

namespace {

// out[x] for x < n: the sum from 0, in tap order, of src[j][x] * w[j]. Sixteen columns at a time
// in four-lane vectors, each lane the same single-precision steps as the scalar tail.
void weighted_taps(std::span<const float* const> src, std::span<const float> w, float* out,
                   size_t n) {
  // Each src[j] is a pointer the caller has already shifted, so out[x] is a dot product of column
  // x across the taps. Wide blocks come first, then 4-wide blocks, then single columns.
  size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    v4f a = splat4(0.0f), b = a, c = a, d = a;
    for (size_t j = 0; j < w.size(); ++j) {
      const float* s = src[j] + x;
      const v4f wj = splat4(w[j]);
      a = a + load4(s) * wj;
      b = b + load4(s + 4) * wj;
      c = c + load4(s + 8) * wj;
      d = d + load4(s + 12) * wj;
    }
    store4(out + x, a);
    store4(out + x + 4, b);
    store4(out + x + 8, c);
    store4(out + x + 12, d);
  }
  for (; x + 4 <= n; x += 4) {
    v4f a = splat4(0.0f);
    for (size_t j = 0; j < w.size(); ++j) a = a + load4(src[j] + x) * splat4(w[j]);
    store4(out + x, a);
  }
  for (; x < n; ++x) {
    float sum = 0.0f;
    for (size_t j = 0; j < w.size(); ++j) sum += src[j][x] * w[j];
    out[x] = sum;
  }
}

}  // namespace

void convolve_rows(std::span<float> map, size_t width, std::span<const float> weights) {
  if (width == 0) return;
  // An odd weight count centres the kernel. Example: 5 weights give r = 2.
  const size_t r = weights.size() / 2;
  parallel_for_each_range(map.size() / width, [&](size_t first, size_t end) {
    // The row with r copies of its border values on each side, so taps need no clamping.
    std::vector<float> padded(width + 2 * r);
    // Each task owns its padded row and tap pointers, so tasks on disjoint row ranges share
    // nothing writable.
    std::vector<const float*> taps(weights.size());
    // taps[j] = padded + j makes out[x] read padded[x + j], which is row[x + j - r] with the ends
    // repeated.
    for (size_t j = 0; j < taps.size(); ++j) taps[j] = padded.data() + j;
    for (size_t y = first; y < end; ++y) {
      float* row = map.data() + y * width;
      std::fill_n(padded.begin(), r, row[0]);
      std::copy_n(row, width, padded.begin() + ptrdiff_t(r));
      std::fill_n(padded.begin() + ptrdiff_t(r + width), r, row[width - 1]);
      // The row is overwritten in place. This is safe only because its input now lives in padded.
      weighted_taps(taps, weights, row, width);
    }
  });
}

void convolve_columns(std::span<float> map, size_t width, size_t height,
                      std::span<const float> weights) {
  if (height == 0 || width == 0) return;
  // Signed so that y + k - r can go below 0 before the clamp.
  const auto r = int64_t(weights.size() / 2);
  const auto last = int64_t(height) - 1;
  // Each task takes a strip of columns: it copies the strip's input aside, then writes the strip
  // row by row, so no pass over the whole map runs outside the pool.
  constexpr size_t kStrip = 32;
  // Strips of 32 columns. The last one is narrower: width 70 gives 3 strips, the last 6 wide.
  parallel_for_each_index((width + kStrip - 1) / kStrip, [&](size_t s) {
    const size_t x0 = s * kStrip, sw = std::min(kStrip, width - x0);
    std::vector<float> copy(sw * height);
    // The copy is required. Writing rows in place would otherwise feed already-blurred rows into
    // later outputs.
    for (size_t y = 0; y < height; ++y) std::copy_n(map.data() + y * width + x0, sw, &copy[y * sw]);
    std::vector<const float*> taps(weights.size());
    for (size_t y = 0; y < height; ++y) {
      for (size_t k = 0; k < taps.size(); ++k) {
        // Row indices clamp to 0..height-1, repeating border rows. Example: y = 0, k = 0, r = 2
        // reads row 0.
        const auto sy = size_t(std::clamp<int64_t>(int64_t(y) + int64_t(k) - r, 0, last));
        taps[k] = copy.data() + sy * sw;
      }
      weighted_taps(taps, weights, map.data() + y * width + x0, sw);
    }
  });
}

void gaussian_blur(std::span<float> map, size_t width, size_t height, float sigma) {
  // Rows first, then columns, both with the same weights, so the blur is separable and the edges
  // repeat the border values.
  const std::vector<float> w = blur_weights(sigma);
  convolve_rows(map, width, w);
  convolve_columns(map, width, height, w);
}

}  // namespace bw
