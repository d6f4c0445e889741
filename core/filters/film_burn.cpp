// film_burn: a band parallel to one frame edge burned to white, falling off across a short ragged
// edge through yellow, orange and brown, with grain in the fringe. The burn colours come from a
// fixed ramp turned in OKLab to the chosen fringe hue and are screened over the picture in linear
// light. Edge noise and grain live in whole-frame coordinates, so regions match the whole render.

#include <algorithm>
#include <array>
#include <cmath>

#include "core/draw.hpp"
#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "film_burn",
      .version = 1,
      .name = "brnName",
      .hint = "brnHint",
      .groups =
          {
              {"band",
               "brnBandGroup",
               {select("side", "brnSide",
                       {{"left", "brnLeft"},
                        {"right", "brnRight"},
                        {"top", "brnTop"},
                        {"bottom", "brnBottom"}},
                       "right")
                    .with_hint("brnSideHint"),
                slider("position", "brnPosition", 0, 100, 1, 0, pct).with_hint("brnPositionHint"),
                slider("width", "brnWidth", 1, 100, 1, 40, pct).with_hint("brnWidthHint")}},
              {"edge",
               "brnEdgeGroup",
               {slider("contrast", "brnContrast", 0, 100, 1, 50, pct).with_hint("brnContrastHint"),
                slider("ragged", "brnRagged", 0, 100, 1, 50, pct).with_hint("brnRaggedHint"),
                slider("variant", "brnVariant", 1, 100, 1, 1).with_hint("brnVariantHint"),
                hue("hue", "brnHue", 40,
                    {{"chipRed", 5},
                     {"chipOrange", 40},
                     {"chipYellow", 55},
                     {"chipMagenta", 330}})}},
          },
      .presets = {},
      .dice = {dice_param("side"), dice_range("position", 0, 25), dice_range("width", 8, 45),
               dice_range("contrast", 30, 85), dice_range("ragged", 20, 85),
               dice_range("variant", 1, 100), dice_range("hue", 15, 50)},
  };
}

enum class BurnSide : uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

// 1/1675 in single precision: the transition width at contrast 50, in long-edge units.
constexpr float kEdgeUnit = 0.0005970149f;

