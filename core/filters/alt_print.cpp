// alt_print: the picture as a contact print in a historical process. Luminance sets an optical
// density, each process absorbs the channels in its own proportions on its own tinted paper, and
// a paper texture (fine fibres, coarse blotches of uneven coating) placed in frame coordinates
// modulates paper and density.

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
  const SliderOpts pct{.unit = ParamUnit::Percent};
  const SliderOpts signed_pct{.unit = ParamUnit::Percent, .is_signed = true};
  return FilterSchema{
      .id = "alt_print",
      .version = 1,
      .name = "altName",
      .hint = "altHint",
      .groups = {
          {"process",
           "altGroup",
           {select("process", "altProcess",
                   {{"cyanotype", "altCyanotype"},
                    {"platinum", "altPlatinum"},
                    {"van_dyke", "altVanDyke"},
                    {"salt", "altSalt"}},
                   "cyanotype")
                .with_hint("altProcessHint"),
            slider("contrast", "altContrast", -100, 100, 1, 0, signed_pct)
                .with_hint("altContrastHint"),
            slider("exposure", "altExposure", -100, 100, 1, 0, signed_pct)
                .with_hint("altExposureHint")}},
          {"paper",
           "altPaperGroup",
           {slider("texture", "altTexture", 0, 100, 1, 35, pct).with_hint("altTextureHint"),
            slider("mix", "altMix", 0, 100, 1, 100, pct).with_hint("altMixHint")}},
      }};
}

struct PrintProcess {
  std::array<float, 3> paper;       // linear
  std::array<float, 3> absorption;  // per channel
  float density;
  float exponent;
};

// cyanotype, platinum, van_dyke, salt.
constexpr std::array<PrintProcess, 4> kPrintProcesses = {{
    {{0.95f, 0.94f, 0.90f}, {1.0f, 0.62f, 0.22f}, 1.6f, 1.1f},
    {{0.93f, 0.89f, 0.80f}, {0.86f, 0.95f, 1.0f}, 1.5f, 0.8f},
    {{0.94f, 0.91f, 0.84f}, {0.62f, 0.85f, 1.0f}, 1.7f, 1.0f},
    {{0.95f, 0.92f, 0.86f}, {0.55f, 0.80f, 1.0f}, 1.3f, 0.85f},
}};

class AltPrintOp final : public FilterOp {
 public:
  std::array<float, 3> paper{};
  std::array<float, 3> absorption{};
  float density = 0;
  float exponent = 1;
  float texture = 0;
  float mix = 1;

  void map_pixels(Row src, RowMut dst) const override;
  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;

  void print_pixel(const uint8_t* s, uint8_t* d, float fibre, float blotch) const;
};

OpResult build(ParamReader& params) {
  auto op = std::make_unique<AltPrintOp>();
  const std::string_view process = params.choice("process");
  // Any choice other than the three named ones falls back to cyanotype.
  const PrintProcess& p = process == "platinum"   ? kPrintProcesses[1]
                          : process == "van_dyke" ? kPrintProcesses[2]
                          : process == "salt"     ? kPrintProcesses[3]
                                                  : kPrintProcesses[0];
  op->paper = p.paper;
  op->absorption = p.absorption;
  // Density and exponent are scaled by 2 raised to the converted slider value. A value of zero
  // keeps the process's own number, and each unit upward doubles it.
  op->density = p.density * std::exp2(percent_f32(params.number("exposure")));
  op->exponent = p.exponent * std::exp2(percent_f32(params.number("contrast")));
  op->texture = percent_f32(params.number("texture"));
  op->mix = percent_f32(params.number("mix"));
  return op;
}

// The sRGB encoding of a linear value on the 0..255 scale, interpolated but not rounded.
float encode_unrounded(float v) {
  // Zero or below encodes to 0 and one or above to 255. Inside that range, v below 1 keeps j at
  // most 8191, so t[j + 1] reads index 8192 at most.
  if (v <= 0.0f) return 0.0f;
  if (v >= 1.0f) return 255.0f;
  const auto& t = linear_to_srgb_table();
  const float x = v * 8192.0f;
  const auto j = size_t(x);
  return t[j] + (t[j + 1] - t[j]) * (x - float(j));
}

