// split_tone: one tint for the shadows and another for the highlights, added to each pixel's
// OKLab chroma at unchanged lightness, crossing over around a movable pivot.

#include <algorithm>
#include <cmath>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

// The keys must match the slider ids in make_schema, or the preset values won't reach their
// sliders.
ParamMap preset_values(int shadow_hue, int shadow_sat, int light_hue, int light_sat, int balance) {
  return {{"shadow_hue", shadow_hue},
          {"shadow_sat", shadow_sat},
          {"light_hue", light_hue},
          {"light_sat", light_sat},
          {"balance", balance}};
}

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  const SliderOpts signed_pct{.unit = ParamUnit::Percent, .is_signed = true};
  return FilterSchema{
      .id = "split_tone",
      .version = 1,
      .name = "splName",
      .hint = "splHint",
      .groups =
          {
              {"shadows",
               "splShadows",
               {hue("shadow_hue", "splHue", 200,
                    {{"chipTeal", 200},
                     {"chipBlue", 240},
                     {"chipGreen", 150},
                     {"chipPurple", 300}}),
                slider("shadow_sat", "splSat", 0, 100, 1, 30, pct).with_hint("splSatHint")}},
              {"lights",
               "splLights",
               {hue("light_hue", "splHue", 55,
                    {{"chipOrange", 55}, {"chipGold", 80}, {"chipPeach", 35}, {"chipRose", 0}}),
                slider("light_sat", "splSat", 0, 100, 1, 30, pct).with_hint("splSatHint")}},
              {"balance",
               "splBalanceGroup",
               {slider("balance", "splBalance", -100, 100, 1, 0, signed_pct)
                    .with_hint("splBalanceHint")}},
          },
      .presets = {
          {"teal_orange", "splPresetTealOrange", preset_values(200, 45, 55, 40, 0)},
          {"vintage", "splPresetVintage", preset_values(150, 20, 80, 30, 10)},
          {"cold_warm", "splPresetColdWarm", preset_values(240, 35, 45, 35, 0)},
          {"dusk", "splPresetDusk", preset_values(300, 30, 40, 40, -10)},
      }};
}

class SplitToneOp final : public FilterOp {
 public:
  float shadow_a = 0, shadow_b = 0;
  float light_a = 0, light_b = 0;
  float pivot = 0.5f;  // OKLab lightness where the two tints mix half and half

  void map_pixels(Row src, RowMut dst) const override;
  // Each pixel depends only on itself, so a plain per-pixel kernel is enough.
  KernelResult prepare(const Image&, const RenderContext&) const override {
    return make_kernel<PixelKernel>(*this);
  }
};

OpResult build(ParamReader& params) {
  auto op = std::make_unique<SplitToneOp>();
  const float sh = hue_radians(params.number("shadow_hue"));
  const float lh = hue_radians(params.number("light_hue"));
  const float sk = percent_f32(params.number("shadow_sat"));
  const float lk = percent_f32(params.number("light_sat"));
  // Each tint is an OKLab a/b offset of length sk * 0.1 at angle sh, so a full-share saturation
  // gives a chroma of 0.1.
  op->shadow_a = sk * 0.1f * std::cos(sh);
  op->shadow_b = sk * 0.1f * std::sin(sh);
  op->light_a = lk * 0.1f * std::cos(lh);
  op->light_b = lk * 0.1f * std::sin(lh);
  // A balance share of 1 moves the pivot to 0.25 and -1 moves it to 0.75. Positive balance lets
  // the highlight tint reach further into the darker tones.
  op->pivot = percent_f32(params.number("balance")) * -0.25f + 0.5f;
  return op;
}

void SplitToneOp::map_pixels(Row src, RowMut dst) const {
  // Rounds down to whole pixels, so a trailing partial pixel is ignored.
  const size_t n = std::min(src.size(), dst.size()) / 3 * 3;
  // The crossover spans ±0.25 around the pivot. With the pivot at 0.5, a lightness of 0.3 gives w
  // = 0.1² × (3 − 0.2) ≈ 0.028, which is almost all shadow tint.
  const float lo = pivot - 0.25f, hi = pivot + 0.25f;
  for (size_t i = 0; i < n; i += 3) {
    const Rgbf lin = srgb8_to_linear(&src[i]);
    const Lab lab = linear_to_oklab(lin.r, lin.g, lin.b);
    const float w = smoothstep(lo, hi, lab.l);
    // Fades the tint out towards black and white so both stay neutral.
    const float f = smoothstep(0.0f, 0.12f, lab.l) * (1.0f - smoothstep(0.9f, 1.0f, lab.l));
    const float da = f * ((1.0f - w) * shadow_a + w * light_a);
    const float db = f * ((1.0f - w) * shadow_b + w * light_b);
    // Skipping the colour conversion when the offset is negligible returns the source bytes
    // unchanged instead of round-trip drift. This covers pure black and white, where f is 0.
    if (std::fabs(da) + std::fabs(db) < 1e-5f) {
      dst[i] = src[i];
      dst[i + 1] = src[i + 1];
      dst[i + 2] = src[i + 2];
      continue;
    }
    // Lightness is passed through untouched; only a and b move.
    const Rgbf out = oklab_to_linear(lab.l, lab.a + da, lab.b + db);
    dst[i] = linear_to_srgb8(out.r);
    dst[i + 1] = linear_to_srgb8(out.g);
    dst[i + 2] = linear_to_srgb8(out.b);
  }
}

}  // namespace

// The filter is built once, on first call, as a function-local static.
const Filter& split_tone_filter() {
  static const DefinedFilter f("split_tone", make_schema, build);
  return f;
}

}  // namespace bw
