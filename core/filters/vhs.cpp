// vhs: a frame played back from videotape or shown on a picture tube. Tape mode shifts each row
// (line jitter, a torn tracking band, the head-switch tear), softens the luma with edge ringing,
// smears and shifts the chroma in YIQ and adds noise, on the stored 8-bit values. Tube mode
// softens rows in linear light and darkens them with scanline gaps, an RGB triad mask and a corner
// fall-off. Every output row reads only its own source row.

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/draw.hpp"
#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "vhs",
      .version = 1,
      .name = "vhsName",
      .hint = "vhsHint",
      .groups = {{"video",
                  "vhsGroup",
                  {
                      select("mode", "vhsMode", {{"vhs", "vhsTape"}, {"crt", "vhsCrt"}}, "vhs")
                          .with_hint("vhsModeHint"),
                      slider("wear", "vhsWear", 0, 100, 1, 50, pct)
                          .with_hint("vhsWearHint")
                          .visible_when("mode", "vhs"),
                      slider("bleed", "vhsBleed", 0, 100, 1, 50, pct)
                          .with_hint("vhsBleedHint")
                          .visible_when("mode", "vhs"),
                      slider("tracking", "vhsTracking", 0, 100, 1, 30, pct)
                          .with_hint("vhsTrackingHint")
                          .visible_when("mode", "vhs"),
                      slider("track_pos", "vhsTrackPos", 0, 100, 1, 70, pct)
                          .with_hint("vhsTrackPosHint")
                          .visible_when("mode", "vhs"),
                      slider("variant", "vhsVariant", 1, 100, 1, 1)
                          .with_hint("vhsVariantHint")
                          .visible_when("mode", "vhs"),
                      slider("lines", "vhsLines", 120, 720, 1, 288)
                          .with_hint("vhsLinesHint")
                          .visible_when("mode", "crt"),
                      slider("scanlines", "vhsScanlines", 0, 100, 1, 60, pct)
                          .with_hint("vhsScanlinesHint")
                          .visible_when("mode", "crt"),
                      slider("mask", "vhsMask", 0, 100, 1, 40, pct)
                          .with_hint("vhsMaskHint")
                          .visible_when("mode", "crt"),
                  }}},
  };
}

constexpr float kTwoPi = 6.2831855f;

// Saturating sum of unsigned terms.
inline uint32_t add_sat(std::initializer_list<uint32_t> terms) {
  // Sums in 64 bits, so an overflowing total clamps to UINT32_MAX instead of wrapping.
  uint64_t s = 0;
  for (uint32_t t : terms) s += t;
  return uint32_t(std::min<uint64_t>(s, UINT32_MAX));
}

// Narrow luma box radius: 0.06% of the long edge, at least 1. A 4000-pixel edge gives round(2.4) =
// 2.
inline uint32_t luma_radius(float L) { return std::max(sat_u32(round_half_away(0.0006f * L)), 1u); }

// Chroma smear radius runs from 0.18% to 0.6% of the long edge as bleed grows. At 4000 pixels,
// bleed 0.5 gives round(15.6) = 16.
inline uint32_t chroma_radius(float L, float bleed) {
  return std::max(sat_u32(round_half_away((0.7f * bleed + 0.3f) * (0.006f * L))), 1u);
}

// Mean of prefix-summed values over columns [lo, hi).
inline float box_mean(const std::vector<int64_t>& s, size_t lo, size_t hi) {
  // Needs hi > lo and a prefix layout with s[0] = 0. The windows built below always hold their
  // centre column.
  return float(s[hi] - s[lo]) / float(hi - lo);
}

// The kernel keeps a reference to its op and reads settings through it, so the op must outlive the
// kernel.
class VhsOp;

class VhsKernel final : public RowKernel {
 public:
  VhsKernel(const VhsOp& op, const RenderContext& ctx);
  void process_row(uint32_t y, Row src, RowMut dst) const override;

 private:
  void tape_row(uint32_t y, Row src, RowMut dst, size_t w) const;
  void tube_row(uint32_t y, Row src, RowMut dst, size_t w) const;

