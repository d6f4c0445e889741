// dust: film dirt over the picture: irregular specks, long wavering scratches along the film's
// travel and curly hairs, all in one colour (warm white for a negative, near black for a slide),
// blended in linear light with soft edges. Elements are drawn at prepare from counter-based
// streams of the variant seed and placed in whole-frame pixels, so regions show the same dirt.

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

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
      .id = "dust",
      .version = 1,
      .name = "dstName",
      .hint = "dstHint",
      .groups = {
          {"dust",
           "dstGroup",
           {select("polarity", "dstPolarity", {{"white", "dstWhite"}, {"dark", "dstDark"}}, "white")
                .with_hint("dstPolarityHint"),
            slider("dust", "dstDust", 0, 100, 1, 40, pct).with_hint("dstDustHint"),
            slider("scratches", "dstScratches", 0, 100, 1, 30, pct).with_hint("dstScratchesHint"),
            slider("hairs", "dstHairs", 0, 100, 1, 20, pct).with_hint("dstHairsHint"),
            slider("size", "dstSize", 50, 300, 1, 100, pct).with_hint("dstSizeHint"),
            slider("variant", "dstVariant", 1, 100, 1, 1).with_hint("dstVariantHint")}},
      }};
}

// build sets the counts, size, seed and linear colour. prepare turns them into the concrete
// elements, so nothing random happens per row.
class DustOp final : public FilterOp {
 public:
  uint32_t n_specks = 0, n_scratches = 0, n_hairs = 0;
  float size = 1;
  uint32_t seed = 1;
  Rgbf color;  // linear

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;
};

// A share of the family's maximum count, rounded half away from zero.
uint32_t element_count(double percent, float max_count) {
  const float share = std::min(std::max(percent_f32(percent), 0.0f), 1.0f);
  return sat_u32(round_half_away(share * max_count));
}

OpResult build(ParamReader& params) {
  auto op = std::make_unique<DustOp>();
  op->n_specks = element_count(params.number("dust"), 600.0f);
  op->n_scratches = element_count(params.number("scratches"), 10.0f);
  op->n_hairs = element_count(params.number("hairs"), 6.0f);
  // The size factor is kept between 0.1 and 5, and it scales every element's radius or width.
  op->size = clampf(std::max(percent_f32(params.number("size")), 0.0f), 0.1f, 5.0f);
  op->seed = variant_seed(params.number("variant"));
  // The colours are given as sRGB bytes and converted to linear once here, because the kernel
  // blends in linear light.
  static constexpr uint8_t kWhite[3] = {248, 246, 240};
  static constexpr uint8_t kDark[3] = {14, 12, 10};
  op->color = srgb8_to_linear(params.choice("polarity") == "dark" ? kDark : kWhite);
  return op;
}

enum class DustKind : uint8_t { Speck = 0, Scratch = 1, Hair = 2 };

struct Lobe {
  float amp = 0, phase = 0;
};

struct Point {
  float x = 0, y = 0;
};

// One struct serves all three kinds, and each kind reads only its own fields. The box from x0 to
// y1 lets process_row skip rows and columns that an element cannot touch.
struct DustElement {
  DustKind kind = DustKind::Speck;
  float opacity = 0;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // bounding box, frame pixels
  // Speck.
  float cx = 0, cy = 0, radius = 0, aspect = 1, cos_angle = 1, sin_angle = 0, softness = 1;
  std::array<Lobe, 4> lobes{};  // harmonics 2, 3, 5 and 7 of the outline
  uint32_t noise_seed = 0;      // speck and scratch
  // Scratch.
  bool horizontal = true;
  float start = 0, end = 0, offset = 0, slope = 0, wobble = 0, wobble_freq = 0, wobble_phase = 0;
  float half_width = 0;  // scratch and hair
  float break_freq = 0;
  // Hair.
  std::array<std::pair<Point, Point>, 24> segments{};
};

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;

// Element i of a family takes the counters 16 i, 16 i + 1, ...
struct Draws {
  uint32_t key, base;
  float operator[](uint32_t k) const { return stream_draw(key, base + k); }
};

