// Preview renders: the cached fit and draft tiers, the histogram and clip marks of a filtered
// render, and regions of the full-resolution source.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "core/numeric.hpp"
#include "engine/session.hpp"

namespace bw {

Histogram Histogram::of(const Image& img) {
  Histogram h;
  for (uint32_t y = 0; y < img.height(); ++y) {
    const auto row = img.row(y);
    for (size_t i = 0; i + 2 < row.size(); i += 3) {
      const uint8_t r = row[i], g = row[i + 1], b = row[i + 2];
      ++h.r[r];
      ++h.g[g];
      ++h.b[b];
      ++h.luma[(54u * r + 183u * g + 19u * b + 128u) >> 8];
      const uint8_t m = std::max({r, g, b});
      if (m == 255) ++h.over;
      if (m == 0) ++h.under;
    }
  }
  h.total = uint64_t(img.width()) * img.height();
  return h;
}

void apply_clip_marks(Image& img, bool highlights, bool shadows) {
  if (!highlights && !shadows) return;
  auto px = img.bytes_mut();
  for (size_t i = 0; i + 2 < px.size(); i += 3) {
    const uint8_t m = std::max({px[i], px[i + 1], px[i + 2]});
    if (highlights && m == 255) {
      px[i] = 255, px[i + 1] = 0, px[i + 2] = 0;
    } else if (shadows && m == 0) {
      px[i] = 0, px[i + 1] = 72, px[i + 2] = 255;
    }
  }
}

std::expected<Image, SessionError> Session::render_base(bool filtered, bool fit) {
  if (!source_) return std::unexpected(SessionError::no_image());

  if (!tiers_ || tiers_->edge != preview_edge_) {
    const Size fs = reduced_size(source_->width(), source_->height(), preview_edge_);
    auto fit_img = resize_image(*source_, fs.w, fs.h, true);
    if (!fit_img) return std::unexpected(SessionError::from_formats(fit_img.error()));
    const Size ds = draft_size(fs);
    auto draft_img = resize_image(*fit_img, ds.w, ds.h, false);
    if (!draft_img) return std::unexpected(SessionError::from_formats(draft_img.error()));
    tiers_ = PreviewTiers{std::move(*fit_img), std::move(*draft_img), preview_edge_};
    drop_kept_from(0);
  }

  const Image& tier = fit ? tiers_->fit : tiers_->draft;
  auto result = filtered && !steps_.empty()
                    ? render_chain_over_tier(fit)
                    : apply_steps(steps_, false, tier, RenderContext::whole(tier));
  if (!result) return result;
  if (filtered) {
    // Taken before the marks, so it describes the picture itself.
    histogram_ = Histogram::of(*result);
    apply_clip_marks(*result, mark_highlights, mark_shadows);
  }
  return result;
}

std::expected<Image, SessionError> Session::render_chain_over_tier(bool fit) {
  const Image& tier = fit ? tiers_->fit : tiers_->draft;
  const RenderContext ctx = RenderContext::whole(tier);
  std::vector<Image>& kept = kept_[fit ? 1 : 0];
  if (kept.size() >= steps_.size()) drop_kept_from(steps_.size() - 1);

  // Steps from the first one without a kept output. Their outputs are kept while the budget
  // allows; the last step's is not (it is the result, handed to the caller).
  std::optional<Image> held;
  size_t budget_left = kKeptOutputBytes - std::min(kKeptOutputBytes, kept_bytes());
  for (size_t i = kept.size(); i < steps_.size(); ++i) {
    const Image& in = held ? *held : i == 0 ? tier : kept[i - 1];
    auto out = render_op(*steps_[i].op, in, ctx);
    if (!out) return std::unexpected(SessionError::from_core(out.error()));
    if (!held && i + 1 < steps_.size() && out->bytes().size() <= budget_left) {
      budget_left -= out->bytes().size();
      kept.push_back(std::move(*out));
    } else {
      held = std::move(*out);
    }
  }
  return std::move(*held);
}

namespace {

// Converts a non-negative double to u32, saturating (NaN gives 0).
uint32_t sat_u32d(double v) {
  if (!(v > 0)) return 0;
  if (v >= double(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

// Source pixels of a render-scale margin; a whole number up to rounding noise stays whole.
uint32_t margin_px(double grown_by, float s) {
  return sat_u32d(std::ceil(std::max(grown_by, 0.0) / double(s) - 0.000001));
}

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

RegionPlan plan_region(Rect rect, uint32_t out_w, uint32_t out_h, uint32_t width, uint32_t height,
                       std::span<const Step> steps, bool filtered) {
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
  if (filtered) {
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

std::expected<Image, SessionError> Session::render_region(Rect rect, uint32_t out_w, uint32_t out_h,
                                                          bool filtered) {
  if (!source_) return std::unexpected(SessionError::no_image());
  const uint32_t W = source_->width(), H = source_->height();
  if (rect.w == 0 || rect.h == 0 || uint64_t(rect.x) + rect.w > W ||
      uint64_t(rect.y) + rect.h > H) {
    return std::unexpected(
        SessionError::from_core(CoreError::rect_outside(rect.x, rect.y, rect.w, rect.h, W, H)));
  }

  const RegionPlan p = plan_region(rect, out_w, out_h, W, H, steps_, filtered);
  auto area = source_->crop(p.area.x, p.area.y, p.area.w, p.area.h);
  if (!area) return std::unexpected(SessionError::from_core(area.error()));
  if (p.sw != p.area.w || p.sh != p.area.h) {
    auto scaled = resize_image(*area, p.sw, p.sh, true);
    if (!scaled) return std::unexpected(SessionError::from_formats(scaled.error()));
    area = std::move(*scaled);
  }

  if (!filtered) return std::move(*area);  // a crop and a resize, no marks
  Image result = std::move(*area);
  if (!p.grown()) {
    auto rendered = apply_steps(steps_, true, result, p.ctx);
    if (!rendered) return rendered;
    result = std::move(*rendered);
  } else {
    // Each step renders only its own area, cut out of the previous step's output.
    Rect held{0, 0, result.width(), result.height()};
    for (size_t i = 0; i < steps_.size(); ++i) {
      const Rect a = p.step_areas[i];
      if (a != held) {
        auto part = result.crop(a.x - held.x, a.y - held.y, a.w, a.h);
        if (!part) return std::unexpected(SessionError::from_core(part.error()));
        result = std::move(*part);
        held = a;
      }
      RenderContext ctx = p.ctx;
      ctx.origin_x += float(a.x);
      ctx.origin_y += float(a.y);
      auto next = render_op(*steps_[i].op, result, ctx);
      if (!next) return std::unexpected(SessionError::from_core(next.error()));
      result = std::move(*next);
    }
    auto cut = result.crop(p.cut_x - held.x, p.cut_y - held.y, p.out_w, p.out_h);
    if (!cut) return std::unexpected(SessionError::from_core(cut.error()));
    result = std::move(*cut);
  }
  apply_clip_marks(result, mark_highlights, mark_shadows);
  return result;
}

}  // namespace bw
