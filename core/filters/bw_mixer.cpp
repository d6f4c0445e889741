// bw_mixer: black and white from a weighted mix of the encoded channels plus a constant, with an
// optional tint of the grey built once as a 256-entry colour table in OKLab.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

// Makes black and white by mixing each pixel's encoded 0..255 channel values with three weights
// and adding a constant, then writes that grey to all three channels or looks up a tinted colour
// for it. build reads the weights as fractions, divides them by their sum when normalize is set
// and the sum is not near zero, turns the constant into levels, and fills the tint table only when
// tint_on is set. map_pixels reads those fields for every pixel. The weights helper gives the
// preset parameter maps in percent.
ParamMap weights(int r, int g, int b) { return {{"wr", r}, {"wg", g}, {"wb", b}}; }

FilterSchema make_schema() {
  const SliderOpts signed_pct{.unit = ParamUnit::Percent, .is_signed = true};
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "bw_mixer",
      .version = 1,
      .name = "bwName",
      .hint = "bwHint",
      .groups =
          {
              {"weights",
               "bwGroupWeights",
               {slider("wr", "bwRed", -200, 200, 1, 21, signed_pct),
                slider("wg", "bwGreen", -200, 200, 1, 72, signed_pct),
                slider("wb", "bwBlue", -200, 200, 1, 7, signed_pct),
                checkbox("normalize", "bwNormalize", true).with_hint("bwNormalizeHint"),
                slider("k", "bwConstant", -100, 100, 1, 0, signed_pct)
                    .with_hint("bwConstantHint")}},
              {"tint",
               "bwGroupTint",
               {checkbox("tint_on", "bwTintOn", false).with_hint("bwTintOnHint"),
                hue("tint_hue", "bwTintHue", 40,
                    {{"chipSepia", 40},
                     {"chipGold", 70},
                     {"chipCyanotype", 215},
                     {"chipSelenium", 320}})
                    .visible_when("tint_on", true),
                slider("tint_sat", "bwTintSat", 0, 100, 1, 20, pct)
                    .with_hint("bwTintSatHint")
                    .visible_when("tint_on", true)}},
          },
      .presets = {
          {"luma709", "presetLuma709", weights(21, 72, 7)},
          {"luma601", "presetLuma601", weights(30, 59, 11)},
          {"average", "presetAverage", weights(33, 33, 34)},
          {"red", "presetRed", weights(100, 0, 0)},
          {"green", "presetGreen", weights(0, 100, 0)},
          {"blue", "presetBlue", weights(0, 0, 100)},
          {"orange", "presetOrange", weights(60, 40, 0)},
          {"yellow", "presetYellow", weights(40, 60, 0)},
      }};
}

using TintTable = std::array<std::array<uint8_t, 3>, 256>;

class BwMixerOp final : public FilterOp {
 public:
  // Empty when the tint is off; otherwise it is indexed by the grey byte and gives the tinted
  // output colour.
  std::optional<TintTable> tint_lut;
  // The weights multiply the encoded byte values, not linear light.
  float wr = 0, wg = 0, wb = 0;
  // In output levels: k = 10 % gives 0.1 * 255 = 25.5.
  float offset = 0;

  void map_pixels(Row src, RowMut dst) const override;
  KernelResult prepare(const Image&, const RenderContext&) const override {
    return make_kernel<PixelKernel>(*this);
  }
};

// Grey level i tinted with a chroma that vanishes at black and white and peaks in the mid-tones.
TintTable tint_table(double hue_deg, double sat_pct) {
  const float angle = hue_radians(hue_deg);
  const float c = std::cos(angle), s = std::sin(angle);
  // Chroma peaks at scale / 4 where l = 0.5, so the largest chroma is percent_f32(sat) * 0.1.
  const float scale = percent_f32(sat_pct) * 0.1f * 4.0f;
  TintTable t{};
  for (size_t i = 0; i < 256; ++i) {
    // The cube root of the linear grey is used as the OKLab lightness for the neutral.
    const float l = std::cbrt(srgb_to_linear(float(i) / 255.0f));
    // (1 - l) * l is zero at black (l = 0) and at white (l = 1), so the two ends stay neutral.
    const float chroma = (1.0f - l) * (scale * l);
    // The clamped conversion keeps the channels in range before they are encoded to bytes.
    const Rgbf rgb = oklab_to_linear_clamped(l, chroma * c, chroma * s);
    t[i] = {unit_to_byte(linear_to_srgb(rgb.r)), unit_to_byte(linear_to_srgb(rgb.g)),
            unit_to_byte(linear_to_srgb(rgb.b))};
  }
  return t;
}

OpResult build(ParamReader& params) {
  auto op = std::make_unique<BwMixerOp>();
  const double r = params.number("wr") / 100.0;
  const double g = params.number("wg") / 100.0;
  const double b = params.number("wb") / 100.0;
  // Example: 21, 72, 7 sum to 1.0 and stay unchanged. 100, 100, 100 become a third each. -100,
  // 100, 0 sum to 0 and are used as given.
  const double sum = (r + g) + b;
  // A sum near zero would blow the weights up, so it is left undivided.
  const bool divide = params.flag("normalize") && std::fabs(sum) > 0.05;
  op->wr = float(divide ? r / sum : r);
  op->wg = float(divide ? g / sum : g);
  op->wb = float(divide ? b / sum : b);
  op->offset = float(params.number("k") / 100.0 * 255.0);
  if (params.flag("tint_on")) {
    op->tint_lut = tint_table(params.number("tint_hue"), params.number("tint_sat"));
  }
  return op;
}

void BwMixerOp::map_pixels(Row src, RowMut dst) const {
  // Rounded down to whole pixels, so a trailing partial pixel is never read or written.
  const size_t n = std::min(src.size(), dst.size()) / 3 * 3;
  for (size_t i = 0; i < n; i += 3) {
    const float v =
        ((wr * float(src[i]) + wg * float(src[i + 1])) + wb * float(src[i + 2])) + offset;
    // The result is a uint8_t, so it can always index the 256-entry tint table.
    const uint8_t y = level_to_byte(v);
    if (tint_lut) {
      const auto& t = (*tint_lut)[y];
      dst[i] = t[0];
      dst[i + 1] = t[1];
      dst[i + 2] = t[2];
    } else {
      dst[i] = dst[i + 1] = dst[i + 2] = y;
    }
  }
}

}  // namespace

// The static local is built on the first call and then shared by later calls.
const Filter& bw_mixer_filter() {
  static const DefinedFilter f("bw_mixer", make_schema, build);
  return f;
}

}  // namespace bw
