// aerochrome: false-colour infrared film. Infrared is estimated per pixel from red and green,
// brighter for foliage (green above red and blue) and darker for clear sky (blue above red and
// green); then infrared prints as red, red as green and green as blue. Linear light throughout.

#include <algorithm>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "aerochrome",
      .version = 1,
      .name = "aerName",
      .hint = "aerHint",
      .groups =
          {{"infrared",
            "aerGroup",
            {
                slider("wood", "aerWood", 0, 200, 1, 100, pct).with_hint("aerWoodHint"),
                slider("ir_red", "aerIrRed", 0, 100, 1, 30, pct).with_hint("aerIrRedHint"),
                slider("sky", "aerSky", 0, 100, 1, 80, pct).with_hint("aerSkyHint"),
                slider("strength", "aerStrength", 0, 100, 1, 100, pct).with_hint("aerStrengthHint"),
                checkbox("mono", "aerMono", false).with_hint("aerMonoHint"),
            }}},
  };
}

class AerochromeOp final : public FilterOp {
 public:
  float wood = 0, ir_red = 0, sky = 0, strength = 0;
  bool mono = false;

  void map_pixels(Row src, RowMut dst) const override {
    // Only whole RGB triplets in the shorter of the two rows are processed, so a trailing partial
    // pixel in dst is left as it was.
    const size_t n = std::min(src.size(), dst.size()) / 3;
    const float wood3 = 3.0f * wood;
    const float from_green = 1.0f - ir_red;
    for (size_t x = 0; x < n; ++x) {
      const auto [r, g, b] = srgb8_to_linear(&src[x * 3]);
      // Sky mask is the share of blue that exceeds the larger of red and green, and 0 when blue is
      // 0 so there is no division by zero. Example: r 0.1, g 0.2, b 0.5 gives (0.5 - 0.2) / 0.5 =
      // 0.6.
      const float sky_mask = b > 0.0f ? clampf((b - std::max(r, g)) / b, 0.0f, 1.0f) : 0.0f;
      const float foliage = std::max(g - std::max(r, b), 0.0f);
      const float dark = 1.0f - sky_mask * sky;
      // Infrared mixes red and green by ir_red, adds the green excess scaled by three times wood,
      // then dims sky by dark squared. Example: mask 0.6 with sky 0.8 gives dark 0.52 and a factor
      // of about 0.27.
      const float ir = ((ir_red * r + from_green * g) + foliage * wood3) * dark * dark;
      const float green_src = mono ? ir : r;
      const float blue_src = mono ? ir : g;
      // Strength blends linearly between each source channel and its false-colour replacement,
      // where 0 keeps the pixel and 1 gives the full shift. With mono set, all three channels take
      // the infrared value.
      dst[x * 3] = linear_to_srgb8((ir - r) * strength + r);
      dst[x * 3 + 1] = linear_to_srgb8((green_src - g) * strength + g);
      dst[x * 3 + 2] = linear_to_srgb8((blue_src - b) * strength + b);
    }
  }

  KernelResult prepare(const Image&, const RenderContext&) const override {
    // No measurement of the image is needed, so a per-pixel kernel built from map_pixels serves
    // every region.
    return make_kernel<PixelKernel>(*this);
  }
};

OpResult build(ParamReader& p) {
  auto op = std::make_unique<AerochromeOp>();
  // Slider percentages become fractions, so wood runs from 0 to 2 and the others from 0 to 1.
  op->wood = float(p.number("wood") / 100.0);
  op->ir_red = float(p.number("ir_red") / 100.0);
  op->sky = float(p.number("sky") / 100.0);
  op->strength = float(p.number("strength") / 100.0);
  op->mono = p.flag("mono");
  return op;
}

}  // namespace

const Filter& aerochrome_filter() {
  static const DefinedFilter f("aerochrome", make_schema, build);
  return f;
}

}  // namespace bw