  const VhsOp& op_;
  uint32_t luma_radius_, chroma_radius_;
  float chroma_shift_;
  RenderContext ctx_;
};

class VhsOp final : public FilterOp {
 public:
  float wear = 0, bleed = 0, tracking = 0, track_pos = 0;
  uint32_t variant = 1;
  float lines = 288;
  float scanlines = 0, mask = 0;
  bool crt = false;

  // Rows are shifted and smeared sideways only, so the margin is horizontal.
  uint32_t reach(float L) const {
    // Tube rows read round(pitch / 4) columns on each side. Here L / lines is taken as the pitch,
    // plus one column.
    if (crt) return add_sat({sat_u32(std::ceil(0.25f * L / lines)), 1});
    // Tape rows reach the wide luma window, the chroma window, its shift and the largest row
    // shift, plus two columns. Band and jitter stay within ±1 and tear within 0..1, which bounds
    // the shift.
    const uint32_t j = luma_radius(L);
    return add_sat(
        {sat_u32(3.0f * float(j)), chroma_radius(L, bleed), sat_u32(std::ceil(0.004f * L * bleed)),
         sat_u32(std::ceil((0.012f * wear + 0.03f * tracking + 0.0015f * wear) * L)), 2});
  }
  // Only the x margin grows, since no row but a pixel's own is read.
  std::pair<uint32_t, uint32_t> margin_xy(float L) const override { return {reach(L), 0}; }
  RectF expand_rect(RectF r, float L, float, float) const override {
    const double m = reach(L);
    return {r.x0 - m, r.y0, r.x1 + m, r.y1};
  }

  KernelResult prepare(const Image&, const RenderContext& ctx) const override {
    return make_kernel<VhsKernel>(*this, ctx);
  }
};

// The chroma shift is 0.4% of the long edge at full bleed. At 4000 pixels and bleed 0.5 colour
// moves 8 pixels.
VhsKernel::VhsKernel(const VhsOp& op, const RenderContext& ctx)
    : op_(op),
      luma_radius_(luma_radius(ctx.long_edge)),
      chroma_radius_(chroma_radius(ctx.long_edge, op.bleed)),
      chroma_shift_(0.004f * ctx.long_edge * op.bleed),
      ctx_(ctx) {}

void VhsKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const size_t w = std::min(src.size(), dst.size()) / 3;
  if (w == 0) return;
  if (op_.crt) {
    tube_row(y, src, dst, w);
  } else {
    tape_row(y, src, dst, w);
  }
}