// Burn colours (linear RGB) for the levels 30, 31, ... 100.
constexpr std::array<Rgbf, 71> kBurnTable = {{
    {0.0028f, 0, 0},
    {0.0033f, 0, 0},
    {0.0038f, 0, 0},
    {0.0043f, 0, 0},
    {0.005f, 0, 0},
    {0.0057f, 0, 0},
    {0.0067f, 0, 0},
    {0.0079f, 0, 0},
    {0.0091f, 0, 0},
    {0.0105f, 0, 0},
    {0.0124f, 0.0002f, 0},
    {0.0145f, 0.0004f, 0},
    {0.0169f, 0.0007f, 0},
    {0.02f, 0.0012f, 0},
    {0.0237f, 0.0018f, 0},
    {0.0283f, 0.0026f, 0},
    {0.0337f, 0.0035f, 0},
    {0.04f, 0.0046f, 0},
    {0.0481f, 0.0061f, 0},
    {0.0578f, 0.0079f, 0},
    {0.0696f, 0.0102f, 0},
    {0.0848f, 0.0135f, 0},
    {0.1034f, 0.0179f, 0},
    {0.1271f, 0.024f, 0},
    {0.1569f, 0.0326f, 0},
    {0.1948f, 0.0443f, 0},
    {0.2445f, 0.061f, 0.0005f},
    {0.3073f, 0.0836f, 0.0013f},
    {0.3839f, 0.1151f, 0.003f},
    {0.4816f, 0.1689f, 0.0088f},
    {0.6015f, 0.2651f, 0.0306f},
    {0.6962f, 0.38f, 0.0742f},
    {0.7414f, 0.4763f, 0.127f},
    {0.7667f, 0.5573f, 0.1847f},
    {0.7822f, 0.6271f, 0.2494f},
    {0.7928f, 0.688f, 0.3229f},
    {0.7996f, 0.7385f, 0.4011f},
    {0.8047f, 0.7782f, 0.4795f},
    {0.8113f, 0.8096f, 0.5538f},
    {0.8208f, 0.8361f, 0.6223f},
    {0.832f, 0.8575f, 0.6818f},
    {0.8431f, 0.8734f, 0.7321f},
    {0.8554f, 0.8871f, 0.7757f},
    {0.869f, 0.8988f, 0.8125f},
    {0.8812f, 0.9077f, 0.8417f},
    {0.8932f, 0.9155f, 0.8662f},
    {0.9051f, 0.9229f, 0.8869f},
    {0.9161f, 0.9299f, 0.9047f},
    {0.926f, 0.9367f, 0.9193f},
    {0.9354f, 0.9435f, 0.9316f},
    {0.9439f, 0.9499f, 0.9415f},
    {0.9518f, 0.9561f, 0.9504f},
    {0.9585f, 0.9617f, 0.9578f},
    {0.9642f, 0.9665f, 0.9641f},
    {0.9696f, 0.9712f, 0.9698f},
    {0.9746f, 0.9758f, 0.975f},
    {0.9784f, 0.9793f, 0.9789f},
    {0.9815f, 0.9823f, 0.9822f},
    {0.9843f, 0.985f, 0.9849f},
    {0.9872f, 0.9878f, 0.9877f},
    {0.9894f, 0.9899f, 0.9899f},
    {0.9913f, 0.9917f, 0.9917f},
    {0.993f, 0.9934f, 0.9935f},
    {0.9946f, 0.9949f, 0.995f},
    {0.9955f, 0.9957f, 0.9959f},
    {0.9971f, 0.9974f, 0.9976f},
    {0.9983f, 0.9986f, 0.9987f},
    {0.9989f, 0.9992f, 0.9993f},
    {0.9993f, 0.9996f, 0.9997f},
    {0.9998f, 1, 1},
    {1, 1, 1},
}};

// Ragged-edge octaves: frequency in cells per long edge and weight, with per-octave offsets.
struct Octave {
  // Weights are multiples of kEdgeUnit, scaled by ragged; x0 and y0 shift each octave so the
  // octaves' lattices do not line up.
  float freq, weight, x0, y0;
};
// Frequencies double from 3 to 384 cells per long edge; prepare fades out octaves finer than the
// render can show.
constexpr std::array<Octave, 8> kRaggedOctaves = {{
    {3, 9, 0.0f, 0.0f},
    {6, 5, 0.37f, -0.71f},
    {12, 5, 0.74f, -1.42f},
    {24, 7, 1.11f, -2.13f},
    {48, 9, 1.48f, -2.84f},
    {96, 7, 1.85f, -3.55f},
    {192, 4, 2.22f, -4.26f},
    {384, 3, 2.59f, -4.97f},
}};

// Index i holds level i * 0.25, so the kernel indexes with four times the level.
constexpr size_t kRampSize = 401;  // burn levels 0, 0.25, ... 100

class FilmBurnOp final : public FilterOp {
 public:
  std::array<Rgbf, kRampSize> ramp{};
  float position = 0;
  float width = 0;
  float edge = 0;  // base transition width, long-edge units
  float ragged = 0;
  // The near and far boundaries get separate seeds, so the two edges of the band are ragged
  // independently.
  uint32_t seed_near = 0, seed_far = 0, seed_grain = 0;
  BurnSide side = BurnSide::Right;

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;
};

// The unrotated burn colour of level x (0 untouched, 100 white).
Rgbf base_burn(float x) {
  // Level 0 or below is black, and the screen blend leaves the picture untouched under black.
  if (x <= 0.0f) return {0, 0, 0};
  if (x < 30.0f) {
    // A faint dark red that meets the table's first entry at level 30.
    const float s = std::min(x / 12.0f, 1.0f);
    // The first factor ramps in over levels 0 to 12, and the exponential equals 1 at level 30.
    const float v = smooth_weight(s) * std::exp((x - 30.0f) / 7.0f);
    return {0.0028f * v, 0, 0};
  }
  if (x >= 100.0f) return {1, 1, 1};
  // Level 45.5 gives a = 15.5, blending entries 15 and 16 equally; levels below 100 keep i + 1 at
  // most 70, inside the 71 entries.
  const float a = x - 30.0f;
  const auto i = size_t(a);
  const float t = a - float(i);
  const Rgbf& p = kBurnTable[i];
  const Rgbf& q = kBurnTable[i + 1];
  return {p.r + (q.r - p.r) * t, p.g + (q.g - p.g) * t, p.b + (q.b - p.b) * t};
}

