// Local contrast: scales each pixel's log-luminance detail against an edge-aware base (a guided
// filter of the log-luminance by itself, on a low-resolution grid anchored to the frame), applied
// as one gain on the linear channels so hue and saturation stay.

#include <cmath>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/guided.hpp"
#include "core/lowres.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

// Changes local contrast by comparing each pixel's log2 luminance with a smoothed base that is
// built once per render. prepare lays a low-resolution grid over the source and runs a guided
// filter of the grid's log luminance by itself: it takes the means of lum and lum squared, fits a
// line per cell, then averages the line coefficients. It hands the grid and the base map to the
// row kernel. The kernel reads the base at each pixel, scales the detail by amount with weights
// that fade out in deep shadows and near white, and applies the result as one gain on the linear
// channels.
FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "local_contrast",
      .version = 1,
      .name = "lcnName",
      .hint = "lcnHint",
      .groups =
          {{"contrast",
            "lcnGroup",
            {
                slider("amount", "lcnAmount", -100, 100, 1, 40,
                       {.unit = ParamUnit::Percent, .is_signed = true})
                    .with_hint("lcnAmountHint"),
                slider("radius", "lcnRadius", 0.5, 10, 0.1, 3, pct).with_hint("lcnRadiusHint"),
                slider("edges", "lcnEdges", 0, 100, 1, 50, pct).with_hint("lcnEdgesHint"),
            }}},
  };
}

constexpr float kLogFloor = 0.000244140625f;  // 2^-12 keeps log2 of black finite

class LocalContrastKernel final : public RowKernel {
 public:
  LocalContrastKernel(LowResGrid grid, Map base, float amount)
      : grid_(std::move(grid)), base_(std::move(base)), amount_(amount) {}

  // The grid row tap is looked up once per row and reused by every grid_.sample call in that row.
  void process_row(uint32_t y, Row src, RowMut dst) const override {
    const GridTap row = grid_.row_tap(y);
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      const uint8_t* s = src.data() + x * 3;
      uint8_t* d = dst.data() + x * 3;
      const Rgbf c = srgb8_to_linear(s);
      const float y_lin = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
      const float l = std::log2(y_lin + kLogFloor);
      // luma8 weights the stored sRGB bytes rather than linear light, and it only drives the
      // shadow and highlight fades below.
      const float luma8 =
          (0.7152f * float(s[1]) + 0.2126f * float(s[0]) + 0.0722f * float(s[2])) / 255.0f;
      // The input is copied first, so pixels skipped below (black ones, or ones whose change is
      // too small) come out unchanged.
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
      if (y_lin <= 0.0f) continue;
      const float base = grid_.sample(base_, x, row);
      // ws rises from 0 at luma8 0 to 1 at 0.08, and wh falls from 1 at 0.85 to 0 at 1, so
      // midtones get the full amount; at luma8 0.5 both weights are 1.
      const float ws = smoothstep(0.0f, 0.08f, luma8);
      const float wh = 1.0f - smoothstep(0.85f, 1.0f, luma8);
      // delta is in stops: a pixel one stop above its base, with amount 0.4 and full weights, gets
      // delta 0.4, which raises its luminance by 2^0.4, about 1.32 times.
      const float delta = (l - base) * ((wh * ws) * amount_);
      if (std::fabs(delta) < 0.0001f) continue;
      // The floor added before the log is taken back off here, and the result is kept at or above
      // zero.
      const float y_new = std::max(std::exp2(l + delta) - kLogFloor, 0.0f);
      // One gain on all three linear channels keeps their ratios, so brightness changes while hue
      // and saturation stay.
      const float gain = y_new / y_lin;
      d[0] = linear_to_srgb8(c.r * gain);
      d[1] = linear_to_srgb8(c.g * gain);
      d[2] = linear_to_srgb8(c.b * gain);
    }
  }

 private:
  LowResGrid grid_;
  Map base_;  // guided-filter output: smoothed log2 luminance per cell
  float amount_;
};

class LocalContrastOp final : public FilterOp {
 public:
  LocalContrastOp(float amount, float radius, float eps)
      : amount_(amount), radius_(radius), eps_(eps) {}

  uint32_t margin(float long_edge) const override {
    // Returns zero when amount is 0, matching the copy kernel that prepare returns in that case;
    // otherwise the margin uses the same pixel radius and eighth-radius cell that prepare uses.
    if (amount_ == 0.0f) return 0;
    const float r = long_edge * radius_;
    return guided_margin(r, grid_cell(r * 0.125f));
  }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    if (amount_ == 0.0f) return make_kernel<CopyKernel>();
    const float r = ctx.long_edge * radius_;
    auto g = guided_grid(src, ctx, r, grid_cell(r * 0.125f), 8);
    if (!g) return std::unexpected(g.error());

    const size_t n = g->grid.cells();
    const Map lum = downsample_log_luminance(g->grid, src);
    std::array<Map, 2> mean{Map(n), Map(n)};  // of lum, of lum squared
    g->for_each_cell([&](size_t i) {
      mean[0][i] = lum[i];
      mean[1][i] = lum[i] * lum[i];
    });
    g->mean_each(mean);
    std::array<Map, 2> ab{Map(n), Map(n)};  // the line through each cell, then its mean
    g->for_each_cell([&](size_t i) {
      // This is the variance of log luminance over each neighbourhood, clamped at zero against
      // rounding.
      const float var = std::max(mean[1][i] - mean[0][i] * mean[0][i], 0.0f);
      // With eps 0.2, a flat patch of variance 0.02 gets a = 0.09, so its base sits near the local
      // mean and its detail is scaled. An edge of variance 2 gets a = 0.91, so the base follows
      // the edge and the edge is left mostly alone.
      ab[0][i] = var / (eps_ + var);
      ab[1][i] = mean[0][i] - ab[0][i] * mean[0][i];
    });
    g->mean_each(ab);
    Map base(n);
    g->for_each_cell([&](size_t i) { base[i] = ab[0][i] * lum[i] + ab[1][i]; });
    return make_kernel<LocalContrastKernel>(std::move(g->grid), std::move(base), amount_);
  }

 private:
  float amount_;  // -1..1, 0 is a no-op
  float radius_;  // share of the frame's long edge
  float eps_;     // guided-filter regularisation, squared stops
};

OpResult build(ParamReader& p) {
  const float amount = percent_f32(p.number("amount"));
  const float radius = percent_f32(p.number("radius"));
  const float t = clampf(percent_f32(p.number("edges")), 0.0f, 1.0f);
  // edges 0 gives eps 4 and edges 1 gives 0.01; the default 0.5 gives 4 × 0.05 = 0.2. Higher edge
  // settings therefore let smaller steps count as edges that are kept.
  const float eps = std::pow(0.0025f, t) * 4.0f;
  return std::make_unique<LocalContrastOp>(amount, radius, eps);
}

}  // namespace

const Filter& local_contrast_filter() {
  static const DefinedFilter f("local_contrast", make_schema, build);
  return f;
}

}  // namespace bw