void AltPrintOp::print_pixel(const uint8_t* s, uint8_t* d, float fibre, float blotch) const {
  const Rgbf in = srgb8_to_linear(s);
  const float lum = clampf((0.2126f * in.r + 0.7152f * in.g) + 0.0722f * in.b, 0.0f, 1.0f);
  // f is the pixel's brightness as sRGB-encoded luminance on 0..1, raised to the contrast
  // exponent. A larger exponent lowers f for mid-tones, which raises their density.
  const float f = std::pow(encode_unrounded(lum) / 255.0f, exponent);
  // Density is zero for white (f = 1), so bare paper shows there, and it reaches the full process
  // density at black. Blotch noise scales density by blotch times a quarter of the texture, and
  // the max stops a negative result.
  const float dens = std::max((blotch * (0.25f * texture) + 1.0f) * ((1.0f - f) * density), 0.0f);
  // k dims the paper where fibres lie. Example: fibre 0 and texture 0.35 give 1 - 0.35 * 0.05 *
  // 0.5 = 0.99125.
  const float k = (fibre + 1.0f) * (texture * -0.05f) * 0.5f + 1.0f;
  const float src[3] = {in.r, in.g, in.b};
  for (size_t c = 0; c < 3; ++c) {
    // Each channel is the paper colour times 10 to the power of minus absorption times density.
    // Example for cyanotype at black (density 1.6): red gives 10^-1.6, about 0.025 of the paper,
    // while blue gives 10^-0.352, about 0.445, so shadows print blue.
    const float print = std::pow(10.0f, absorption[c] * -dens) * (paper[c] * k);
    // Mix blends the print with the source in linear light before encoding.
    d[c] = linear_to_srgb8(clampf((print - src[c]) * mix + src[c], 0.0f, 1.0f));
  }
}

void AltPrintOp::map_pixels(Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3;
  // Without frame coordinates there is no noise, so fibre and blotch are 0 and only the uniform
  // paper dimming from the texture applies.
  for (size_t x = 0; x < n; ++x) print_pixel(src.data() + x * 3, dst.data() + x * 3, 0.0f, 0.0f);
}

class AltPrintKernel final : public RowKernel {
 public:
  const AltPrintOp& op;
  float fibre_scale = 1;   // pixels per fibre noise cell
  float blotch_scale = 1;  // pixels per blotch noise cell
  float fibre_weight = 0;  // fibres fade in as their cells grow from 0.75 to 2 pixels
  // Region offset within the full frame, so the noise lines up across tiles and previews.
  float origin_x = 0, origin_y = 0;

  explicit AltPrintKernel(const AltPrintOp& o) : op(o) {}
  void process_row(uint32_t y, Row src, RowMut dst) const override;
};

KernelResult AltPrintOp::prepare(const Image&, const RenderContext& ctx) const {
  auto k = std::make_unique<AltPrintKernel>(*this);
  // std::max keeps a NaN first argument, as the scale should.
  k->fibre_scale = std::max(ctx.long_edge * 0.0015f, 0.001f);
  k->blotch_scale = std::max(ctx.long_edge * 0.012f, 0.001f);
  // A smoothstep of the fibre cell size between 0.75 and 2 px. Example: a long edge of 1000 gives
  // a cell of 1.5, t = 0.6 and weight 0.36 * 1.8 = 0.648.
  const float t = clampf((k->fibre_scale - 0.75f) / 1.25f, 0.0f, 1.0f);
  k->fibre_weight = t * t * (3.0f - 2.0f * t);
  k->origin_x = ctx.origin_x;
  k->origin_y = ctx.origin_y;
  return KernelResult(std::move(k));
}

void AltPrintKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3;
  // Noise is sampled at pixel centres in frame coordinates, so the same pixel gets the same
  // texture in any tile.
  const float fy = float(y) + origin_y + 0.5f;
  for (size_t x = 0; x < n; ++x) {
    const float fx = float(x) + origin_x + 0.5f;
    const float blotch = value_noise(fx / blotch_scale, fy / blotch_scale, 2017);
    // The fibre noise call is skipped entirely when its weight is zero, which happens when cells
    // are 0.75 px or smaller.
    const float fibre = fibre_weight > 0.0f
                            ? value_noise(fx / fibre_scale, fy / fibre_scale, 1453) * fibre_weight
                            : 0.0f;
    op.print_pixel(src.data() + x * 3, dst.data() + x * 3, fibre, blotch);
  }
}

}  // namespace

const Filter& alt_print_filter() {
  static const DefinedFilter f("alt_print", make_schema, build);
  return f;
}

}  // namespace bw