// OKLab hue angle from LMS cone values (before the cube root).
float lms_hue_angle(float l, float m, float s) {
  // Cube roots, then the a and b rows of the OKLab transform; the hue is atan2(b, a) in radians.
  const float l_ = std::cbrt(l), m_ = std::cbrt(m), s_ = std::cbrt(s);
  const float a = 1.9779985f * l_ - 2.4285922f * m_ + 0.4505937f * s_;
  const float b = 0.025904037f * l_ + 0.78277177f * m_ - 0.80867577f * s_;
  return std::atan2(b, a);
}

OpResult build(ParamReader& params) {
  auto op = std::make_unique<FilmBurnOp>();
  const std::string_view side = params.choice("side");
  op->side = side == "left"     ? BurnSide::Left
             : side == "top"    ? BurnSide::Top
             : side == "bottom" ? BurnSide::Bottom
                                : BurnSide::Right;
  const uint32_t v = variant_seed(params.number("variant"));
  // All three seeds follow from the variant number alone, so one variant gives the same edges and
  // grain on every build.
  op->seed_near = lowbias32(v ^ 0xb0b50000u);
  op->seed_far = lowbias32(op->seed_near ^ 1u);
  op->seed_grain = lowbias32(op->seed_near ^ 2u);
  op->position = percent_f32(params.number("position"));
  op->width = percent_f32(params.number("width"));
  const float k = percent_f32(params.number("contrast"));
  // Contrast sets the transition width on a log scale: 0.5 gives one kEdgeUnit, 0 gives four and 1
  // a quarter, so higher contrast gives a sharper edge.
  op->edge = std::exp2((1.0f - 2.0f * k) * 2.0f) * kEdgeUnit;
  op->ragged = percent_f32(params.number("ragged")) * 2.0f;

  // The table is the ramp of hue 40 (the reference below); other hues turn it in OKLab.
  const Rgbf fringe = hue_to_linear(float(params.number("hue")));
  const Lab f = linear_to_oklab(fringe.r, fringe.g, fringe.b);
  // Turning angle in the OKLab a-b plane from the reference hue to the chosen fringe hue.
  const float angle = std::atan2(f.b, f.a) - lms_hue_angle(0.62781525f, 0.48552966f, 0.2015472f);
  // A negligible angle skips the colour round trip, so the reference hue keeps the table values as
  // they are.
  const bool rotate = std::fabs(angle) > 1e-4f;
  const float c = std::cos(angle), sn = std::sin(angle);
  for (size_t i = 0; i < kRampSize; ++i) {
    Rgbf col = base_burn(float(i) * 0.25f);
    // Black entries are skipped: they have no hue and stay black.
    if (rotate && (col.r != 0.0f || col.g != 0.0f || col.b != 0.0f)) {
      const Lab lab = linear_to_oklab(col.r, col.g, col.b);
      // Rotating (a, b) by the angle changes hue while keeping lightness and chroma.
      col = oklab_to_linear(lab.l, lab.a * c - lab.b * sn, lab.b * c + lab.a * sn);
    }
    op->ramp[i] = col;
  }
  return op;
}

class FilmBurnKernel final : public RowKernel {
 public:
  const FilmBurnOp& op;
  std::array<float, 8> octave_amp{};  // long-edge units
  float grain_low = 0, grain_high = 0;
  float inv_long_edge = 1;
  float origin_x = 0, origin_y = 0;
  float frame_w = 0, frame_h = 0;
  float band_near = 0, band_far = 0;  // distances from the chosen edge
  float soft = 0;                     // transition width in use
  float grain_freq = 0;
  float grain_norm = 1.6f;
  float grain_reach = 0;  // most the grain can raise the level
  // Distances beyond which a pixel outside the band cannot burn (outer), and inside it beyond
  // which the level is saturated whatever the noise (inner).
  float reach_outer = 0, reach_inner = 0;

