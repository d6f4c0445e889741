// sabattier: a print flashed with light halfway through development. Tones above a threshold
// reverse through a soft-kneed curve on the stored 8-bit values, by luminance (keeping the hue) or
// per channel, and thin light Mackie lines follow tone borders: the magnitude of a difference of
// two blurs of a low-resolution luminance map on the frame's cell lattice.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "core/filter.hpp"
#include "core/lowres.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "sabattier",
      .version = 1,
      .name = "sabName",
      .hint = "sabHint",
      .groups =
          {{"flash",
            "sabGroup",
            {
                slider("threshold", "sabThreshold", 0, 100, 1, 55, pct)
                    .with_hint("sabThresholdHint"),
                slider("reversal", "sabReversal", 0, 100, 1, 70, pct).with_hint("sabReversalHint"),
                select("mode", "sabMode",
                       {{"luma", "sabModeLuma"}, {"channels", "sabModeChannels"}}, "luma")
                    .with_hint("sabModeHint"),
                slider("lines", "sabLines", 0, 100, 1, 40, pct).with_hint("sabLinesHint"),
            }}},
  };
}

// The Mackie line width in pixels for a frame of this long edge.
inline float line_width(float long_edge) { return long_edge * 0.0015f; }

class SabattierOp;

// The line map of one render: the difference of a narrow and a wide blur of the luminance.
struct EdgeMap {
  LowResGrid grid;
  Map edges;
};

class SabattierKernel final : public RowKernel {
 public:
  SabattierKernel(std::optional<EdgeMap> lines, const SabattierOp& op)
      : lines_(std::move(lines)), op_(op) {}
  void process_row(uint32_t y, Row src, RowMut dst) const override;

 private:
  std::optional<EdgeMap> lines_;
  const SabattierOp& op_;
};

class SabattierOp final : public FilterOp {
 public:
  std::array<float, 256> reversal_curve{};  // tone (0..1) of each 8-bit tone
  float lines = 0;
  bool channels = false;

  // The reversed tones of one pixel, each in 0..1 (NaN passes through).
  std::array<float, 3> tones(const uint8_t* px) const {
    if (channels) {
      return {reversal_curve[px[0]], reversal_curve[px[1]], reversal_curve[px[2]]};
    }
    const float luma =
        ((0.2126f * float(px[0]) + 0.7152f * float(px[1])) + 0.0722f * float(px[2])) / 255.0f;
    float gain = 1.0f;
    if (luma > 0.0f) {
      const float e = luma * 255.0f;
      const size_t k = std::min<size_t>(sat_u32(e), 254);
      const float lo = reversal_curve[k];
      gain = (lo + (e - float(k)) * (reversal_curve[k + 1] - lo)) / luma;
    }
    std::array<float, 3> out;
    for (size_t c = 0; c < 3; ++c) out[c] = std::min(float(px[c]) / 255.0f * gain, 1.0f);
    return out;
  }

  void map_pixels(Row src, RowMut dst) const override {
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      const auto t = tones(&src[x * 3]);
      for (size_t c = 0; c < 3; ++c) dst[x * 3 + c] = sat_u8(t[c] * 255.0f + 0.5f);
    }
  }

  uint32_t margin(float long_edge) const override {
    if (lines <= 0.0f) return 0;
    const float w = line_width(long_edge);
    const uint32_t cell = grid_cell(0.25f * w);
    const uint64_t m = uint64_t(sat_u32(std::ceil(9.0f * w))) + cell;
    // The wide blur's taps, read back bilinearly from whole cells.
    const uint64_t reach = lattice_margin(uint64_t(blur_radius((w * 3.0f) / float(cell))), cell);
    return uint32_t(std::min<uint64_t>(std::max(m, reach), UINT32_MAX));
  }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    const float w = line_width(ctx.long_edge);
    // Below half a pixel the lines would vanish in the blur; small previews get none.
    if (lines <= 0.0f || !(w >= 0.5f)) return make_kernel<SabattierKernel>(std::nullopt, *this);
    const uint32_t cell = grid_cell(0.25f * w);
    LowResGrid grid =
        LowResGrid::at_origin(src.width(), src.height(), cell, ctx.origin_x, ctx.origin_y);
    Map far = downsample_luma709(grid, src);
    Map near = far;
    gaussian_blur(near, grid.grid_w, grid.grid_h, w / float(cell));
    gaussian_blur(far, grid.grid_w, grid.grid_h, (w * 3.0f) / float(cell));
    for (size_t i = 0; i < near.size(); ++i) near[i] -= far[i];
    return make_kernel<SabattierKernel>(EdgeMap{std::move(grid), std::move(near)}, *this);
  }
};

void SabattierKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3;
  const GridTap row = lines_ ? lines_->grid.row_tap(y) : GridTap{};
  for (size_t x = 0; x < n; ++x) {
    auto t = op_.tones(&src[x * 3]);
    if (lines_) {
      const float d = lines_->grid.sample(lines_->edges, x, row);
      const float line = std::min(std::fabs(d) * 6.0f, 1.0f) * op_.lines * 0.5f;
      for (float& v : t) v += line;
    }
    for (size_t c = 0; c < 3; ++c) dst[x * 3 + c] = sat_u8(t[c] * 255.0f + 0.5f);
  }
}

OpResult build(ParamReader& p) {
  auto op = std::make_unique<SabattierOp>();
  const float threshold = float(p.number("threshold") / 100.0);
  const float reversal = float(p.number("reversal") / 100.0);
  const float r2 = reversal + reversal;
  for (size_t i = 0; i < 256; ++i) {
    const float x = float(i) / 255.0f;
    const float c = x - threshold;
    const float q = c / 0.03f;
    // A softplus of width 0.03 rounds the bend at the threshold.
    const float ramp = q > 20.0f ? c : std::log1p(std::exp(q)) * 0.03f;
    op->reversal_curve[i] = clampf(x - ramp * r2, 0.0f, 1.0f);
  }
  op->lines = float(p.number("lines") / 100.0);
  op->channels = p.choice("mode") == "channels";
  return op;
}

}  // namespace

const Filter& sabattier_filter() {
  static const DefinedFilter f("sabattier", make_schema, build);
  return f;
}

}  // namespace bw
