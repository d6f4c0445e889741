/*
 * Builds the working grid of the guided filters, the margin a region render needs around it, and
 * the box means over its maps. guided_grid anchors the cells at the render context's origin and
 * refuses grids whose maps would not fit in memory. mean_each and guided_margin both use the cell
 * radius from box_radius.
 */
#include "core/guided.hpp"

#include <algorithm>
#include <cmath>

#include "core/lights.hpp"
#include "core/numeric.hpp"

namespace bw {

void GuidedGrid::mean_each(std::span<Map> maps) const {
  // Each map is blurred on its own task and replaced by the new map box_blur returns.
  parallel_for_each_index(maps.size(), [&](size_t i) {
    maps[i] = box_blur(maps[i], grid.grid_w, grid.grid_h, radius, radius);
  });
}

namespace {

size_t box_radius(float radius_px, uint32_t cell) {
  // A 12-pixel radius over 4-pixel cells gives 3; 1 pixel over 8-pixel cells gives 0.125, which
  // rounds to 0 and is raised to 1.
  return std::max<size_t>(sat_u32(round_half_away(radius_px / float(cell))), 1);
}

}  // namespace

uint32_t guided_margin(float radius_px, uint32_t cell) {
  // Summed in 64 bits; the larger of the two reaches is taken and capped at UINT32_MAX.
  const uint64_t m = uint64_t(sat_u32(std::ceil(2.0f * radius_px))) + 2 * uint64_t(cell);
  const uint64_t reach = lattice_margin(2 * uint64_t(box_radius(radius_px, cell)), cell);
  return uint32_t(std::min<uint64_t>(std::max(m, reach), UINT32_MAX));
}

std::expected<GuidedGrid, CoreError> guided_grid(const Image& src, const RenderContext& ctx,
                                                 float radius_px, uint32_t cell,
                                                 size_t floats_per_cell) {
  GuidedGrid g{
      .grid = LowResGrid::at_origin(src.width(), src.height(), cell, ctx.origin_x, ctx.origin_y),
      .radius = box_radius(radius_px, cell),
  };
  // The memory check runs before the grid is handed out, and its error is passed on unchanged.
  if (auto mem = check_grid_memory(g.grid, floats_per_cell); !mem) {
    return std::unexpected(mem.error());
  }
  return g;
}

}  // namespace bw