void VhsKernel::tape_row(uint32_t y, Row src, RowMut dst, size_t w) const {
  const float L = ctx_.long_edge, H = ctx_.frame_height;
  const float wear = op_.wear, tracking = op_.tracking;
  // Positions are in frame coordinates, so any tile origin yields the same shift, band and noise
  // for a frame row.
  const float yy = float(y) + ctx_.origin_y + 0.5f;
  const uint32_t y32 = sat_u32(yy);
  const float v = yy / H;

  float band = 0.0f;
  // The tracking band covers rows within 3% of the frame height of track_pos. Here d runs from 0
  // at its centre to 1 at its edge.
  const float d = std::fabs(v - op_.track_pos) / 0.03f;
  if (tracking > 0.0f && d < 1.0f) {
    // A hash of variant and frame row gives u in [0, 1), so band lies in [-(1 − d²)², (1 − d²)²).
    // For example, d = 0.5 gives ±0.5625.
    const uint32_t h = lowbias32(lowbias32(op_.variant) ^ (y32 * 0x9e3779b9u));
    const float u = float(h) * 0x1p-32f;
    const float e = 1.0f - d * d;
    band = e * e * (2.0f * u - 1.0f);
  }
  // Sideways wobble in [-1, 1], with one noise cell per 1% of the long edge.
  const float jitter = value_noise(yy / (0.01f * L), 0.5f, op_.variant);
  // Head-switch tear: 0 above 98.5% of the frame height, reaching 1 at the bottom edge.
  const float tear = clampf((v - 0.985f) / 0.015f, 0.0f, 1.0f);
  const float shift = band * (0.03f * L * tracking) + jitter * (0.0015f * L * wear) +
                      0.012f * L * wear * tear * tear;

  std::vector<int64_t> sy(w + 1), si(w + 1), sq(w + 1);
  const float last = float(w - 1);
  for (size_t i = 0; i < w; ++i) {
    // The origin terms cancel, leaving i − shift clamped to the row. Shift 2.3 at i = 10 blends
    // 30% of column 7 with 70% of column 8.
    const float p =
        clampf(((float(i) + ctx_.origin_x + 0.5f) - shift) - ctx_.origin_x - 0.5f, 0.0f, last);
    const float fl = std::floor(p);
    const size_t i0 = size_t(fl), i1 = std::min(i0 + 1, w - 1);
    const float t = p - fl;
    float c[3];
    for (size_t k = 0; k < 3; ++k) {
      const float a = float(src[i0 * 3 + k]), b = float(src[i1 * 3 + k]);
      c[k] = a + (b - a) * t;
    }
    const auto fixed = [](float x) { return sat_cast<int64_t>(round_half_away(256.0f * x)); };
    sy[i + 1] = sy[i] + fixed(0.299f * c[0] + 0.587f * c[1] + 0.114f * c[2]);
    si[i + 1] = si[i] + fixed(0.596f * c[0] - 0.274f * c[1] - 0.322f * c[2]);
    sq[i + 1] = sq[i] + fixed(0.211f * c[0] - 0.523f * c[1] + 0.312f * c[2]);
  }

  const int64_t wi = int64_t(w);
  // Box [centre − r, centre + r + 1), clipped to the row. It is never empty, since the centre lies
  // in 0..w−1.
  const auto window = [&](int64_t centre, int64_t r) {
    return std::pair<size_t, size_t>(size_t(std::max<int64_t>(centre - r, 0)),
                                     size_t(std::min<int64_t>(centre + r + 1, wi)));
  };
  const int64_t j1 = luma_radius_, j3 = 3 * int64_t(luma_radius_), kr = chroma_radius_;
  const int64_t cshift = sat_cast<int64_t>(round_half_away(chroma_shift_));
  const float fade = 1.0f - 0.2f * wear;
  const float amp = 50.0f * tracking * std::fabs(band) + 18.0f * wear;
  const uint32_t row_key = lowbias32(op_.variant ^ y32);
  for (size_t x = 0; x < w; ++x) {
    const auto [a1, b1] = window(int64_t(x), j1);
    const auto [a3, b3] = window(int64_t(x), j3);
    const float y1 = box_mean(sy, a1, b1), y3 = box_mean(sy, a3, b3);
    // The narrow mean minus the three-times-wider mean is added back, scaled by wear, sharpening
    // edges and ringing beside them.
    const float yr = y1 + (y1 - y3) * 0.6f * wear;
    // Chroma comes from cshift columns to the left, so colour trails right.
    const int64_t cc = std::clamp<int64_t>(int64_t(x) - cshift, 0, wi - 1);
    const auto [ac, bc] = window(cc, kr);
    const float ci = box_mean(si, ac, bc) * fade / 256.0f;
    const float cq = box_mean(sq, ac, bc) * fade / 256.0f;
    // Noise is hashed on frame row and column, so the tile origin does not change it.
    const uint32_t x32 = sat_u32(float(x) + ctx_.origin_x + 0.5f);
    const float u = float(lowbias32(row_key ^ (x32 * 0x85ebca6bu))) * 0x1p-32f;
    // After undoing the ×256 scale and adding noise within ±amp/2, luma is remapped so 0 rises to
    // 6 × wear while 255 stays 255.
    const float yo = (yr / 256.0f + (u - 0.5f) * amp) * (1.0f - 6.0f * wear / 255.0f) + 6.0f * wear;
    const float rgb[3] = {yo + 0.956f * ci + 0.621f * cq, yo - 0.272f * ci - 0.647f * cq,
                          yo - 1.106f * ci + 1.703f * cq};
    for (size_t k = 0; k < 3; ++k) dst[x * 3 + k] = sat_u8(clampf(rgb[k] + 0.5f, 0.0f, 255.0f));
  }
}

