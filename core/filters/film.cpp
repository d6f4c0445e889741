// film: a film stock's characteristic curve (a tone mapping in stops around mid-grey, baked into a
// 256-entry table shared by the three channels) and its grain, two octaves of value noise whose
// lattice is anchored to the frame, so a region shows exactly the grain of the whole render.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/draw.hpp"
#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

// Curve presets leave the grain alone and grain presets the curve.
ParamMap curve_preset(ParamMap exposure, int contrast, int toe, int shoulder, int fade) {
  return {{"exposure", std::move(exposure)},
          {"contrast", contrast},
          {"toe", toe},
          {"shoulder", shoulder},
          {"fade", fade}};
}

ParamMap grain_preset(double size, int amount, int chroma) {
  return {{"size", size}, {"amount", amount}, {"chroma", chroma}};
}

FilterSchema make_schema() {
  // Exposure is the only signed slider and is read in stops; every other curve and grain slider is
  // a percentage.
  const SliderOpts stops{.unit = ParamUnit::Stops, .is_signed = true};
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "film",
      .version = 1,
      .name = "flmName",
      .hint = "flmHint",
      .groups =
          {
              {"curve",
               "crvGroup",
               {slider("exposure", "crvExposure", -3, 3, 0.1, 0, stops)
                    .with_hint("crvExposureHint"),
                slider("contrast", "crvContrast", 50, 200, 1, 100, pct)
                    .with_hint("crvContrastHint"),
                slider("toe", "crvToe", 0, 100, 1, 30, pct).with_hint("crvToeHint"),
                slider("shoulder", "crvShoulder", 0, 100, 1, 15, pct).with_hint("crvShoulderHint"),
                slider("fade", "crvFade", 0, 20, 0.5, 0, pct).with_hint("crvFadeHint")}},
              {"grain",
               "grnGroup",
               {slider("size", "grnSize", 0.02, 0.3, 0.01, 0.05, pct).with_hint("grnSizeHint"),
                slider("amount", "grnAmount", 0, 100, 1, 35, pct).with_hint("grnAmountHint"),
                slider("chroma", "grnChroma", 0, 100, 1, 30, pct).with_hint("grnChromaHint")}},
          },
      .presets = {
          {"negative", "crvNegative", curve_preset(0.5, 85, 60, 70, 0)},
          {"slide", "crvSlide", curve_preset(-0.3, 135, 25, 5, 0)},
          {"cine", "crvCine", curve_preset(0.3, 95, 70, 80, 2)},
          {"push", "crvPush", curve_preset(0, 120, 40, 30, 0)},
          {"iso100", "grnIso100", grain_preset(0.03, 20, 20)},
          {"iso400", "grnIso400", grain_preset(0.05, 35, 30)},
          {"iso1600", "grnIso1600", grain_preset(0.08, 55, 40)},
          {"iso3200", "grnIso3200", grain_preset(0.12, 75, 50)},
      }};
}

// build fills this once; prepare then chooses a tone-only kernel or a grain kernel for each
// render, and both kernels hold a reference to this op.
class FilmOp final : public FilterOp {
 public:
  std::array<float, 256> grain_weights{};  // grain strength per output luma level
  std::array<uint8_t, 256> tone_table{};   // the curve, the same for every channel
  float grain_size = 0;                    // coarse lattice cell, share of the long edge
  float grain_amount = 0;
  float grain_chroma = 0;

  void map_pixels(Row src, RowMut dst) const override;
  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;
};

// White lies this many stops above mid-grey 0.18.
constexpr float kStopsToWhite = 2.473931f;

// One input byte goes through these steps in order: decode to linear light, convert to stops from
// mid-grey, shift by exposure, scale by contrast, roll off softly towards white and towards a
// raised black floor, re-encode, then lift the blacks by fade.
uint8_t curve_byte(int i, float exposure, float contrast, float shoulder, float toe, float fade) {
  const float v = float(i) / 255.0f;
  float lin = srgb_to_linear(v);
  // The 1e-7 floor keeps byte 0 from taking the log of zero; it lands about 20.8 stops below
  // mid-grey, under either toe floor.
  float s = std::log2(std::max(lin, 1e-7f) / 0.18f);
  // Exposure is added before contrast scales, so contrast pivots on the shifted grey: exposure 0.5
  // and contrast 0.85 send mid-grey (s = 0) to 0.425 stops and one stop above it to 1.275.
  s = (s + exposure) * contrast;
  // The softness of the white roll-off grows linearly from 0.02 at shoulder 0 to 0.82 at shoulder
  // 1.
  s = soft_min(s, kStopsToWhite, 0.02f + 0.8f * shoulder);
  // The floor sits 11 stops below mid-grey at toe 0 and 4 at toe 100.
  s = soft_max(s, -(11.0f - 7.0f * toe), 0.8f);
  lin = std::min(0.18f * std::exp2(s), 1.0f);
  const float e = linear_to_srgb(lin);
  // Fade sends 0 to fade and keeps 1 at 1, squeezing the encoded range above the lifted black.
  return unit_to_byte(e * (1.0f - fade) + fade);
}

