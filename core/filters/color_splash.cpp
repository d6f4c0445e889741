// color_splash: keeps the colours near one hue and turns the rest towards grey (or the reverse),
// on the encoded 8-bit values, with a chroma gate for weakly coloured pixels and a mask view.

#include <algorithm>
#include <cmath>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

// The hue chips set the target to six hues 60° apart, and tolerance and feather are angular
// distances from it.
FilterSchema make_schema() {
  const SliderOpts deg{.unit = ParamUnit::Degrees};
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "color_splash",
      .version = 1,
      .name = "splashName",
      .hint = "splashHint",
      .groups = {
          {"target",
           "splashGroupTarget",
           {hue("hue", "splashHue", 0,
                {{"chipRed", 0},
                 {"chipYellow", 60},
                 {"chipGreen", 120},
                 {"chipCyan", 180},
                 {"chipBlue", 240},
                 {"chipMagenta", 300}})
                .with_hint("splashHueHint"),
            slider("tolerance", "splashTolerance", 0, 90, 1, 20, deg)
                .with_hint("splashToleranceHint"),
            slider("feather", "splashFeather", 0, 90, 1, 20, deg).with_hint("splashFeatherHint"),
            slider("min_chroma", "splashMinChroma", 0, 100, 1, 12, pct)
                .with_hint("splashMinChromaHint")}},
          {"output",
           "splashGroupOutput",
           {slider("amount", "splashAmount", 0, 100, 1, 100, pct).with_hint("splashAmountHint"),
            checkbox("invert", "splashInvert", false).with_hint("splashInvertHint"),
            select("view", "splashView", {{"image", "splashViewImage"}, {"mask", "splashViewMask"}},
                   "image")
                .with_hint("splashViewHint")}},
      }};
}

// Keeps no per-render state, so prepare only wraps the op in a pixel kernel that calls map_pixels.
class ColorSplashOp final : public FilterOp {
 public:
  float target_hue = 0;  // degrees, 0 <= hue < 360
  float tolerance = 0;   // degrees
  float feather = 0;     // degrees
  float min_chroma = 0;  // 0..1
  float amount = 0;      // 0..1
  bool invert = false;
  bool show_mask = false;

  void map_pixels(Row src, RowMut dst) const override;
  KernelResult prepare(const Image&, const RenderContext&) const override {
    return make_kernel<PixelKernel>(*this);
  }

 private:
  float keep_weight(float r, float g, float b) const;
};

OpResult build(ParamReader& params) {
  auto op = std::make_unique<ColorSplashOp>();
  op->target_hue = float(params.number("hue"));
  op->tolerance = float(params.number("tolerance"));
  op->feather = float(params.number("feather"));
  // Percent parameters are turned into fractions; the hue and the angles stay in degrees.
  op->min_chroma = percent_f32(params.number("min_chroma"));
  op->amount = percent_f32(params.number("amount"));
  op->invert = params.flag("invert");
  op->show_mask = params.choice("view") == "mask";
  return op;
}

// How much of the pixel's colour survives, 0..1.
float ColorSplashOp::keep_weight(float r, float g, float b) const {
  // Hue is taken from the largest channel as in HSV, in sextants times 60, and chroma is the max −
  // min spread over 255. Grey pixels keep hue 0 and chroma 0.
  const float mx = std::max({r, g, b});
  const float mn = std::min({r, g, b});
  const float delta = mx - mn;
  float h = 0, c = 0;
  if (delta > 0.0f) {
    // A tie between red and another channel counts as red.
    if (r == mx) {
      h = std::fmod((g - b) / delta, 6.0f);
      if (h < 0.0f) h += 6.0f;
    } else if (g == mx) {
      h = (b - r) / delta + 2.0f;
    } else {
      h = (r - g) / delta + 4.0f;
    }
    h *= 60.0f;
    c = delta / 255.0f;
  }
  // Shortest angular distance, 0..180: target 0 and hue 350 give (350 + 180) mod 360 = 170, and
  // |170 − 180| = 10.
  float d = std::fmod(h - target_hue + 180.0f, 360.0f);
  if (d < 0.0f) d += 360.0f;
  d = std::fabs(d - 180.0f);
  const float outside = smoothstep(tolerance, tolerance + feather, d);
  // Fades weakly coloured pixels over a fixed 0.06 chroma band above min_chroma, so near-greys are
  // not kept for an incidental hue.
  const float gate = smoothstep(min_chroma, min_chroma + 0.06f, c);
  const float m = (1.0f - outside) * gate;
  // With invert set, everything except the target colours is kept.
  return invert ? 1.0f - m : m;
}

void ColorSplashOp::map_pixels(Row src, RowMut dst) const {
  // Only whole pixels are written.
  const size_t n = std::min(src.size(), dst.size()) / 3 * 3;
  for (size_t i = 0; i < n; i += 3) {
    const float r = src[i], g = src[i + 1], b = src[i + 2];
    const float m = keep_weight(r, g, b);
    if (show_mask) {
      // The mask view shows the weight as grey, after invert has been applied.
      dst[i] = dst[i + 1] = dst[i + 2] = unit_to_byte(m);
      continue;
    }
    // Rec. 709 luma weights applied directly to the encoded values.
    const float y = (r * 0.2126f + g * 0.7152f) + b * 0.0722f;
    // m = 1 leaves the pixel as it is; m = 0 with amount 1 sets every channel to y.
    const float w = (1.0f - m) * amount;
    dst[i] = level_to_byte((y - r) * w + r);
    dst[i + 1] = level_to_byte((y - g) * w + g);
    dst[i + 2] = level_to_byte((y - b) * w + b);
  }
}

}  // namespace

const Filter& color_splash_filter() {
  static const DefinedFilter f("color_splash", make_schema, build);
  return f;
}

}  // namespace bw
