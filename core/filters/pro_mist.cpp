// pro_mist: a diffusion filter in front of the lens. Part of every point's light spreads into a
// wide soft halo: prepare builds the scattered light on a low-resolution grid anchored to the
// frame's lattice (near-white pixels count brighter than white), blurs it at two widths, and the
// kernel blends each pixel toward it in linear light. The black style feeds and blends only
// pixels above a luminance ramp, so shadows stay deep.

#include <algorithm>
#include <array>
#include <cmath>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/lowres.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  const auto grade = [](std::string_view id, std::string_view label, double density) {
    return Preset{id, label, ParamMap{{"density", density}}};
  };
  return FilterSchema{
      .id = "pro_mist",
      .version = 1,
      .name = "pmsName",
      .hint = "pmsHint",
      .groups =
          {{"mist",
            "pmsGroup",
            {
                select("style", "pmsStyle", {{"black", "pmsBlack"}, {"white", "pmsWhite"}}, "black")
                    .with_hint("pmsStyleHint"),
                slider("density", "pmsDensity", 0, 100, 0.5, 50, pct).with_hint("pmsDensityHint"),
                slider("radius", "pmsRadius", 0.5, 6, 0.1, 2, pct).with_hint("pmsRadiusHint"),
                slider("headroom", "pmsHeadroom", 0, 4, 0.1, 2, {.unit = ParamUnit::Stops})
                    .with_hint("pmsHeadroomHint"),
            }}},
      // Densities are written as floating-point numbers.
      .presets = {grade("grade8", "pmsGrade8", 12.5), grade("grade4", "pmsGrade4", 25.0),
                  grade("grade2", "pmsGrade2", 50.0), grade("grade1", "pmsGrade1", 100.0)},
  };
}

class MistOp;

class MistKernel final : public RowKernel {
 public:
  MistKernel(LowResGrid grid, std::array<Map, 3> mist, const MistOp& op)
      : grid_(std::move(grid)), mist_(std::move(mist)), op_(op) {}
  void process_row(uint32_t y, Row src, RowMut dst) const override;

 private:
  LowResGrid grid_;
  std::array<Map, 3> mist_;  // blurred scattered light, linear R, G, B
  const MistOp& op_;
};

class MistOp final : public FilterOp {
 public:
  float strength = 0;        // share of scattered light, at most 0.6
  float radius_frac = 0;     // halo radius, share of the long edge
  float highlight_gain = 0;  // extra weight of near-white pixels
  bool black = true;

  // Halo radius and grid cell for a frame of this long edge.
  float halo(float long_edge) const { return long_edge * radius_frac; }
  static uint32_t cell_for(float halo) { return grid_cell(0.25f * (0.3f * halo)); }

  uint32_t margin(float long_edge) const override {
    if (strength <= 0.0f) return 0;
    const float r = halo(long_edge);
    const uint32_t cell = cell_for(r);
    const uint64_t m = uint64_t(sat_u32(std::ceil(3.0f * r))) + cell;
    // The wide blur's taps, read back bilinearly from whole cells.
    const uint64_t reach = lattice_margin(uint64_t(blur_radius(r / float(cell))), cell);
    return uint32_t(std::min<uint64_t>(std::max(m, reach), UINT32_MAX));
  }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    if (strength <= 0.0f) return make_kernel<CopyKernel>();
    const float r = halo(ctx.long_edge);
    const uint32_t cell = cell_for(r);
    LowResGrid grid =
        LowResGrid::at_origin(src.width(), src.height(), cell, ctx.origin_x, ctx.origin_y);
    // Three maps and their wide copies.
    if (auto mem = check_grid_memory(grid, 6); !mem) return std::unexpected(mem.error());
    std::array<Map, 3> maps = downsample_mist_rgb(grid, src, highlight_gain, black);
    const float sigma_near = (0.3f * r) / float(cell);
    const float sigma_far = r / float(cell);
    for (Map& near : maps) {
      Map far = near;
      gaussian_blur(near, grid.grid_w, grid.grid_h, sigma_near);
      gaussian_blur(far, grid.grid_w, grid.grid_h, sigma_far);
      for (size_t i = 0; i < near.size(); ++i) near[i] = 0.6f * far[i] + 0.4f * near[i];
    }
    return make_kernel<MistKernel>(std::move(grid), std::move(maps), *this);
  }
};

void MistKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const GridTap row = grid_.row_tap(y);
  const size_t n = std::min(src.size(), dst.size()) / 3;
  for (size_t x = 0; x < n; ++x) {
    const Rgbf u = srgb8_to_linear(&src[x * 3]);
    // The share of its own light a pixel gives up to the mist.
    const float own =
        op_.black ? smoothstep(0.15f, 0.7f, 0.2126f * u.r + 0.7152f * u.g + 0.0722f * u.b) : 1.0f;
    const float ch[3] = {u.r, u.g, u.b};
    for (size_t c = 0; c < 3; ++c) {
      const float mist = grid_.sample(mist_[c], x, row);
      dst[x * 3 + c] = linear_to_srgb8(ch[c] + op_.strength * (mist - own * ch[c]));
    }
  }
}

OpResult build(ParamReader& p) {
  auto op = std::make_unique<MistOp>();
  op->strength = 0.6f * float(std::clamp(p.number("density") / 100.0, 0.0, 1.0));
  op->radius_frac = float(p.number("radius") / 100.0);
  const float headroom = float(p.number("headroom"));
  op->highlight_gain = std::exp2(std::min(std::max(headroom, 0.0f), 8.0f)) - 1.0f;
  op->black = p.choice("style") != "white";
  return op;
}

}  // namespace

const Filter& pro_mist_filter() {
  static const DefinedFilter f("pro_mist", make_schema, build);
  return f;
}

}  // namespace bw