OpResult build(ParamReader& params) {
  auto op = std::make_unique<FilmOp>();
  const float exposure = float(params.number("exposure"));
  // Contrast multiplies stops, so the slider's 100 leaves them unchanged; toe and shoulder are
  // clamped to 0..1, while fade is used as read.
  const float contrast = percent_f32(params.number("contrast"));
  const float toe = clampf(percent_f32(params.number("toe")), 0.0f, 1.0f);
  const float shoulder = clampf(percent_f32(params.number("shoulder")), 0.0f, 1.0f);
  const float fade = percent_f32(params.number("fade"));
  for (int i = 0; i < 256; ++i) {
    op->tone_table[size_t(i)] = curve_byte(i, exposure, contrast, shoulder, toe, fade);
    const float v = float(i) / 255.0f;
    // 4v(1-v) is 0 at black and white and 1 at mid-scale, so the weight runs from 0.1 at the ends
    // to 1.0 in the middle; at v = 0.25 it is 0.9 * 0.818 + 0.1, about 0.84.
    const float p = std::max((v * 4.0f) * (1.0f - v), 0.0f);
    op->grain_weights[size_t(i)] = 0.9f * std::pow(p, 0.7f) + 0.1f;
  }
  op->grain_size = percent_f32(params.number("size"));
  // The 0.08 factor sets the scale of amount: the default 35 gives 0.028, which prepare then
  // divides by the noise's standard deviation.
  op->grain_amount = percent_f32(params.number("amount")) * 0.08f;
  op->grain_chroma = percent_f32(params.number("chroma"));
  return op;
}

// One table serves every channel, so each byte of the whole pixels is looked up on its own.
void FilmOp::map_pixels(Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3 * 3;
  for (size_t i = 0; i < n; ++i) dst[i] = tone_table[src[i]];
}

class FilmToneKernel final : public RowKernel {
 public:
  explicit FilmToneKernel(const FilmOp& op) : op_(op) {}
  void process_row(uint32_t, Row src, RowMut dst) const override { op_.map_pixels(src, dst); }

 private:
  const FilmOp& op_;
};

// Standard deviation of the two-octave noise over a fixed sample grid, so the grain amount means
// the same spread whatever the noise's own statistics.
float grain_noise_std() {
  // Computed once on first call, by a single-pass mean and variance over 65536 samples; the
  // non-integer steps 0.37 and 0.41 keep the samples off the lattice points.
  static const float std_dev = [] {
    double sum = 0, sum_sq = 0;
    for (int i = 0; i < 256; ++i) {
      const float y = 0.41f * float(i) + 0.29f;
      for (int j = 0; j < 256; ++j) {
        const float x = 0.37f * float(j) + 0.13f;
        const float n =
            0.6f * value_noise(2.0f * x, 2.0f * y, 1001) + 0.8f * value_noise(x, y, 1000);
        sum += n;
        sum_sq += double(n) * n;
      }
    }
    const double mean = sum / 65536.0;
    return float(std::sqrt(sum_sq / 65536.0 - mean * mean));
  }();
  return std_dev;
}

// The horizontal lattice position of one output column in one octave.
struct GrainTap {
  int32_t cell = 0;
  float weight = 0;
};

constexpr int kOctaves = 2;
// Plane 0 is shared by all three channels; planes 1 to 3 carry each channel's own noise for the
// chroma part.
constexpr int kPlanes = 4;  // common, red, green, blue
constexpr std::array<uint32_t, kPlanes> kPlaneSeed = {77, 161, 259, 357};
constexpr std::array<float, kOctaves> kOctaveAmp = {0.8f, 0.6f};

// Fractional part as a lattice cell and its smoothstep weight.
GrainTap lattice_tap(float u) {
  // floor rather than truncation keeps negative coordinates on the right cell: u = -0.3 gives cell
  // -1 with fraction 0.7.
  const float f = std::floor(u);
  return {sat_i32(f), smooth_weight(u - f)};
}

inline float lattice_value(uint32_t row_hash, uint32_t ix) {
  const uint32_t h = lowbias32(row_hash ^ ix);
  // Each 16-bit half of the hash becomes a value in 0..1, and their sum minus 1 lies in -1..1 with
  // a triangular spread peaked at 0.
  return float(h >> 16) / 65535.0f + float(h & 0xFFFFu) / 65535.0f - 1.0f;
}

class FilmGrainKernel final : public RowKernel {
 public:
  std::array<std::vector<GrainTap>, kOctaves> taps;
  const FilmOp& op;
  std::array<float, kOctaves> freq{};
  float mono_weight = 1;
  float chroma_weight = 0;
  float origin_y = 0;
  float grain_gain = 0;

  explicit FilmGrainKernel(const FilmOp& o) : op(o) {}
  void process_row(uint32_t y, Row src, RowMut dst) const override;
};