  explicit FilmBurnKernel(const FilmBurnOp& o) : op(o) {}
  void process_row(uint32_t y, Row src, RowMut dst) const override;

 private:
  float edge_noise(float xn, float yn, uint32_t seed) const;
};

// How much of a noise with this many cells per long edge the render can show: none below two
// pixels per cell, all from four.
float resolvable(float long_edge, float cells) {
  // On a 1000-pixel long edge, 384 cells give 2.6 pixels per cell and weight 0.3, while 3 cells
  // give full weight.
  return std::min(1.0f, std::max(0.0f, (long_edge / cells - 2.0f) * 0.5f));
}

KernelResult FilmBurnOp::prepare(const Image&, const RenderContext& ctx) const {
  auto k = std::make_unique<FilmBurnKernel>(*this);
  const float L = std::max(ctx.long_edge, 1.0f);
  for (size_t i = 0; i < kRaggedOctaves.size(); ++i) {
    const Octave& o = kRaggedOctaves[i];
    // Each octave's boundary displacement in long-edge units: octave 0 at ragged 1 is 9 kEdgeUnit,
    // about 0.0054 of the long edge, when fully resolvable.
    k->octave_amp[i] = resolvable(L, o.freq) * (o.weight * ragged * kEdgeUnit);
  }
  // A narrower edge gives finer grain; at contrast 50 the edge is one kEdgeUnit, giving 250 cells
  // per long edge.
  k->grain_freq = 0.14925373f / edge;
  k->grain_low = resolvable(L, k->grain_freq);
  k->grain_high = 0.6f * resolvable(L, 2.03f * k->grain_freq);
  k->inv_long_edge = 1.0f / std::max(ctx.long_edge, 1.0f);
  k->origin_x = ctx.origin_x;
  k->origin_y = ctx.origin_y;
  k->frame_w = ctx.frame_width * k->inv_long_edge;
  k->frame_h = ctx.frame_height * k->inv_long_edge;
  const float across = side == BurnSide::Left || side == BurnSide::Right ? k->frame_w : k->frame_h;
  // The band is centred on position with the given width, both as shares of the frame dimension
  // across the chosen edge; position 0 and width 0.4 span -0.2 to 0.2, so only half the band lies
  // inside the frame.
  k->band_near = (position - width * 0.5f) * across;
  k->band_far = (position + width * 0.5f) * across;
  // The transition is never narrower than 0.08 pixel, which keeps the level's division bounded.
  k->soft = std::max(edge, 0.08f * k->inv_long_edge);
  // 1.7 * 6.6 = 11.22 is the gain process_row gives positive grain and 1.6 is grain_norm, so this
  // bounds the level rise for noise values up to 1.
  k->grain_reach = (k->grain_low + k->grain_high) * 11.22f / 1.6f;
  float sum = 0.0f;
  for (float a : k->octave_amp) sum += a;
  // The level is 60 minus distance over soft, so it falls to -grain_reach at (60 + grain_reach) *
  // soft outside and reaches 100 at 40 * soft inside; the summed octave amplitudes add the most
  // the ragged noise can move a boundary.
  k->reach_outer = sum + (60.0f + k->grain_reach) * k->soft;
  k->reach_inner = sum + 40.0f * k->soft;
  return KernelResult(std::move(k));
}

float FilmBurnKernel::edge_noise(float xn, float yn, uint32_t seed) const {
  float sum = 0.0f;
  for (size_t i = 0; i < kRaggedOctaves.size(); ++i) {
    // Octaves faded to nothing cost no noise evaluation.
    if (!(octave_amp[i] > 0.0f)) continue;
    const Octave& o = kRaggedOctaves[i];
    sum += octave_amp[i] *
           value_noise(xn * o.freq + o.x0, yn * o.freq + o.y0, seed + 31u * uint32_t(i));
  }
  return sum;
}

void FilmBurnKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3;
  const float yn = (float(y) + origin_y + 0.5f) * inv_long_edge;
  const float grain_freq_high = 2.03f * grain_freq;
  const auto& decode = srgb_to_linear_table();
  for (size_t x = 0; x < n; ++x) {
    const uint8_t* s = src.data() + x * 3;
    uint8_t* d = dst.data() + x * 3;
    // Copy first, so every early continue below leaves the pixel unchanged.
    d[0] = s[0], d[1] = s[1], d[2] = s[2];

    const float xn = (float(x) + origin_x + 0.5f) * inv_long_edge;
    // Distance from the chosen frame edge, in long-edge units like every other distance here.
    float dist_edge = 0;
    switch (op.side) {
      case BurnSide::Left:
        dist_edge = xn;
        break;
      case BurnSide::Right:
        dist_edge = frame_w - xn;
        break;
      case BurnSide::Top:
        dist_edge = yn;
        break;
      case BurnSide::Bottom:
        dist_edge = frame_h - yn;
        break;
    }
    // near is positive beyond the boundary nearer the edge and far beyond the inner one, both
    // negative inside the band; a pixel more than reach_outer past either boundary cannot burn.
    float near = band_near - dist_edge;
    if (near > reach_outer) continue;
    float far = dist_edge - band_far;
    if (far > reach_outer) continue;
    // Deep inside the band the level is saturated, so the boundaries may stay straight there.
    if (near >= -reach_inner) near -= edge_noise(xn, yn, op.seed_near);
    if (far >= -reach_inner) far -= edge_noise(xn, yn, op.seed_far);

    const float dist = std::max(near, far);  // positive outside the band
    // On a boundary the level is 60, one soft further out it is 59, and 40 soft inside it reaches
    // 100, full white.
    float level = 60.0f - dist / soft;
    if (level <= -grain_reach) continue;

    // Grain in the fringe only, pushing towards burning more than away from it.
    const float a = std::min((62.0f - level) / 10.0f, 1.0f);
    if (grain_reach > 0.0f && a > 0.0f) {
      float g = 0.0f;
      if (grain_low > 0.0f) {
        g += grain_low * value_noise(xn * grain_freq, yn * grain_freq, op.seed_grain);
      }
      if (grain_high > 0.0f) {
        g += grain_high * value_noise(xn * grain_freq_high + 17.3f, yn * grain_freq_high - 9.1f,
                                      op.seed_grain + 101u);
      }
      g /= grain_norm;
      // Positive grain is multiplied by 1.7 and negative grain by 0.5, then by 6.6 levels.
      level += a * (g * (g > 0.0f ? 1.7f : 0.5f) * 6.6f);
    }
    if (level <= 0.0f) continue;

    // Level 60.1 gives p = 240.4, blending ramp entries 240 and 241 by 0.4; p of 400 or more takes
    // the last entry, so i + 1 never leaves the ramp.
    const float p = 4.0f * level;
    Rgbf burn;
    if (p >= 400.0f) {
      burn = op.ramp[400];
    } else {
      const auto i = size_t(p);
      const float t = p - float(i);
      const Rgbf& lo = op.ramp[i];
      const Rgbf& hi = op.ramp[i + 1];
      burn = {lo.r + (hi.r - lo.r) * t, lo.g + (hi.g - lo.g) * t, lo.b + (hi.b - lo.b) * t};
    }
    const float col[3] = {burn.r, burn.g, burn.b};
    for (size_t c = 0; c < 3; ++c) {
      // Screen in linear light: a black burn leaves the decoded source as it is, and a white burn
      // gives white.
      d[c] = linear_to_srgb8(1.0f - (1.0f - col[c]) * (1.0f - decode[s[c]]));
    }
  }
}

}  // namespace

// Built once on first use and shared by every caller.
const Filter& film_burn_filter() {
  static const DefinedFilter f("film_burn", make_schema, build);
  return f;
}

}  // namespace bw
