#pragma once

// Low-resolution working maps. Spatial filters do their wide work (glows, blurs, guided filters,
// light maps) on a coarse grid of cells: the picture is reduced to per-cell means of some per-pixel
// quantity, the small maps are blurred or combined, and each output pixel reads them back
// bilinearly. A map is a row-major vector of grid_w * grid_h floats (index gy * grid_w + gx).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/image.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"

namespace bw {

// Calloc-backed, so large maps arrive as fresh zeroed pages that the parallel passes fault in.
using Map = std::vector<float, CallocAllocator<float>>;

// The two cell columns (or rows) a pixel blends, and the weight of the second.
struct GridTap {
  size_t i0 = 0, i1 = 0;
  float t = 0;
  bool operator==(const GridTap&) const = default;
};

// The geometry of a low-resolution map over one picture (the frame, or the region being rendered).
// Cell (gx, gy) covers columns gx * cell_x - off_x up to (gx + 1) * cell_x - off_x and the rows
// likewise, clipped to the picture.
struct LowResGrid {
  std::vector<GridTap> taps;  // one per picture column
  size_t grid_w = 0, grid_h = 0;
  uint32_t cell_x = 1, cell_y = 1;
  uint32_t off_x = 0, off_y = 0;        // the picture's corner inside the first cell, < cell size
  uint32_t origin_x = 0, origin_y = 0;  // the picture's corner in the frame (0 off the lattice)

  // Square cells starting at the picture's corner. Cell sizes must be at least 1.
  static LowResGrid create(uint32_t width, uint32_t height, uint32_t cell);
  // Rectangular cells starting at the picture's corner.
  static LowResGrid create_xy(uint32_t width, uint32_t height, uint32_t cell_x, uint32_t cell_y);
  // Square cells on the lattice of the whole frame: origin is the picture's top-left position in
  // the frame, so a region render's cells fall where the whole render's do.
  static LowResGrid at_origin(uint32_t width, uint32_t height, uint32_t cell, float origin_x,
                              float origin_y);
  // Rectangular cells on the frame's lattice.
  static LowResGrid at_origin_xy(uint32_t width, uint32_t height, uint32_t cell_x, uint32_t cell_y,
                                 float origin_x, float origin_y);

  // The frame's index of the picture's first cell column (row).
  size_t first_col() const { return origin_x / cell_x; }
  size_t first_row() const { return origin_y / cell_y; }

  size_t cells() const { return grid_w * grid_h; }

  // The map rows output row y blends, and the weight of the second.
  GridTap row_tap(uint32_t y) const;