void VhsKernel::tube_row(uint32_t y, Row src, RowMut dst, size_t w) const {
  const float H = ctx_.frame_height;
  const float yy = float(y) + ctx_.origin_y + 0.5f;
  // Frame rows per scanline: 1080 rows at 288 lines give 3.75, and ft ≈ 0.96 after the smoothstep.
  const float pitch = H / op_.lines;
  // Scanlines and mask fade in as a line grows from 2 to 4 pixels tall.
  const float ft = clampf((pitch - 2.0f) * 0.5f, 0.0f, 1.0f);
  const float f = ft * ft * (3.0f - 2.0f * ft);
  const float sd = op_.scanlines * f, md = op_.mask * f;
  // Swings between 1 − sd and 1, with one period per scanline.
  const float scan = 1.0f - (1.0f + std::cos(kTwoPi * yy / pitch)) * sd / 2.0f;
  // A quarter pitch, rounded: 3.75 gives 1. Any pitch under 2 gives 0, and pixels are then used
  // unblurred.
  const uint32_t r = sat_u32(round_half_away(0.25f * pitch));
  const auto& table = srgb_to_linear_table();

  std::vector<int64_t> sums[3];
  if (r > 0) {
    for (size_t k = 0; k < 3; ++k) {
      sums[k].resize(w + 1);
      for (size_t x = 0; x < w; ++x) {
        sums[k][x + 1] = sums[k][x] + int64_t(std::round(65535.0f * table[src[x * 3 + k]]));
      }
    }
  }
  // Divides out the mean darkening of scanlines (1 − sd/2) and mask (1 − md/2) to keep average
  // brightness.
  const float gain = 1.0f / ((1.0f - md / 2.0f) * (1.0f - sd / 2.0f));
  const float cx = ctx_.frame_width / 2.0f, cy = H / 2.0f;
  const float dy = yy - cy;
  const float corner = cx * cx + cy * cy;
  const int64_t wi = int64_t(w);
  for (size_t x = 0; x < w; ++x) {
    const float fx = float(x) + ctx_.origin_x + 0.5f;
    const float dx = fx - cx;
    // Falls from 1 at the frame centre to 0.75 at its corners.
    const float fall = 1.0f - 0.25f * (dx * dx + dy * dy) / corner;
    size_t lo = 0, hi = 0;
    if (r > 0) {
      lo = size_t(std::max<int64_t>(int64_t(x) - r, 0));
      hi = size_t(std::min<int64_t>(int64_t(x) + r + 1, wi));
    }
    for (size_t k = 0; k < 3; ++k) {
      const float lin = r > 0 ? box_mean(sums[k], lo, hi) / 65535.0f : table[src[x * 3 + k]];
      // Each channel follows a cosine of the frame column with a one-pitch period, offset by a
      // third per channel, ranging from 1 − md to 1.
      const float m = 1.0f - md * (0.5f - 0.5f * std::cos(kTwoPi * (fx / pitch - float(k) / 3.0f)));
      dst[x * 3 + k] = linear_to_srgb8(lin * scan * m * gain * fall);
    }
  }
}

OpResult build(ParamReader& p) {
  auto op = std::make_unique<VhsOp>();
  const auto share = [&](std::string_view id) {
    return float(std::clamp(p.number(id) / 100.0, 0.0, 1.0));
  };
  op->wear = share("wear");
  op->bleed = share("bleed");
  op->tracking = share("tracking");
  op->track_pos = share("track_pos");
  op->variant = variant_seed(p.number("variant"));
  // lines is kept to 16..4000, which keeps the divisions by it in the pitch and the reach away
  // from zero.
  op->lines = float(std::clamp(p.number("lines"), 16.0, 4000.0));
  op->scanlines = share("scanlines");
  op->mask = share("mask");
  op->crt = p.choice("mode") == "crt";
  return op;
}

}  // namespace

const Filter& vhs_filter() {
  static const DefinedFilter f("vhs", make_schema, build);
  return f;
}

}  // namespace bw
