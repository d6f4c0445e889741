// cross_process: film developed in the other film type's chemistry. Build bakes one curve per
// channel (an S-curve of its own strength, a lift or a mid-tone bump) mixed with the identity by
// strength into a 768-byte table; a render is three byte lookups a pixel.

#include <algorithm>
#include <array>

#include "core/filter.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "cross_process",
      .version = 1,
      .name = "xprName",
      .hint = "xprHint",
      .groups =
          {{"process",
            "xprGroup",
            {
                select("process", "xprProcess",
                       {{"slide_c41", "xprSlideC41"}, {"negative_e6", "xprNegativeE6"}},
                       "slide_c41")
                    .with_hint("xprProcessHint"),
                slider("strength", "xprStrength", 0, 100, 1, 70, pct).with_hint("xprStrengthHint"),
                slider("contrast", "xprContrast", 0, 100, 1, 50, pct).with_hint("xprContrastHint"),
            }}},
  };
}

class CrossProcessOp final : public FilterOp {
 public:
  std::array<uint8_t, 768> curve_table{};  // R, G, B blocks of 256 entries

  void map_pixels(Row src, RowMut dst) const override {
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      dst[x * 3] = curve_table[src[x * 3]];
      dst[x * 3 + 1] = curve_table[256 + src[x * 3 + 1]];
      dst[x * 3 + 2] = curve_table[512 + src[x * 3 + 2]];
    }
  }

  KernelResult prepare(const Image&, const RenderContext&) const override {
    return make_kernel<PixelKernel>(*this);
  }
};

OpResult build(ParamReader& p) {
  const bool slide = p.choice("process") == "slide_c41";
  const float strength = float(p.number("strength") / 100.0);
  const float a = float(p.number("contrast") / 100.0);
  const float kr = a * (slide ? 0.7f : 0.75f);
  const float kg = a * (slide ? 0.55f : 0.6f);
  const float kb = a * (slide ? 0.35f : 0.45f);

  auto op = std::make_unique<CrossProcessOp>();
  for (size_t i = 0; i < 256; ++i) {
    const float x = float(i) / 255.0f;
    const float xs = std::min(x, 1.0f);
    const float d = xs * xs * (3.0f - 2.0f * xs) - x;  // S-curve offset
    const float bump = (1.0f - x) * (x * 4.0f);        // 0 at black and white, 1 at mid-grey
    float curve[3];
    if (slide) {
      curve[0] = kr * d + x;
      curve[1] = bump * 0.06f + (kg * d + x);
      curve[2] = (kb * d + x) * 0.7f + 0.12f;
    } else {
      curve[0] = (kr * d + x) * 0.9f;
      curve[1] = kg * d + x;
      curve[2] = bump * 0.05f + ((kb * d + x) * 0.94f + 0.06f);
    }
    for (size_t c = 0; c < 3; ++c) {
      const float y = clampf(curve[c], 0.0f, 1.0f);
      op->curve_table[c * 256 + i] = sat_u8(((y - x) * strength + x) * 255.0f + 0.5f);
    }
  }
  return op;
}

}  // namespace

const Filter& cross_process_filter() {
  static const DefinedFilter f("cross_process", make_schema, build);
  return f;
}

}  // namespace bw