DustElement make_speck(const Draws& u, uint32_t i, uint32_t seed, float size, float W, float H,
                       float E) {
  DustElement e{.kind = DustKind::Speck};
  e.cx = u[0] * W;
  e.cy = u[1] * H;
  // Base just above 7.5: most specks are small, a few reach 0.003 of the long edge.
  e.radius = std::pow(7.5000005f, u[2] * u[2] * u[2]) * (size * 0.0004f) * E;
  e.aspect = u[3] * 0.8f + 1.0f;
  // A half turn is enough for the orientation, because the lobe phases are random anyway.
  const float theta = u[4] * kPi;
  e.cos_angle = std::cos(theta);
  e.sin_angle = std::sin(theta);
  // Softness is at least one pixel, which keeps the coverage ramp from being narrower than a pixel
  // on tiny specks.
  e.softness = std::max(e.radius * 0.2f, 1.0f);
  e.lobes = {{{u[5] * 0.14f, u[6] * kTwoPi},
              {u[7] * 0.12f, u[8] * kTwoPi},
              {u[10] * 0.07f, u[11] * kTwoPi},
              {u[12] * 0.05f, u[13] * kTwoPi}}};
  e.opacity = u[9] * 0.35f + 0.65f;
  // The index and the variant seed are mixed with a speck-only constant. Scratches use another
  // constant, so their noise differs even at the same index.
  e.noise_seed = lowbias32(i ^ seed ^ 0x2c1b3c6du);
  // The lobe amplitudes can add up to at most 0.14 + 0.12 + 0.07 + 0.05 = 0.38, so the outline
  // stays within 1.38 radii. The factor 1.45 covers this, along the stretched axis too, and
  // softness plus one pixel covers the edge ramp.
  const float ext = e.aspect * e.radius * 1.45f + e.softness + 1.0f;
  e.x0 = e.cx - ext, e.y0 = e.cy - ext, e.x1 = e.cx + ext, e.y1 = e.cy + ext;
  return e;
}

// Scratches run along the film's travel, the frame's longer side.
DustElement make_scratch(const Draws& u, uint32_t i, uint32_t seed, float size, float W, float H,
                         float E) {
  DustElement e{.kind = DustKind::Scratch};
  // A square frame counts as horizontal. L is the long side and S is the short side.
  e.horizontal = W >= H;
  const float L = H <= W ? W : H;
  const float S = W >= H ? H : W;
  const float len = (u[0] * 0.7f + 0.3f) * L;
  // The start runs from −0.1 L to 1.1 L, so a scratch can enter or leave the frame partway. Its
  // length runs from 0.3 to 1.0 L.
  e.start = (u[1] * 1.2f - 0.1f) * L;
  e.end = e.start + len;
  e.offset = u[2] * S;
  // The slope stays within ±0.01, so the scratch drifts at most 1% of its length sideways.
  e.slope = (u[3] - 0.5f) * 0.02f;
  e.wobble = u[4] * 0.003f * E;
  e.half_width = (u[5] * 0.00022f + 0.00008f) * size * E;
  // One wobble period spans between 0.2 and 0.7 of the long edge.
  e.wobble_freq = kTwoPi / ((u[6] * 0.5f + 0.2f) * E);
  e.wobble_phase = u[7] * kTwoPi;
  e.opacity = u[8] * 0.5f + 0.4f;
  e.break_freq = 20.0f / E;
  e.noise_seed = lowbias32(i ^ seed ^ 0x51ed270bu);
  // The sideways reach is bounded by the slope's drift over the whole length, plus the wobble
  // amplitude, the half width and one pixel of ramp.
  const float ext = std::fabs(e.slope) * len + e.wobble + e.half_width + 1.0f;
  if (e.horizontal) {
    e.x0 = e.start, e.x1 = e.end, e.y0 = e.offset - ext, e.y1 = e.offset + ext;
  } else {
    e.y0 = e.start, e.y1 = e.end, e.x0 = e.offset - ext, e.x1 = e.offset + ext;
  }
  return e;
}

