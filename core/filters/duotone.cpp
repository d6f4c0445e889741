// duotone: the picture's brightness printed as a gradient from an ink to a paper colour, both
// designed in OKLab and baked into a 256-entry table, then mixed with the source in 256ths.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

// The six keys match the ids of the ink and paper sliders, so a preset sets both colours; the mix
// slider has no entry.
ParamMap preset_values(int ink_hue, int ink_sat, int ink_depth, int paper_hue, int paper_sat,
                       int paper_light) {
  return {{"ink_hue", ink_hue},     {"ink_sat", ink_sat},     {"ink_depth", ink_depth},
          {"paper_hue", paper_hue}, {"paper_sat", paper_sat}, {"paper_light", paper_light}};
}

FilterSchema make_schema() {
  // One options value gives every slider below its percent unit.
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "duotone",
      .version = 1,
      .name = "duoName",
      .hint = "duoHint",
      .groups =
          {
              {"ink",
               "duoInk",
               {hue("ink_hue", "duoHue", 265,
                    {{"chipBlue", 265}, {"chipPurple", 310}, {"chipRed", 25}, {"chipSepia", 50}}),
                slider("ink_sat", "duoSat", 0, 100, 1, 60, pct).with_hint("duoSatHint"),
                slider("ink_depth", "duoDepth", 0, 60, 1, 22, pct).with_hint("duoDepthHint")}},
              {"paper",
               "duoPaper",
               {hue("paper_hue", "duoHue", 95,
                    {{"chipYellow", 95}, {"chipPeach", 60}, {"chipMint", 165}, {"chipRose", 0}}),
                slider("paper_sat", "duoSat", 0, 100, 1, 50, pct).with_hint("duoSatHint"),
                slider("paper_light", "duoLight", 60, 100, 1, 94, pct).with_hint("duoLightHint")}},
              {"mix",
               "duoMixGroup",
               {slider("mix", "duoMix", 0, 100, 1, 100, pct).with_hint("duoMixHint")}},
          },
      .presets = {
          {"blue_yellow", "duoPresetBlueYellow", preset_values(265, 60, 22, 95, 50, 94)},
          {"purple_mint", "duoPresetPurpleMint", preset_values(310, 55, 22, 165, 35, 92)},
          {"sea", "duoPresetSea", preset_values(250, 55, 18, 195, 30, 92)},
          {"sepia", "duoPresetSepia", preset_values(50, 30, 12, 75, 18, 95)},
      }};
}

// build fills the table and alpha, and prepare hands the op itself to a PixelKernel, so the op's
// state must be complete before prepare runs.
class DuotoneOp final : public FilterOp {
 public:
  std::vector<std::array<uint8_t, 3>> table;  // 256 entries: 0 is the ink, 255 the paper
  uint32_t alpha = 0;                         // weight of the gradient colour, in 256ths

  void map_pixels(Row src, RowMut dst) const override;
  KernelResult prepare(const Image&, const RenderContext&) const override {
    return make_kernel<PixelKernel>(*this);
  }
};

// Turns lightness, saturation and hue into an OKLab colour, with the hue as the angle of the a-b
// plane. Full saturation gives a chroma of 0.2, so a saturation of 0.6 gives 0.12. Both the ink
// and the paper are made here, with the ink's depth or the paper's lightness as L.
Lab ink_colour(float lightness, float sat, double hue_deg) {
  const float chroma = sat * 0.2f;
  const float angle = hue_radians(hue_deg);
  return {lightness, chroma * std::cos(angle), chroma * std::sin(angle)};
}

OpResult build(ParamReader& params) {
  auto op = std::make_unique<DuotoneOp>();
  const Lab ink = ink_colour(percent_f32(params.number("ink_depth")),
                             percent_f32(params.number("ink_sat")), params.number("ink_hue"));
  const Lab paper = ink_colour(percent_f32(params.number("paper_light")),
                               percent_f32(params.number("paper_sat")), params.number("paper_hue"));
  // The gradient is a straight line through OKLab from the ink to the paper, so the middle entries
  // are perceptual blends rather than sRGB averages.
  const float dl = paper.l - ink.l, da = paper.a - ink.a, db = paper.b - ink.b;
  op->table.resize(256);
  for (size_t i = 0; i < 256; ++i) {
    // Dividing by 255 makes t reach 1 exactly, so entry 255 is the paper and entry 0 the ink.
    const float t = float(i) / 255.0f;
    const Rgbf c = oklab_to_linear(ink.l + t * dl, ink.a + t * da, ink.b + t * db);
    op->table[i] = {linear_to_srgb8(c.r), linear_to_srgb8(c.g), linear_to_srgb8(c.b)};
  }
  // Mix percent to 256ths: 100 gives 256 and 50 gives 128. Negative input becomes 0, and the min
  // below caps the value at 256.
  const double alpha = std::max(round_half_away(params.number("mix") / 100.0 * 256.0), 0.0);
  op->alpha = std::min<uint32_t>(sat_cast<uint32_t>(alpha), 256);
  return op;
}

void DuotoneOp::map_pixels(Row src, RowMut dst) const {
  // Rounds down to whole pixels, so a trailing partial pixel is left untouched.
  const size_t n = std::min(src.size(), dst.size()) / 3 * 3;
  const uint32_t keep = 256 - alpha;
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t r = src[i], g = src[i + 1], b = src[i + 2];
    // The weights 54, 183 and 19 add to 256, so the +128 and >>8 make a rounded weighted mean of
    // the bytes. White gives (256·255+128)>>8 = 255, so the index stays within the 256 entries.
    const auto& t = table[(54 * r + 183 * g + 19 * b + 128) >> 8];
    // keep + alpha is 256, so each channel is a rounded blend that stays within 0..255. An alpha
    // of 256 outputs the table colour alone.
    dst[i] = uint8_t((r * keep + t[0] * alpha + 128) >> 8);
    dst[i + 1] = uint8_t((g * keep + t[1] * alpha + 128) >> 8);
    dst[i + 2] = uint8_t((b * keep + t[2] * alpha + 128) >> 8);
  }
}

}  // namespace

const Filter& duotone_filter() {
  static const DefinedFilter f("duotone", make_schema, build);
  return f;
}

}  // namespace bw
