// Orton glow: a sharp and a blurred overexposed copy of the picture multiplied together and mixed
// with the original. Overexposure is a curve on the encoded bytes; the blur runs on a
// low-resolution grid anchored to the frame's lattice.

#include <cmath>

#include "core/filter.hpp"
#include "core/lowres.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  return FilterSchema{
      .id = "orton",
      .version = 1,
      .name = "ortName",
      .hint = "ortHint",
      .groups = {{"sandwich",
                  "ortGroup",
                  {
                      slider("exposure", "ortExposure", 0, 3, 0.1, 1, {.unit = ParamUnit::Stops})
                          .with_hint("ortExposureHint"),
                      slider("radius", "ortRadius", 0.1, 5, 0.1, 1, {.unit = ParamUnit::Percent})
                          .with_hint("ortRadiusHint"),
                      slider("strength", "ortStrength", 0, 100, 1, 60, {.unit = ParamUnit::Percent})
                          .with_hint("ortStrengthHint"),
                  }}},
  };
}

class OrtonOp;

class OrtonKernel final : public RowKernel {
 public:
  OrtonKernel(LowResGrid grid, std::array<Map, 3> blurred, const OrtonOp& op)
      : grid_(std::move(grid)), blurred_(std::move(blurred)), op_(op) {}
  void process_row(uint32_t y, Row src, RowMut dst) const override;

 private:
  LowResGrid grid_;
  std::array<Map, 3> blurred_;  // blurred overexposed R, G, B
  const OrtonOp& op_;
};

class OrtonOp final : public FilterOp {
 public:
  OrtonOp(const std::array<float, 256>& over_lut, float radius, float strength)
      : over_lut_(over_lut), radius_(radius), strength_(strength) {}

  uint32_t margin(float long_edge) const override {
    if (strength_ <= 0.0f) return 0;
    const float sigma = long_edge * radius_;
    const uint32_t cell = grid_cell(0.25f * sigma);
    const uint64_t m = uint64_t(sat_u32(std::ceil(3.0f * sigma))) + cell;
    // The blur's taps, read back bilinearly from whole cells.
    const uint64_t reach = lattice_margin(uint64_t(blur_radius(sigma / float(cell))), cell);
    return uint32_t(std::min<uint64_t>(std::max(m, reach), UINT32_MAX));
  }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    if (strength_ <= 0.0f) return make_kernel<CopyKernel>();
    const float sigma = ctx.long_edge * radius_;
    LowResGrid grid = LowResGrid::at_origin(src.width(), src.height(), grid_cell(0.25f * sigma),
                                            ctx.origin_x, ctx.origin_y);
    if (auto mem = check_grid_memory(grid, 3); !mem) return std::unexpected(mem.error());
    std::array<Map, 3> maps = downsample_table_rgb(grid, src, over_lut_);
    for (auto& m : maps) gaussian_blur(m, grid.grid_w, grid.grid_h, sigma / float(grid.cell_y));
    return make_kernel<OrtonKernel>(std::move(grid), std::move(maps), *this);
  }

  std::array<float, 256> over_lut_;  // overexposed value (0..1) of each byte
  float radius_;                     // blur sigma as a share of the long edge
  float strength_;                   // share of the effect
};

void OrtonKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const GridTap row = grid_.row_tap(y);
  const size_t n = std::min(src.size(), dst.size()) / 3;
  for (size_t x = 0; x < n; ++x) {
    for (size_t c = 0; c < 3; ++c) {
      const uint8_t s = src[x * 3 + c];
      const float g = grid_.sample(blurred_[c], x, row);
      const float v = float(s) / 255.0f;
      const float out = ((g * op_.over_lut_[s] - v) * op_.strength_ + v) * 255.0f + 0.5f;
      dst[x * 3 + c] = sat_u8(out);  // clamps to 0..255 and truncates
    }
  }
}

OpResult build(ParamReader& p) {
  const float power = std::exp2(float(p.number("exposure")));
  std::array<float, 256> lut{};
  for (int i = 0; i < 256; ++i) {
    const float c = float(i) / -255.0f + 1.0f;
    lut[size_t(i)] = 1.0f - std::pow(c, power);
  }
  return std::make_unique<OrtonOp>(lut, percent_f32(p.number("radius")),
                                   percent_f32(p.number("strength")));
}

}  // namespace

const Filter& orton_filter() {
  static const DefinedFilter f("orton", make_schema, build);
  return f;
}

}  // namespace bw