  // Bilinear read of `map` at picture column x and the given row tap.
  float sample(std::span<const float> map, size_t x, const GridTap& row) const {
    const GridTap& c = taps[x];
    const float* r0 = map.data() + row.i0 * grid_w;
    const float* r1 = map.data() + row.i1 * grid_w;
    const float a = r0[c.i0] + (r0[c.i1] - r0[c.i0]) * c.t;
    const float b = r1[c.i0] + (r1[c.i1] - r1[c.i0]) * c.t;
    return a + (b - a) * row.t;
  }
};

// The usual cell size of a grid filter: floor(pixels) saturated to an integer and clamped to 1..32.
inline uint32_t grid_cell(float pixels) { return std::clamp(sat_u32(std::floor(pixels)), 1u, 32u); }

// Asks for `floats_per_cell` floats a cell of the grid and releases them at once, so a filter can
// fail with OutOfMemory (of that many bytes) before it builds its maps.
std::expected<void, CoreError> check_grid_memory(const LowResGrid& grid, size_t floats_per_cell);

// The cell means of an N-valued per-pixel quantity: `quantity(const uint8_t* px)` returns a
// std::array<float, N> for the pixel's R, G, B bytes. The picture must have the grid's size.
// Each grid row is summed by one task, pixel rows then cells then pixels in ascending order, in
// single precision, and scaled by 1 / (pixels in the cell).
template <size_t N, typename Quantity>
std::array<Map, N> downsample(const LowResGrid& grid, const Image& img, const Quantity& quantity) {
  using Cell = std::array<float, N>;
  std::array<Map, N> maps;
  for (Map& m : maps) m.resize(grid.cells());
  const int64_t width = img.width(), height = img.height();
  const auto span_of = [](int64_t i, uint32_t cell, uint32_t off, int64_t limit) {
    const int64_t lo = std::max<int64_t>(i * cell - off, 0);
    const int64_t hi = std::min(std::max<int64_t>((i + 1) * cell - off, 0), limit);
    return std::pair<int64_t, int64_t>{std::min(lo, hi), hi};
  };
  std::vector<std::pair<int64_t, int64_t>> cols(grid.grid_w);
  for (size_t gx = 0; gx < grid.grid_w; ++gx) {
    cols[gx] = span_of(int64_t(gx), grid.cell_x, grid.off_x, width);
  }
  parallel_for_each_range(grid.grid_h, [&](size_t first, size_t end) {
    std::vector<Cell> row_cells(grid.grid_w);
    for (size_t gy = first; gy < end; ++gy) {
      std::fill(row_cells.begin(), row_cells.end(), Cell{});
      const auto [y0, y1] = span_of(int64_t(gy), grid.cell_y, grid.off_y, height);
      for (int64_t y = y0; y < y1; ++y) {
        const uint8_t* src = img.row(uint32_t(y)).data();
        for (size_t gx = 0; gx < grid.grid_w; ++gx) {
          Cell& acc = row_cells[gx];
          for (int64_t x = cols[gx].first; x < cols[gx].second; ++x) {
            const std::array<float, N> v = quantity(src + x * 3);
            for (size_t c = 0; c < N; ++c) acc[c] += v[c];
          }
        }
      }
      const size_t at = gy * grid.grid_w;
      for (size_t gx = 0; gx < grid.grid_w; ++gx) {
        const int64_t n = (cols[gx].second - cols[gx].first) * (y1 - y0);
        const float inv = 1.0f / float(std::max<int64_t>(n, 1));
        for (size_t c = 0; c < N; ++c) maps[c][at + gx] = row_cells[gx][c] * inv;
      }
    }
  });
  return maps;
}

// The named per-pixel quantities. R, G, B are a pixel's bytes, R', G', B' their linear values and
// Y' = 0.2126 R' + 0.7152 G' + 0.0722 B'.

// (0.2126 R + 0.7152 G + 0.0722 B) / 255 on the encoded bytes.
Map downsample_luma709(const LowResGrid& grid, const Image& img);
// log2(Y' + 2^-12).
Map downsample_log_luminance(const LowResGrid& grid, const Image& img);
// (0.299 R + 0.587 G + 0.114 B) / 255 on the encoded bytes.
Map downsample_luma601(const LowResGrid& grid, const Image& img);
// R', G', B'.
std::array<Map, 3> downsample_linear_rgb(const LowResGrid& grid, const Image& img);
// (R', G', B') * (1 + (gain - 1) * smoothstep(0.75, 1, max(R, G, B) / 255)).
std::array<Map, 3> downsample_halation_rgb(const LowResGrid& grid, const Image& img, float gain);
// table[R], table[G], table[B].
std::array<Map, 3> downsample_table_rgb(const LowResGrid& grid, const Image& img,
                                        const std::array<float, 256>& table);
// (R', G', B') * (k * P * P + 1) * D with P = smoothstep(0.75, 1, Y') and, when `dark` is set,
// D = smoothstep(0.15, 0.7, Y'), else D = 1.
std::array<Map, 3> downsample_mist_rgb(const LowResGrid& grid, const Image& img, float k,
                                       bool dark);
// L, a, b, L * L, L * a, L * b of the pixel's OKLab colour.
std::array<Map, 6> downsample_oklab_stats(const LowResGrid& grid, const Image& img);

// 2 * radius + 1 Gaussian weights exp(-(i * i) / (2 * sigma * sigma)) for i = -radius..radius, not
// normalised.
std::vector<float> gaussian_weights(int32_t radius, float sigma);

// The weights of the map blurs: radius r = max(ceil(3 sigma), 1), gaussian_weights(r, sigma)
// divided by their sum; 2r + 1 values.
std::vector<float> blur_weights(float sigma);
// The radius in cells of blur_weights(sigma).
int32_t blur_radius(float sigma);

// Source pixels a region needs beyond an output pixel that reads a map on the frame's lattice
// (LowResGrid::at_origin) whose cell values depend on the cells within `reach` of them: those
// cells around the pixel's cell and the neighbour it blends with, all whole. With 1-pixel cells
// every pixel reads its own cell alone.
inline uint64_t lattice_margin(uint64_t reach, uint32_t cell) {
  return cell <= 1 ? reach : (reach + 1) * cell + cell / 2 - 1;
}

// Convolves each row of `width` values in place with centred weights (an odd count), each sum
// taken from 0 in tap order; edges repeat the border value.
void convolve_rows(std::span<float> map, size_t width, std::span<const float> weights);
// The same down each column of a width x height map.
void convolve_columns(std::span<float> map, size_t width, size_t height,
                      std::span<const float> weights);

// Blurs a width x height map in place with a separable Gaussian (sigma in cells, > 0; radius
// max(ceil(3 sigma), 1)); edges repeat the border value. width must be at least 1.
void gaussian_blur(std::span<float> map, size_t width, size_t height, float sigma);

}  // namespace bw
