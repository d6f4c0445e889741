// basic: exposure, contrast, hue rotation and saturation. Exposure and contrast go through two
// 256-entry tables; hue and saturation act in OKLab on the tone-mapped linear values.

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
  const SliderOpts stops{.unit = ParamUnit::Stops, .is_signed = true};
  const SliderOpts pct{.unit = ParamUnit::Percent, .is_signed = true};
  const SliderOpts deg{.unit = ParamUnit::Degrees, .is_signed = true};
  return FilterSchema{
      .id = "basic",
      .version = 1,
      .name = "basName",
      .hint = "basHint",
      .groups = {
          {"light",
           "basGroupLight",
           {slider("exposure", "basExposure", -3, 3, 0.05, 0, stops).with_hint("basExposureHint"),
            slider("contrast", "basContrast", -100, 100, 1, 0, pct).with_hint("basContrastHint")}},
          {"color",
           "basGroupColor",
           {slider("hue", "basHue", -180, 180, 1, 0, deg).with_hint("basHueHint"),
            slider("saturation", "basSaturation", -100, 100, 1, 0, pct)
                .with_hint("basSaturationHint")}},
      }};
}

class BasicOp final : public FilterOp {
 public:
  bool hue_sat_on = false;
  float hue_cos = 1;
  float hue_sin = 0;
  float chroma_gain = 1;
  std::array<uint8_t, 256> tone_lut{};
  std::array<float, 256> linear_lut{};

  void map_pixels(Row src, RowMut dst) const override;
  KernelResult prepare(const Image&, const RenderContext&) const override {
    return make_kernel<PixelKernel>(*this);
  }
};

// Steepens (p > 1) or flattens (p < 1) the tones around the middle, keeping 0, 0.5 and 1.
float contrast_curve(float x, float p) {
  if (x <= 0.0f || x >= 1.0f) return clampf(x, 0.0f, 1.0f);
  const float a = std::pow(x, p);
  return a / (a + std::pow(1.0f - x, p));
}

OpResult build(ParamReader& params) {
  auto op = std::make_unique<BasicOp>();
  const float e = float(params.number("exposure"));
  const float c = percent_f32(params.number("contrast"));
  const float gain = std::exp2(e);
  const float p = std::exp2(1.3f * c);
  const auto& decode = srgb_to_linear_table();
  if (e != 0.0f || c != 0.0f) {
    for (size_t i = 0; i < 256; ++i) {
      const float x = linear_to_srgb(std::min(decode[i] * gain, 1.0f));
      const float y = contrast_curve(x, p);
      op->tone_lut[i] = unit_to_byte(y);
      // From the unrounded value, so the colour stage does not see the byte quantisation.
      op->linear_lut[i] = srgb_to_linear(y);
    }
  } else {
    for (size_t i = 0; i < 256; ++i) op->tone_lut[i] = uint8_t(i);
    op->linear_lut = decode;
  }

  const float h = float(params.number("hue"));
  const float sat = percent_f32(params.number("saturation"));
  if (h != 0.0f || sat != 0.0f) {
    op->hue_sat_on = true;
    op->hue_cos = std::cos(hue_radians(h));
    op->hue_sin = std::sin(hue_radians(h));
    op->chroma_gain = sat + 1.0f;
  }
  return op;
}

// The OKLab stage of a row of n pixels, built for AVX2 too where the processor has it (plain IEEE
// lanes either way, without contraction, so the bytes are the same).
__attribute__((target_clones("avx2", "default"))) void map_colour(const BasicOp& op,
                                                                  const uint8_t* in, uint8_t* out,
                                                                  size_t n) {
  const float* lut = op.linear_lut.data();
  // Four pixels at a time; each lane does the scalar steps in the scalar order, so the bytes are
  // those of the loop below, which finishes the row.
  const v4f cs = splat4(op.hue_cos), sn = splat4(op.hue_sin), gain = splat4(op.chroma_gain);
  size_t i = 0;
  for (; i + 4 <= n; i += 4, in += 12, out += 12) {
    v4f r, g, b;
    for (int k = 0; k < 4; ++k) {
      r[k] = lut[in[3 * k]];
      g[k] = lut[in[3 * k + 1]];
      b[k] = lut[in[3 * k + 2]];
    }
    const Lab4 lab = linear_to_oklab4(r, g, b);
    const v4f a2 = gain * (lab.a * cs - lab.b * sn);
    const v4f b2 = gain * (lab.a * sn + lab.b * cs);
    const Rgb4 rgb = oklab_to_linear4(lab.l, a2, b2);
    const v4i cr = linear_to_srgb8_4(rgb.r), cg = linear_to_srgb8_4(rgb.g),
              cb = linear_to_srgb8_4(rgb.b);
    for (int k = 0; k < 4; ++k) {
      out[3 * k] = uint8_t(cr[k]);
      out[3 * k + 1] = uint8_t(cg[k]);
      out[3 * k + 2] = uint8_t(cb[k]);
    }
  }
  for (; i < n; ++i, in += 3, out += 3) {
    const Lab lab = linear_to_oklab(lut[in[0]], lut[in[1]], lut[in[2]]);
    const float a = op.chroma_gain * (lab.a * op.hue_cos - lab.b * op.hue_sin);
    const float b = op.chroma_gain * (lab.a * op.hue_sin + lab.b * op.hue_cos);
    const Rgbf rgb = oklab_to_linear(lab.l, a, b);
    out[0] = linear_to_srgb8(rgb.r);
    out[1] = linear_to_srgb8(rgb.g);
    out[2] = linear_to_srgb8(rgb.b);
  }
}

void BasicOp::map_pixels(Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3;
  const uint8_t* in = src.data();
  uint8_t* out = dst.data();
  if (!hue_sat_on) {
    for (size_t i = 0; i < n * 3; ++i) out[i] = tone_lut[in[i]];
    return;
  }
  map_colour(*this, in, out, n);
}

}  // namespace

const Filter& basic_filter() {
  static const DefinedFilter f("basic", make_schema, build);
  return f;
}

}  // namespace bw
