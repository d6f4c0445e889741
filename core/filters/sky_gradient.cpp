// Sky gradient removal: the background glow of a night sky is estimated over the whole frame as a
// coarse grid of per-cell medians (stars barely move a median), and the amount by which the
// smoothly interpolated background rises above the darkest reference cell is subtracted in linear
// light, sparing pixels much darker than the local background. The model is learnt once from the
// analysis picture and mapped onto every render through the render context.

#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/lowres.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

// The scale slider runs from 3 to 25 percent and build passes it through percent_f32 as the share
// of the long edge that one background cell spans.
FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "sky_gradient",
      .version = 1,
      .name = "skyName",
      .hint = "skyHint",
      .groups =
          {{"background",
            "skyGroup",
            {
                slider("strength", "skyStrength", 0, 100, 1, 100, pct).with_hint("skyStrengthHint"),
                slider("scale", "skyScale", 3, 25, 1, 15, pct).with_hint("skyScaleHint"),
                select("reference", "skyRef", {{"top", "skyRefTop"}, {"darkest", "skyRefDark"}},
                       "top")
                    .with_hint("skyRefHint"),
                checkbox("neutral", "skyNeutral", false).with_hint("skyNeutralHint"),
            }}},
  };
}

// The background estimate, in the pixel coordinates of the picture it was learnt from.
struct BackgroundModel {
  // Cell centres in model pixels, used by centre_tap to find the two neighbouring cells and the
  // blend weight for a pixel position.
  std::vector<float> col_centres, row_centres;  // ascending
  // Reciprocals are stored so that process_row can interpolate 1/background and invert the result.
  // This harmonic blend leans toward the darker cell: for cells of 0.01 and 0.09, halfway gives
  // 1/((100 + 11.1) / 2) ≈ 0.018 rather than 0.05.
  std::array<Map, 3> inverse;                   // 1 / max(background, 0.00001) per cell and channel
  size_t grid_w = 0;
  // The learnt picture's long edge. Dividing it by the render's long edge maps render pixels into
  // model pixels.
  float long_edge = 0;
  std::array<float, 3> reference{};  // background of the reference cell
  float reference_luma = 0;
  std::array<float, 3> reference_offset{};  // each reference channel less its luma
};

// Blend of two neighbouring centres around position p: (lower, upper, weight of upper).
GridTap centre_tap(const std::vector<float>& c, float p) {
  const size_t n = c.size();
  if (!(p > c.front())) return {0, 0, 0.0f};  // also catches NaN
  if (p >= c.back()) return {n - 1, n - 1, 0.0f};
  const auto b = size_t(std::upper_bound(c.begin(), c.end(), p) - c.begin());
  return {b - 1, b, (p - c[b - 1]) / (c[b] - c[b - 1])};
}

// Orders floats totally (negative zero before zero, NaNs at the ends).
int32_t total_order_key(float v) {
  // Negative floats have their magnitude bits flipped so that plain integer comparison follows
  // float order. -1.0 maps far below -0.0, which maps to -1, which is below +0.0 at 0.
  const auto bits = std::bit_cast<int32_t>(v);
  return bits < 0 ? int32_t(uint32_t(bits) ^ 0x7fffffffu) : bits;
}

// Median of one 256-bin histogram, interpolated inside the bin where the running count reaches
// half, with bin k spanning k - 0.5 to k + 0.5. Ten counts all in bin 20 give 20 + 5/10 - 0.5 =
// 20. When the loop breaks, the chosen bin is never empty, so the division is defined. An empty
// histogram returns 0. The result is converted to linear light.
float median_of(const uint32_t* hist) {
  uint32_t total = 0;
  for (int i = 0; i < 256; ++i) total += hist[i];
  if (total == 0) return 0.0f;
  const float half = float(total) * 0.5f;
  uint32_t below = 0;
  int k = 0;
  for (; k < 255; ++k) {
    if (float(below + hist[k]) >= half) break;
    below += hist[k];
  }
  float v = float(k) + (half - float(below)) / float(hist[k]) - 0.5f;
  v = std::min(std::max(v, 0.0f) / 255.0f, 1.0f);
  return srgb_to_linear(v);
}

