// Lateral chromatic aberration: the red and blue images are scaled slightly about the frame centre
// against the green one, so colour fringes grow toward the edges and vanish in the middle. Green
// passes through; red and blue are resampled bilinearly from the stored 8-bit values.

#include <algorithm>
#include <cmath>
#include <memory>

#include "core/filter.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/sample.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  const SliderOpts signed_pct{.unit = ParamUnit::Percent, .is_signed = true};
  return FilterSchema{
      .id = "chromatic",
      .version = 3,
      .name = "caName",
      .hint = "caHint",
      .groups =
          {{"aberration",
            "caGroup",
            {
                slider("amount", "caAmount", 0, 100, 1, 50, pct).with_hint("caAmountHint"),
                slider("red", "caRed", -100, 100, 1, 100, signed_pct).with_hint("caRedHint"),
                slider("blue", "caBlue", -100, 100, 1, -100, signed_pct).with_hint("caBlueHint"),
            }}},
  };
}

// Sampling positions are worked out in frame coordinates and only then moved to the rendered
// picture, so a region rounds exactly like the whole frame.
class ChromaticKernel final : public Kernel {
 public:
  ChromaticKernel(float center_x, float center_y, float origin_x, float origin_y, float scale_r,
                  float scale_b)
      : center_x_(center_x),
        center_y_(center_y),
        origin_x_(origin_x),
        origin_y_(origin_y),
        scale_r_(scale_r),
        scale_b_(scale_b) {}

  uint32_t rows_per_band() const override { return 16; }

  void process_band(uint32_t y0, const Image& src, RowMut dst) const override {
    const uint32_t w = src.width(), h = src.height();
    const size_t stride = src.stride();
    const uint8_t* base = src.bytes().data();
    const size_t rows = dst.size() / stride;
    for (size_t i = 0; i < rows; ++i) {
      const auto y = uint32_t(y0 + i);
      const float d = (float(y) + origin_y_ + 0.5f) - center_y_;
      const Tap ry = clamp_tap(d * scale_r_ + center_y_ - 0.5f - origin_y_, h);
      const Tap by = clamp_tap(d * scale_b_ + center_y_ - 0.5f - origin_y_, h);
      const uint8_t* own = base + size_t(y) * stride;
      const uint8_t* r0 = base + size_t(ry.i0) * stride;
      const uint8_t* r1 = base + size_t(ry.i1) * stride;
      const uint8_t* b0 = base + size_t(by.i0) * stride;
      const uint8_t* b1 = base + size_t(by.i1) * stride;
      uint8_t* out = dst.data() + i * stride;
      for (uint32_t x = 0; x < w; ++x) {
        const float p = (float(x) + origin_x_ + 0.5f) - center_x_;
        const Tap rx = clamp_tap(scale_r_ * p + center_x_ - 0.5f - origin_x_, w);
        const Tap bx = clamp_tap(scale_b_ * p + center_x_ - 0.5f - origin_x_, w);
        const size_t rc0 = size_t(rx.i0) * 3, rc1 = size_t(rx.i1) * 3;
        const size_t bc0 = size_t(bx.i0) * 3 + 2, bc1 = size_t(bx.i1) * 3 + 2;
        out[x * 3] = byte_of(bilerp(r0[rc0], r0[rc1], r1[rc0], r1[rc1], rx.t, ry.t));
        out[x * 3 + 1] = own[x * 3 + 1];
        out[x * 3 + 2] = byte_of(bilerp(b0[bc0], b0[bc1], b1[bc0], b1[bc1], bx.t, by.t));
      }
    }
  }

 private:
  float center_x_, center_y_;  // the frame centre in frame pixels
  float origin_x_, origin_y_;  // where the rendered picture sits in the frame
  float scale_r_, scale_b_;
};

class ChromaticOp final : public FilterOp {
 public:
  ChromaticOp(float amount, float red, float blue) : amount_(amount), red_(red), blue_(blue) {}

  uint32_t margin(float long_edge) const override {
    const float k = shift_at_corner(long_edge);
    if (still(k)) return 0;
    return sat_u32(std::ceil(k * std::max(std::fabs(red_), std::fabs(blue_)))) + 2;
  }

  KernelResult prepare(const Image&, const RenderContext& ctx) const override {
    const float k = shift_at_corner(ctx.long_edge);
    if (still(k)) return make_kernel<CopyKernel>();
    const float fw = ctx.frame_width, fh = ctx.frame_height;
    const float f = std::max(std::sqrt(fw * fw + fh * fh) * 0.5f, 1.0f);
    const float scale_r = 1.0f / (red_ * k / f + 1.0f);
    const float scale_b = 1.0f / (blue_ * k / f + 1.0f);
    return make_kernel<ChromaticKernel>(0.5f * fw, 0.5f * fh, ctx.origin_x, ctx.origin_y, scale_r,
                                        scale_b);
  }

 private:
  // Displacement in pixels of a channel at +-100 % at the frame corner.
  float shift_at_corner(float long_edge) const { return amount_ * 0.03f * long_edge; }
  // Neither channel would move by a hundredth of a pixel.
  bool still(float k) const { return std::fabs(red_) * k < 0.01f && std::fabs(blue_) * k < 0.01f; }

  float amount_, red_, blue_;
};

OpResult build(ParamReader& p) {
  const auto amount = float(p.number("amount") / 100.0);
  const auto red = float(p.number("red") / 100.0);
  const auto blue = float(p.number("blue") / 100.0);
  return std::make_unique<ChromaticOp>(amount, red, blue);
}

}  // namespace

const Filter& chromatic_filter() {
  static const DefinedFilter f("chromatic", make_schema, build);
  return f;
}

}  // namespace bw
