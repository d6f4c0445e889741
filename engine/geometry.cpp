#include "engine/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "core/numeric.hpp"

namespace bw {

namespace {

// Source pixels of a render-scale margin; a whole number up to rounding noise stays whole.
uint32_t margin_px(double grown_by, float s) {
  return sat_cast<uint32_t>(std::ceil(std::max(grown_by, 0.0) / double(s) - 0.000001));
}

// Rounds half away from zero, saturating at the u32 range (NaN gives 0).
uint32_t round_u32(double v) { return sat_cast<uint32_t>(round_half_away(v)); }
uint32_t round_f32_u32(float v) { return sat_u32(round_half_away(v)); }

RectF unite(RectF a, RectF b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// Limits r to `bound`; a rectangle wholly outside shrinks to an empty one on the nearest edge.
RectF intersect(RectF r, RectF bound) {
  const auto clamp = [](double v, double lo, double hi) { return std::clamp(v, lo, hi); };
  return {clamp(r.x0, bound.x0, bound.x1), clamp(r.y0, bound.y0, bound.y1),
          clamp(r.x1, bound.x0, bound.x1), clamp(r.y1, bound.y0, bound.y1)};
}

Rect hull(Rect a, Rect b) {
  const uint32_t x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const uint32_t x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return {x0, y0, x1 - x0, y1 - y0};
}

// The pixels of `within` (a picture whose top-left pixel lies at the context's origin) that a
// render-scale rectangle touches; rounding noise does not add a pixel.
Rect pixel_rect(RectF r, const RenderContext& ctx, Rect within) {
  const auto lo = [](double v, uint32_t n) {
    return uint32_t(std::clamp(std::floor(v + 0.000001), 0.0, double(n)));
  };
  const auto hi = [](double v, uint32_t n) {
    return uint32_t(std::clamp(std::ceil(v - 0.000001), 0.0, double(n)));
  };
  const uint32_t x0 = lo(r.x0 - ctx.origin_x, within.w), y0 = lo(r.y0 - ctx.origin_y, within.h);
  const uint32_t x1 = std::max(x0, hi(r.x1 - ctx.origin_x, within.w));
  const uint32_t y1 = std::max(y0, hi(r.y1 - ctx.origin_y, within.h));
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

Size reduced_size(uint32_t w, uint32_t h, uint32_t edge) {
  const uint32_t long_side = std::max(w, h);
  if (edge >= long_side) return {w, h};
  const double ratio = double(edge) / double(long_side);
  return {std::max(1u, round_u32(double(w) * ratio)), std::max(1u, round_u32(ratio * double(h)))};
}

Size draft_size(Size fit) { return {std::max(1u, fit.w / 2), std::max(1u, fit.h / 2)}; }

RegionPlan plan_region(Rect rect, uint32_t out_w, uint32_t out_h, uint32_t width, uint32_t height,
                       std::span<const Step> steps, Which which) {
  RegionPlan p;
  p.out_w = out_w == 0 ? 1 : std::min(out_w, rect.w);
  p.out_h = out_h == 0 ? 1 : std::min(out_h, rect.h);
  const float s = float(p.out_w) / float(rect.w);
  p.scale = s;
  const float frame_w = float(width) * s;
  const float frame_h = float(height) * s;
  const float long_edge = float(std::max(width, height)) * s;

  const RectF wanted{double(rect.x) * s, double(rect.y) * s, (double(rect.x) + rect.w) * s,
                     (double(rect.y) + rect.h) * s};
  // From the last step to the first: each step renders an area holding what the steps after it
  // read of its output and spanning the next step's area; it reads its input by expand_rect.
  std::vector<RectF> areas;
  RectF grown = wanted;
  if (which == Which::Result) {
    const RectF frame{0, 0, frame_w, frame_h};
    areas.resize(steps.size());
    std::optional<RectF> need = wanted;  // none once a step reads nothing of its input
    for (size_t i = steps.size(); i-- > 0;) {
      if (need) {
        const RectF reads =
            intersect(steps[i].op->expand_rect(*need, long_edge, frame_w, frame_h), frame);
        need = reads.x1 > reads.x0 && reads.y1 > reads.y0 ? std::optional(reads) : std::nullopt;
        if (need) grown = unite(grown, *need);
      }
      areas[i] = grown;
    }
  }
  p.left = margin_px(wanted.x0 - grown.x0, s);
  p.top = margin_px(wanted.y0 - grown.y0, s);
  p.right = margin_px(grown.x1 - wanted.x1, s);
  p.bottom = margin_px(grown.y1 - wanted.y1, s);

  if (!p.grown()) {
    p.area = rect;
    p.sw = p.out_w;
    p.sh = p.out_h;
    p.ctx = {long_edge, float(rect.x) * s, float(rect.y) * s, frame_w, frame_h};
    return p;
  }

  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  const uint32_t x0 = rect.x >= p.left ? rect.x - p.left : 0;
  const uint32_t y0 = rect.y >= p.top ? rect.y - p.top : 0;
  const auto x1 = uint32_t(
      std::min<uint64_t>(width, std::min<uint64_t>(kMax, uint64_t(rect.x) + rect.w + p.right)));
  const auto y1 = uint32_t(
      std::min<uint64_t>(height, std::min<uint64_t>(kMax, uint64_t(rect.y) + rect.h + p.bottom)));
  p.area = {x0, y0, x1 - x0, y1 - y0};
  p.sw = std::max(p.out_w, round_f32_u32(float(p.area.w) * s));
  p.sh = std::max(p.out_h, round_f32_u32(float(p.area.h) * s));
  p.ctx = {long_edge, float(x0) * s, float(y0) * s, frame_w, frame_h};
  p.cut_x = std::min(round_f32_u32(float(rect.x - x0) * s), p.sw - p.out_w);
  p.cut_y = std::min(round_f32_u32(float(rect.y - y0) * s), p.sh - p.out_h);

  // The steps' areas in pixels of the scaled area, rounded outwards and nested; the first step
  // renders the whole scaled area.
  const Rect whole{0, 0, p.sw, p.sh};
  Rect inner{p.cut_x, p.cut_y, p.out_w, p.out_h};
  p.step_areas.resize(areas.size());
  for (size_t i = areas.size(); i-- > 0;) {
    inner = i == 0 ? whole : hull(inner, pixel_rect(areas[i], p.ctx, whole));
    p.step_areas[i] = inner;
  }
  return p;
}

}  // namespace bw