KernelResult FilmOp::prepare(const Image& src, const RenderContext& ctx) const {
  if (grain_amount <= 0.0f || src.width() == 0) return make_kernel<FilmToneKernel>(*this);
  auto k = std::make_unique<FilmGrainKernel>(*this);
  const float cell_px = std::max(grain_size * ctx.long_edge, 1e-6f);
  k->freq = {1.0f / cell_px, 1.0f / (0.5f * cell_px)};
  for (int o = 0; o < kOctaves; ++o) {
    auto& t = k->taps[size_t(o)];
    t.resize(src.width());
    for (uint32_t x = 0; x < src.width(); ++x) {
      // Columns are measured at their pixel centres in whole-frame coordinates, so a region
      // rendered with an origin shares the whole frame's lattice.
      t[x] = lattice_tap((float(x) + ctx.origin_x + 0.5f) * k->freq[size_t(o)]);
    }
  }
  const float c = grain_chroma;
  // Dividing by the norm makes the squares of the two weights sum to 1, so the spread stays level
  // as chroma changes; chroma 0.3 gives n about 0.762, mono 0.919 and chroma 0.394.
  const float n = std::sqrt((1.0f - c) * (1.0f - c) + c * c);
  k->mono_weight = (1.0f - c) / n;
  k->chroma_weight = c / n;
  k->origin_y = ctx.origin_y;
  // Cells smaller than a pixel weaken the grain in proportion to their size, and dividing by the
  // measured deviation makes amount a target spread.
  k->grain_gain = grain_amount * std::min(cell_px, 1.0f) / grain_noise_std();
  return KernelResult(std::move(k));
}

void FilmGrainKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3;
  const size_t width = taps[0].size();
  // Per-thread scratch: rows run in parallel, and a fresh allocation per row costs more than
  // the noise.
  thread_local std::vector<float> acc;
  thread_local std::vector<float> lattice;
  acc.assign(width * kPlanes, 0.0f);

  for (int o = 0; o < kOctaves; ++o) {
    const auto& t = taps[size_t(o)];
    const GrainTap row_tap = lattice_tap((float(y) + origin_y + 0.5f) * freq[size_t(o)]);
    const auto iy = uint32_t(row_tap.cell);
    const float sy = row_tap.weight;
    const int32_t x0 = t.front().cell;
    // Taps rise with x, so the first and last cells bound the row; the extra 1 holds the right
    // neighbour of the last cell, so cells 3 to 10 need a span of 9.
    const size_t span = size_t(int64_t(t.back().cell) - x0 + 2);
    lattice.resize(span);
    const float amp = kOctaveAmp[size_t(o)];
    for (int p = 0; p < kPlanes; ++p) {
      const uint32_t seed_hash = lowbias32(kPlaneSeed[size_t(p)] + uint32_t(o));
      // Each lattice entry is blended vertically once here by sy, and every column then blends two
      // neighbouring entries by its own weight, giving bilinear noise with one vertical blend per
      // cell rather than per pixel.
      const uint32_t r0 = lowbias32(seed_hash ^ iy);
      const uint32_t r1 = lowbias32(seed_hash ^ (iy + 1u));
      for (size_t j = 0; j < span; ++j) {
        const uint32_t ix = uint32_t(x0) + uint32_t(j);
        const float top = lattice_value(r0, ix);
        lattice[j] = top + (lattice_value(r1, ix) - top) * sy;
      }
      float* plane = acc.data() + size_t(p);
      for (size_t x = 0; x < width; ++x) {
        const GrainTap& tap = t[x];
        const auto d = size_t(int64_t(tap.cell) - x0);
        plane[x * kPlanes] += (lattice[d] + (lattice[d + 1] - lattice[d]) * tap.weight) * amp;
      }
    }
  }

  const auto& table = op.tone_table;
  for (size_t x = 0; x < std::min(n, width); ++x) {
    const uint8_t* s = src.data() + x * 3;
    uint8_t* d = dst.data() + x * 3;
    const std::array<uint8_t, 3> c = {table[s[0]], table[s[1]], table[s[2]]};
    // The luma of the toned pixel on the 0..255 scale picks the grain weight, so the grain follows
    // the output tone rather than the input.
    const float luma = (0.2126f * c[0] + 0.7152f * c[1]) + 0.0722f * c[2];
    const auto level = std::min<size_t>(sat_cast<size_t>(round_half_away(luma)), 255);
    const float amp = op.grain_weights[level] * grain_gain * 255.0f;
    const float* a = acc.data() + x * kPlanes;
    for (size_t ch = 0; ch < 3; ++ch) {
      d[ch] = level_to_byte(float(c[ch]) + amp * (mono_weight * a[0] + chroma_weight * a[ch + 1]));
    }
  }
}

}  // namespace

const Filter& film_filter() {
  static const DefinedFilter f("film", make_schema, build);
  return f;
}

}  // namespace bw
