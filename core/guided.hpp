#pragma once

// The working grid of the guided filters (chroma denoise, local contrast): cells anchored to the
// frame's lattice so a region render's cells fall where the whole render's do, box means over a
// radius in cells, and per-cell passes, all spread over the pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "core/error.hpp"
#include "core/filter.hpp"
#include "core/image.hpp"
#include "core/lowres.hpp"
#include "core/parallel.hpp"

namespace bw {

struct GuidedGrid {
  LowResGrid grid;
  size_t radius = 1;  // box radius in cells, at least 1

  // Replaces each map by its box mean with the radius both ways; the maps are blurred side by side.
  void mean_each(std::span<Map> maps) const;

  // Calls f(i) for every cell index, spread over the pool.
  template <typename F>
  void for_each_cell(F&& f) const {
    parallel_for_each_range(grid.cells(), [&](size_t first, size_t end) {
      for (size_t i = first; i < end; ++i) f(i);
    });
  }
};

// Source pixels a region needs around an output pixel of a guided filter of radius `radius_px`
// and cells of `cell` pixels whose maps take two box means: 2 radius_px and two cells, or more
// when the box radius rounds up.
uint32_t guided_margin(float radius_px, uint32_t cell);

// The grid for a guided filter of radius `radius_px` rendered pixels with square cells of `cell`
// pixels: the box radius is radius_px / cell rounded, at least 1. Fails with OutOfMemory when
// floats_per_cell floats a cell cannot be had.
std::expected<GuidedGrid, CoreError> guided_grid(const Image& src, const RenderContext& ctx,
                                                 float radius_px, uint32_t cell,
                                                 size_t floats_per_cell);

}  // namespace bw
