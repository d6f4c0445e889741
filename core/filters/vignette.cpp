// Lens vignetting after the cos^4 law: a gain on linear light that depends on the squared distance
// from the frame centre, looked up in a table built once per build, with the corner receiving
// 2^-amount.

#include <algorithm>
#include <array>
#include <cmath>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  return FilterSchema{
      .id = "vignette",
      .version = 1,
      .name = "vigName",
      .hint = "vigHint",
      .groups = {{"vignette",
                  "vigGroup",
                  {
                      slider("amount", "vigAmount", -2, 4, 0.1, 1,
                             {.unit = ParamUnit::Stops, .is_signed = true})
                          .with_hint("vigAmountHint"),
                      slider("shape", "vigShape", 0, 100, 1, 0, {.unit = ParamUnit::Percent})
                          .with_hint("vigShapeHint"),
                      checkbox("oval", "vigOval", false).with_hint("vigOvalHint"),
                  }}},
  };
}

constexpr size_t kSteps = 4096;  // table steps over the squared radius 0..1
using GainTable = std::array<float, kSteps + 1>;

class VignetteKernel final : public RowKernel {
 public:
  // Holds the op's table by reference, so the op must outlive the kernel.
  VignetteKernel(const GainTable& gains, float cx, float cy, float sx, float sy)
      : gains_(gains), center_x_(cx), center_y_(cy), scale_x_(sx), scale_y_(sy) {}

  void process_row(uint32_t y, Row src, RowMut dst) const override {
    const auto& lin = srgb_to_linear_table();
    const float dy = (float(y) + 0.5f) - center_y_;
    // The row's share of the squared normalised radius, computed once per row.
    const float ty = dy * dy * scale_y_;
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      const float dx = (float(x) + 0.5f) - center_x_;
      const float q = dx * dx * scale_x_ + ty;
      // Clamped to the unit radius and scaled to a table position. i is capped at 4095 so i + 1
      // stays in range, and q = 1 reads entry 4096 with fraction 1.
      const float l = std::min(std::max(q, 0.0f), 1.0f) * float(kSteps);
      const size_t i = std::min(size_t(l), kSteps - 1);
      const float gain = gains_[i] + (l - float(i)) * (gains_[i + 1] - gains_[i]);
      for (size_t c = 0; c < 3; ++c) dst[x * 3 + c] = linear_to_srgb8(lin[src[x * 3 + c]] * gain);
    }
  }

 private:
  const GainTable& gains_;
  float center_x_, center_y_;  // the frame centre in the rendered picture's pixels
  float scale_x_, scale_y_;    // squared pixel distance -> squared normalised radius
};

class VignetteOp final : public FilterOp {
 public:
  VignetteOp(float amount, float shape, bool oval) : amount_(amount), oval_(oval) {
    // With d = 2^(|amount|/2), the corner r = 1 gets f = d and dark = 2^-|amount|. Amount 1 gives
    // d ≈ 1.414 and corner gain 0.5, and a negative amount inverts the gain to brighten.
    const float d = std::exp2(std::fabs(amount) * 0.5f);
    for (size_t i = 0; i <= kSteps; ++i) {
      if (amount == 0.0f) {
        gains_[i] = 1.0f;
        continue;
      }
      // The table is indexed by squared radius, so r is its root.
      const float r = std::min(std::sqrt(float(i) * 0x1p-12f), 1.0f);
      // For shape from 0 to 1 the exponent runs 1 to 4, keeping the centre flat longer before the
      // fall.
      const float p = std::pow(r, shape * 3.0f + 1.0f);
      const float f = p * p * (d - 1.0f) + 1.0f;
      const float dark = 1.0f / (f * f);
      gains_[i] = amount > 0.0f ? dark : 1.0f / dark;
    }
  }

  KernelResult prepare(const Image&, const RenderContext& ctx) const override {
    // A zero amount copies pixels unchanged and skips the per-pixel work.
    if (amount_ == 0.0f) return make_kernel<CopyKernel>();
    const float hx = ctx.frame_width * 0.5f, hy = ctx.frame_height * 0.5f;
    // Half-extents of at least one pixel keep the scales finite on tiny frames.
    const float mx = std::max(hx, 1.0f), my = std::max(hy, 1.0f);
    float sx, sy;
    if (oval_) {
      // Oval: each axis is normalised alone, so a corner sums 0.5 + 0.5 = 1 and edge midpoints
      // reach 0.5.
      sx = 1.0f / ((mx + mx) * mx);
      sy = 1.0f / ((my + my) * my);
    } else {
      // Round: one scale serves both axes, so q = 1 exactly at the corners.
      sx = sy = 1.0f / (mx * mx + my * my);
    }
    return make_kernel<VignetteKernel>(gains_, hx - ctx.origin_x, hy - ctx.origin_y, sx, sy);
  }

 private:
  GainTable gains_{};
  float amount_;  // stops at the corner
  bool oval_;
};

OpResult build(ParamReader& p) {
  return std::make_unique<VignetteOp>(float(p.number("amount")), percent_f32(p.number("shape")),
                                      p.flag("oval"));
}

}  // namespace

const Filter& vignette_filter() {
  static const DefinedFilter f("vignette", make_schema, build);
  return f;
}

}  // namespace bw