// The hair is a cubic Bézier curve whose ends lie at ±len/2 around a random centre. Its control
// points lie within ±0.6 len of that centre, which makes it curl. The curve is sampled at 25
// points into 24 straight segments.
DustElement make_hair(const Draws& u, float size, float W, float H, float E) {
  DustElement e{.kind = DustKind::Hair};
  const float len = (u[0] * 0.06f + 0.02f) * E;
  const Point c{u[1] * W, u[2] * H};
  const float phi = u[3] * kTwoPi;
  const float dx = std::cos(phi) * len * 0.5f, dy = std::sin(phi) * len * 0.5f;
  const Point p0{c.x - dx, c.y - dy};
  const Point p3{c.x + dx, c.y + dy};
  const Point p1{c.x + (u[4] - 0.5f) * 1.2f * len, c.y + (u[5] - 0.5f) * 1.2f * len};
  const Point p2{c.x + (u[6] - 0.5f) * 1.2f * len, c.y + (u[7] - 0.5f) * 1.2f * len};
  std::array<Point, 25> pts;
  for (int j = 0; j <= 24; ++j) {
    const float t = float(j) / 24.0f;
    const float mt = 1.0f - t;
    const float b0 = mt * mt * mt, b1 = 3.0f * mt * mt * t, b2 = 3.0f * mt * t * t, b3 = t * t * t;
    pts[size_t(j)] = {b0 * p0.x + b1 * p1.x + b2 * p2.x + b3 * p3.x,
                      b0 * p0.y + b1 * p1.y + b2 * p2.y + b3 * p3.y};
  }
  for (size_t j = 0; j < 24; ++j) e.segments[j] = {pts[j], pts[j + 1]};
  e.half_width = (u[8] * 0.00012f + 0.00012f) * size * E;
  e.opacity = u[9] * 0.3f + 0.7f;
  // The box is taken over the sampled points rather than the control points, so it stays tight
  // around the drawn curve.
  float x0 = pts[0].x, x1 = pts[0].x, y0 = pts[0].y, y1 = pts[0].y;
  for (const Point& p : pts) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  const float pad = e.half_width + 1.0f;
  e.x0 = x0 - pad, e.x1 = x1 + pad, e.y0 = y0 - pad, e.y1 = y1 + pad;
  return e;
}

// The elements are stored as specks, then scratches, then hairs. Because process_row blends them
// in that order, later ones lie over earlier ones.
class DustKernel final : public RowKernel {
 public:
  std::vector<DustElement> elements;
  Rgbf color;
  float origin_x = 0, origin_y = 0;

  void process_row(uint32_t y, Row src, RowMut dst) const override;
};

KernelResult DustOp::prepare(const Image&, const RenderContext& ctx) const {
  // When all three counts are zero, the picture passes through unchanged.
  if (n_specks + n_scratches + n_hairs == 0) return make_kernel<CopyKernel>();
  auto k = std::make_unique<DustKernel>();
  k->color = color;
  k->origin_x = ctx.origin_x;
  k->origin_y = ctx.origin_y;
  const float W = ctx.frame_width, H = ctx.frame_height, E = ctx.long_edge;
  // Each family gets its own key derived from the seed. This keeps the speck, scratch and hair
  // streams independent.
  const uint32_t speck_key = lowbias32(seed ^ 0x85ebca6bu);
  const uint32_t scratch_key = lowbias32(seed ^ 0x0bd794d6u);
  const uint32_t hair_key = lowbias32(seed ^ 0x91c35f41u);
  k->elements.reserve(size_t(n_specks) + n_scratches + n_hairs);
  for (uint32_t i = 0; i < n_specks; ++i) {
    // Each element depends only on the seed, its index, the size and the frame dimensions, never
    // on the region origin. So every tile rebuilds the same dirt.
    k->elements.push_back(make_speck({speck_key, 16 * i}, i, seed, size, W, H, E));
  }
  for (uint32_t i = 0; i < n_scratches; ++i) {
    k->elements.push_back(make_scratch({scratch_key, 16 * i}, i, seed, size, W, H, E));
  }
  for (uint32_t i = 0; i < n_hairs; ++i) {
    k->elements.push_back(make_hair({hair_key, 16 * i}, size, W, H, E));
  }
  return KernelResult(std::move(k));
}

// The offset is rotated into the speck's own axes, and the long axis is divided by the aspect. The
// polar angle psi sets the lobed outline radius. Coverage ramps over the softness width around
// that outline, and pixels inside are then mottled by noise.
float speck_coverage(const DustElement& e, float xf, float yf) {
  const float dx = xf - e.cx, dy = yf - e.cy;
  const float u = (dx * e.cos_angle + dy * e.sin_angle) / e.aspect;
  const float v = dy * e.cos_angle - dx * e.sin_angle;
  const float psi = std::atan2(v, u);
  constexpr std::array<float, 4> kHarmonic = {2, 3, 5, 7};
  float outline = 1.0f;
  for (size_t i = 0; i < 4; ++i) {
    outline += e.lobes[i].amp * std::sin(kHarmonic[i] * psi + e.lobes[i].phase);
  }
  const float rho = outline * e.radius;
  float f = aa_coverage((std::sqrt(u * u + v * v) - rho) / e.softness);
  if (f > 0.0f) {
    // Mottled density.
    f *= value_noise(u * 1.5f / e.radius + 7.0f, v * 1.5f / e.radius + 7.0f, e.noise_seed) * 0.2f +
         0.8f;
  }
  return f;
}