BackgroundModel build_background_model(float scale, bool reference_top, const Image& img) {
  const uint32_t width = img.width(), height = img.height();
  BackgroundModel m;
  m.long_edge = float(std::max(width, height));
  // A long edge of 4000 at scale 0.15 gives 600-pixel cells. Any result below 9 becomes 8.
  uint32_t cell = sat_u32(round_half_away(scale * m.long_edge));
  if (cell < 9) cell = 8;
  // Rounds up, so the last column and the last row of cells may be partial.
  const size_t gx = (size_t(width) + cell - 1) / cell, gy = (size_t(height) + cell - 1) / cell;
  // Each centre is the midpoint of the cell's span clipped to the picture: width 1000 with
  // 600-pixel cells gives centres 300 and 800.
  const auto centres = [cell](size_t count, uint32_t limit) {
    std::vector<float> c(count);
    for (size_t i = 0; i < count; ++i) {
      const uint64_t lo = uint64_t(i) * cell, hi = std::min<uint64_t>(limit, lo + cell);
      c[i] = float(uint32_t(lo + hi)) * 0.5f;
    }
    return c;
  };
  m.col_centres = centres(gx, width);
  m.row_centres = centres(gy, height);
  m.grid_w = gx;

  std::array<Map, 3> bg;
  for (auto& map : bg) map.assign(gx * gy, 0.0f);
  // One task per grid row. Each task has its own histograms, 768 bins per column cell (R, G and B
  // at 256 each), and writes only row r of bg, so tasks share no writable state.
  parallel_for_each_index(gy, [&](size_t r) {
    std::vector<uint32_t> hist(gx * 3 * 256, 0);
    const uint32_t y_end = uint32_t(std::min<uint64_t>(height, uint64_t(r) * cell + cell));
    for (uint32_t y = uint32_t(r * cell); y < y_end; ++y) {
      const uint8_t* px = img.row(y).data();
      for (uint32_t x = 0; x < width; ++x) {
        uint32_t* h = hist.data() + size_t(x / cell) * 768;
        ++h[px[x * 3]];
        ++h[256 + px[x * 3 + 1]];
        ++h[512 + px[x * 3 + 2]];
      }
    }
    for (size_t c = 0; c < gx; ++c) {
      for (size_t ch = 0; ch < 3; ++ch)
        bg[ch][r * gx + c] = median_of(hist.data() + c * 768 + ch * 256);
    }
  });
  // Blurs the medians across neighbouring cells before the reference is picked, so the reference
  // and the interpolated background come from the same smoothed map.
  for (auto& map : bg) gaussian_blur(map, gx, gy, 0.5f);

  const auto luma = [&](size_t i) {
    return (0.2126f * bg[0][i] + 0.7152f * bg[1][i]) + 0.0722f * bg[2][i];
  };
  // The top reference searches only row 0 (the first gx cells); otherwise every cell is searched.
  // The lowest luma wins, and the earlier cell wins a tie.
  const size_t candidates = reference_top ? gx : gx * gy;
  size_t best = 0;
  for (size_t i = 1; i < candidates; ++i) {
    if (total_order_key(luma(i)) < total_order_key(luma(best))) best = i;
  }
  m.reference_luma = luma(best);
  for (size_t c = 0; c < 3; ++c) {
    m.reference[c] = bg[c][best];
    m.reference_offset[c] = m.reference[c] - m.reference_luma;
  }
  for (size_t c = 0; c < 3; ++c) {
    // The floor of 0.00001 keeps the reciprocal finite, at most 100000, for black cells.
    for (float& v : bg[c]) v = 1.0f / std::max(v, 0.00001f);
    m.inverse[c] = std::move(bg[c]);
  }
  return m;
}

class SkyGradientOp;

class SkyGradientKernel final : public RowKernel {
 public:
  // Uses the op's model, or `own` when the op has none.
  SkyGradientKernel(const SkyGradientOp& op, std::optional<BackgroundModel> own,
                    const BackgroundModel* borrowed, const Image& src, const RenderContext& ctx);
  void process_row(uint32_t y, Row src, RowMut dst) const override;

 private:
  std::vector<GridTap> taps_;
  std::optional<BackgroundModel> own_;
  // Points either into the op's model or into own_. own_ is declared first, so it is already
  // constructed when this pointer is taken.
  const BackgroundModel* model_;
  const SkyGradientOp& op_;
  // A model learnt at long edge 2000 and rendered at 500 gives 4.
  float ratio_;     // model pixels per render pixel
  float origin_y_;  // top of the rendered area within the frame
};

class SkyGradientOp final : public FilterOp {
 public:
  SkyGradientOp(float strength, float scale, bool reference_top, bool neutral)
      : strength_(strength), scale_(scale), reference_top_(reference_top), neutral_(neutral) {}

  // Learns the model once from the analysis picture; prepare then reuses it for every render.
  std::expected<void, CoreError> analyze(const Image& input) override {
    model_ = build_background_model(scale_, reference_top_, input);
    return {};
  }
  bool needs_analysis() const override { return true; }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    if (strength_ <= 0.0f) return make_kernel<CopyKernel>();
    if (model_) return make_kernel<SkyGradientKernel>(*this, std::nullopt, &*model_, src, ctx);
    // Without an analysis, the model is learnt from this render's own source.
    return make_kernel<SkyGradientKernel>(
        *this, build_background_model(scale_, reference_top_, src), nullptr, src, ctx);
  }

  std::optional<BackgroundModel> model_;
  float strength_;
  float scale_;  // cell size as a share of the long edge
  bool reference_top_;
  bool neutral_;
};

