// Chroma denoise: replaces each pixel's OKLab a and b by a guided-filter estimate whose guide is
// the lightness L (local mean chroma where L is flat, following L across its edges), computed on a
// low-resolution grid anchored to the frame. Lightness is left as it is.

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

// Smooths chroma noise. ChromaDenoiseOp keeps the strength, radius and regulariser from build. Its
// prepare averages OKLab L, a, b and the products LL, La and Lb over a coarse grid. From these it
// works out, per cell, a slope and an offset that predict a and b from L, averages them once more,
// and hands them to ChromaDenoiseKernel. The kernel samples the four maps at each pixel and blends
// the prediction with the pixel's own chroma. A strength of zero or less gives a zero margin and a
// copy kernel.
FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "chroma_denoise",
      .version = 1,
      .name = "cdnName",
      .hint = "cdnHint",
      .groups =
          {{"chroma",
            "cdnGroup",
            {
                slider("strength", "cdnStrength", 0, 100, 1, 80, pct).with_hint("cdnStrengthHint"),
                slider("radius", "cdnRadius", 0.2, 3, 0.05, 0.8, pct).with_hint("cdnRadiusHint"),
                slider("edges", "cdnEdges", 0, 100, 1, 50, pct).with_hint("cdnEdgesHint"),
            }}},
  };
}

class ChromaDenoiseKernel final : public RowKernel {
 public:
  // Maps in order: slope and offset of a, slope and offset of b.
  ChromaDenoiseKernel(LowResGrid grid, std::array<Map, 4> coef, float strength)
      : grid_(std::move(grid)), coef_(std::move(coef)), strength_(strength) {}

  void process_row(uint32_t y, Row src, RowMut dst) const override {
    // The row's vertical tap is worked out once and reused for every pixel in the row.
    const GridTap row = grid_.row_tap(y);
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      const Rgbf c = srgb8_to_linear(src.data() + x * 3);
      const Lab lab = linear_to_oklab(c.r, c.g, c.b);
      const float sa = grid_.sample(coef_[0], x, row), oa = grid_.sample(coef_[1], x, row);
      const float sb = grid_.sample(coef_[2], x, row), ob = grid_.sample(coef_[3], x, row);
      // The guided estimate is offset + slope * L. Strength mixes it with the original: 1 gives
      // the full estimate, 0.5 lands halfway.
      const float a = (oa + sa * lab.l - lab.a) * strength_ + lab.a;
      const float b = (ob + sb * lab.l - lab.b) * strength_ + lab.b;
      const Rgbf out = oklab_to_linear_clamped(lab.l, a, b);
      uint8_t* d = dst.data() + x * 3;
      d[0] = linear_to_srgb8(out.r);
      d[1] = linear_to_srgb8(out.g);
      d[2] = linear_to_srgb8(out.b);
    }
  }

 private:
  LowResGrid grid_;
  std::array<Map, 4> coef_;
  float strength_;
};

class ChromaDenoiseOp final : public FilterOp {
 public:
  ChromaDenoiseOp(float strength, float radius, float eps)
      : strength_(strength), radius_(radius), eps_(eps) {}

  // The radius and the cell size (a quarter of the radius) must match the ones prepare uses, or
  // the margin would not cover the grid.
  uint32_t margin(float long_edge) const override {
    if (strength_ <= 0.0f) return 0;
    const float r = long_edge * radius_;
    return guided_margin(r, grid_cell(r * 0.25f));
  }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    if (strength_ <= 0.0f) return make_kernel<CopyKernel>();
    const float r = ctx.long_edge * radius_;
    auto g = guided_grid(src, ctx, r, grid_cell(r * 0.25f), 16);
    if (!g) return std::unexpected(g.error());

    std::array<Map, 4> coef;
    {
      // The six maps are per-cell statistics in the order L, a, b, LL, La, Lb. mean_each averages
      // them before the slopes are formed.
      std::array<Map, 6> stats = downsample_oklab_stats(g->grid, src);
      g->mean_each(stats);
      const auto& [ml, ma, mb, mll, mla, mlb] = stats;
      for (auto& m : coef) m.resize(g->grid.cells());
      g->for_each_cell([&](size_t i) {
        // This is the variance of L, clamped at zero against rounding, plus eps so the divisor
        // stays positive. Where L is flat the slope goes toward zero and the offset toward the
        // mean chroma.
        const float v = std::max(mll[i] - ml[i] * ml[i], 0.0f) + eps_;
        coef[0][i] = (mla[i] - ma[i] * ml[i]) / v;
        coef[1][i] = ma[i] - coef[0][i] * ml[i];
        coef[2][i] = (mlb[i] - ml[i] * mb[i]) / v;
        coef[3][i] = mb[i] - coef[2][i] * ml[i];
      });
    }
    // The coefficients are averaged a second time, as a guided filter needs, before they are
    // sampled per pixel.
    g->mean_each(coef);
    return make_kernel<ChromaDenoiseKernel>(std::move(g->grid), std::move(coef), strength_);
  }

 private:
  float strength_;  // 0..1, 0 is a no-op
  float radius_;    // share of the frame's long edge
  float eps_;       // guided-filter regularisation, squared OKLab lightness
};

OpResult build(ParamReader& p) {
  const float strength = percent_f32(p.number("strength"));
  const float radius = percent_f32(p.number("radius"));
  const float t = clampf(percent_f32(p.number("edges")), 0.0f, 1.0f);
  // edges 0 gives 0.02, 50 gives 0.002 and 100 gives 0.0002. A smaller eps lets the estimate
  // follow edges in L more closely.
  const float eps = std::pow(0.01f, t) * 0.02f;
  return std::make_unique<ChromaDenoiseOp>(strength, radius, eps);
}

}  // namespace

// The static local is built on the first call and then shared by later calls.
const Filter& chroma_denoise_filter() {
  static const DefinedFilter f("chroma_denoise", make_schema, build);
  return f;
}

}  // namespace bw