float ease01(float q) { return smooth_weight(clampf(q, 0.0f, 1.0f)); }

float scratch_coverage(const DustElement& e, float xf, float yf) {
  const float a = e.horizontal ? xf : yf;
  const float c = e.horizontal ? yf : xf;
  // Outside the scratch's span along the film's travel it adds nothing.
  if (!(a >= e.start && a <= e.end)) return 0.0f;
  const float s = a - e.start;
  const float centre =
      e.offset + s * e.slope + std::sin(e.wobble_freq * a + e.wobble_phase) * e.wobble;
  // Coverage is full within half_width − 0.5 of the centre line and falls linearly to zero over
  // one pixel.
  float f = clampf(e.half_width - std::fabs(c - centre) + 0.5f, 0.0f, 1.0f);
  if (f > 0.0f) {
    // Tapered ends, then breaks where the noise runs low.
    const float taper = (e.end - e.start) * 0.03f;
    if (taper > 0.0f) f *= ease01(s / taper) * ease01((e.end - a) / taper);
    const float b = value_noise(a * e.break_freq, 0.5f, e.noise_seed);
    // Noise at or below −0.15 breaks the scratch completely, and noise at or above 0.25 leaves it
    // whole.
    f *= ease01((b + 0.15f) / 0.4f);
  }
  return f;
}

float hair_coverage(const DustElement& e, float xf, float yf) {
  // Takes the distance to the nearest of the 24 segments, each point projected onto its segment
  // and clamped to the ends. A zero-length segment falls back to its start point.
  float best = INFINITY;
  for (const auto& [A, B] : e.segments) {
    const float abx = B.x - A.x, aby = B.y - A.y;
    const float apx = xf - A.x, apy = yf - A.y;
    const float len2 = abx * abx + aby * aby;
    const float t = len2 == 0.0f ? 0.0f : clampf((apx * abx + apy * aby) / len2, 0.0f, 1.0f);
    const float rx = apx - t * abx, ry = apy - t * aby;
    best = std::min(best, std::sqrt(rx * rx + ry * ry));
  }
  // The same one-pixel edge ramp as for scratches, here measured across the hair.
  return clampf(e.half_width - best + 0.5f, 0.0f, 1.0f);
}

// The whole row is copied first. Each element then overwrites only the pixels it covers, so
// uncovered pixels keep the source.
void DustKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3;
  std::copy_n(src.begin(), n * 3, dst.begin());
  // Pixel centres are placed in whole-frame coordinates by adding the region origin, to match the
  // element coordinates.
  const float yf = float(y) + origin_y + 0.5f;
  const auto& decode = srgb_to_linear_table();
  const float col[3] = {color.r, color.g, color.b};
  for (const DustElement& e : elements) {
    if (!(e.y0 <= yf && yf <= e.y1)) continue;
    // The box is turned into region columns with floor and ceil, then clamped to 0..n, so elements
    // hanging off the edge do not index outside the row.
    const int64_t first = std::max<int64_t>(sat_cast<int64_t>(std::floor(e.x0 - origin_x)), 0);
    const int64_t last =
        std::min<int64_t>(sat_cast<int64_t>(std::ceil(e.x1 - origin_x)), int64_t(n));
    for (int64_t x = first; x < last; ++x) {
      const float xf = float(x) + origin_x + 0.5f;
      float f = 0.0f;
      switch (e.kind) {
        case DustKind::Speck:
          f = speck_coverage(e, xf, yf);
          break;
        case DustKind::Scratch:
          f = scratch_coverage(e, xf, yf);
          break;
        case DustKind::Hair:
          f = hair_coverage(e, xf, yf);
          break;
      }
      // The opacity scales the coverage. The negated test also skips pixels whose coverage comes
      // out as NaN.
      f *= e.opacity;
      if (!(f > 0.0f)) continue;
      uint8_t* d = dst.data() + size_t(x) * 3;
      for (size_t c = 0; c < 3; ++c) {
        // The current byte is decoded through the table and moved toward the dust colour by f in
        // linear light, then encoded again. Overlapping elements therefore composite one after
        // another.
        const float lin = decode[d[c]];
        d[c] = linear_to_srgb8((col[c] - lin) * f + lin);
      }
    }
  }
}

}  // namespace

const Filter& dust_filter() {
  static const DefinedFilter f("dust", make_schema, build);
  return f;
}

}  // namespace bw