SkyGradientKernel::SkyGradientKernel(const SkyGradientOp& op, std::optional<BackgroundModel> own,
                                     const BackgroundModel* borrowed, const Image& src,
                                     const RenderContext& ctx)
    : own_(std::move(own)),
      model_(borrowed ? borrowed : &*own_),
      op_(op),
      ratio_(model_->long_edge / ctx.long_edge),
      origin_y_(ctx.origin_y) {
  taps_.resize(src.width());
  for (uint32_t x = 0; x < src.width(); ++x) {
    // Pixel centre, shifted by the render's origin in the frame and scaled into model pixels.
    const float p = ((float(x) + ctx.origin_x) + 0.5f) * ratio_;
    taps_[x] = centre_tap(model_->col_centres, p);
  }
}

void SkyGradientKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const BackgroundModel& m = *model_;
  const float q = ((float(y) + origin_y_) + 0.5f) * ratio_;
  const GridTap row = centre_tap(m.row_centres, q);
  const size_t r0 = row.i0 * m.grid_w, r1 = row.i1 * m.grid_w;
  const size_t n = std::min(src.size(), dst.size()) / 3;
  for (size_t x = 0; x < n; ++x) {
    const GridTap& col = taps_[x];
    float bg[3], e[3];
    for (size_t c = 0; c < 3; ++c) {
      const Map& inv = m.inverse[c];
      const float a = inv[r0 + col.i0] + (inv[r0 + col.i1] - inv[r0 + col.i0]) * col.t;
      const float b = inv[r1 + col.i0] + (inv[r1 + col.i1] - inv[r1 + col.i0]) * col.t;
      bg[c] = 1.0f / (a + (b - a) * row.t);
      // Only the rise above the reference cell is removed; background darker than the reference
      // gives zero.
      e[c] = std::max(bg[c] - m.reference[c], 0.0f);
    }
    const float bg_y = (0.7152f * bg[1] + 0.2126f * bg[0]) + 0.0722f * bg[2];
    if (op_.neutral_) {
      // Neutral mode also removes the reference's colour cast, meaning each channel's offset from
      // its luma. The offset is scaled by how bright the local background is against the
      // reference, capped at 1, and a non-positive reference luma uses 1.
      const float k = m.reference_luma > 0.0f ? clampf(bg_y / m.reference_luma, 0.0f, 1.0f) : 1.0f;
      for (size_t c = 0; c < 3; ++c) e[c] += k * m.reference_offset[c];
    }
    const uint8_t* s = src.data() + x * 3;
    uint8_t* d = dst.data() + x * 3;
    d[0] = s[0];
    d[1] = s[1];
    d[2] = s[2];
    // The source is copied first, so every skip path leaves the pixel unchanged.
    if (e[0] == 0.0f && e[1] == 0.0f && e[2] == 0.0f) continue;
    const Rgbf l = srgb8_to_linear(s);
    const float p_y = (0.2126f * l.r + 0.7152f * l.g) + 0.0722f * l.b;
    const float dark = std::max(bg_y, m.reference_luma);
    // Protects pixels darker than the local background. The weight is 0 up to half of it and full
    // from 0.8 of it: a pixel luma of 0.026 on a background of 0.04 gives a ratio of 0.65 and a
    // weight of 0.5.
    float w = dark > 0.0f ? smoothstep(0.5f, 0.8f, p_y / dark) : 1.0f;
    w *= op_.strength_;
    if (w <= 0.0f) continue;
    // The subtraction is done in linear light and re-encoded to 8-bit sRGB.
    d[0] = linear_to_srgb8(l.r - e[0] * w);
    d[1] = linear_to_srgb8(l.g - e[1] * w);
    d[2] = linear_to_srgb8(l.b - e[2] * w);
  }
}

// Any reference choice other than "top" gives the darkest-cell search.
OpResult build(ParamReader& p) {
  return std::make_unique<SkyGradientOp>(percent_f32(p.number("strength")),
                                         percent_f32(p.number("scale")),
                                         p.choice("reference") == "top", p.flag("neutral"));
}

}  // namespace

// The filter is built once, on first call, as a function-local static.
const Filter& sky_gradient_filter() {
  static const DefinedFilter f("sky_gradient", make_schema, build);
  return f;
}

}  // namespace bw
