// Preview renders: the whole photo over the cached fit and draft tiers, with the histogram and
// clip marks of a filtered render, and regions of the full-resolution source.

#include <algorithm>
#include <optional>
#include <vector>

#include "engine/session.hpp"

namespace bw {

std::expected<Image, SessionError> Session::render_base(bool filtered, bool fit, ClipMarks marks) {
  if (!source_) return std::unexpected(SessionError::no_image());

  if (!cache_.tiers() || cache_.tiers()->edge != preview_edge_) {
    const Size fs = reduced_size(source_->width(), source_->height(), preview_edge_);
    auto fit_img = resize_image(*source_, fs.w, fs.h, true);
    if (!fit_img) return std::unexpected(SessionError::from_formats(fit_img.error()));
    const Size ds = draft_size(fs);
    auto draft_img = resize_image(*fit_img, ds.w, ds.h, false);
    if (!draft_img) return std::unexpected(SessionError::from_formats(draft_img.error()));
    cache_.set_tiers({std::move(*fit_img), std::move(*draft_img), preview_edge_});
  }

  const Image& tier = fit ? cache_.tiers()->fit : cache_.tiers()->draft;
  auto result = filtered && !steps_.empty()
                    ? render_chain_over_tier(fit)
                    : apply_steps(steps_, false, tier, RenderContext::whole(tier));
  if (!result) return result;
  if (filtered) {
    // Taken before the marks, so it describes the picture itself.
    histogram_ = Histogram::of(*result);
    apply_clip_marks(*result, marks);
  }
  return result;
}

std::expected<Image, SessionError> Session::render_chain_over_tier(bool fit) {
  const Image& tier = fit ? cache_.tiers()->fit : cache_.tiers()->draft;
  const RenderContext ctx = RenderContext::whole(tier);

  // Steps from the first one without a kept output. Their outputs are kept while the budget
  // allows; the last step's is not (it is the result, handed to the caller).
  std::optional<Image> held;
  for (size_t i = cache_.kept(fit).size(); i < steps_.size(); ++i) {
    const Image& in = held ? *held : i == 0 ? tier : cache_.kept(fit)[i - 1];
    auto out = render_op(*steps_[i].op, in, ctx);
    if (!out) return std::unexpected(SessionError::from_core(out.error()));
    if (!held && i + 1 < steps_.size() && cache_.can_keep(out->bytes().size())) {
      cache_.keep(fit, std::move(*out));
    } else {
      held = std::move(*out);
    }
  }
  return std::move(*held);
}

std::expected<Image, SessionError> Session::render_region(Rect rect, uint32_t out_w, uint32_t out_h,
                                                          bool filtered, ClipMarks marks) {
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
  apply_clip_marks(result, marks);
  return result;
}

}  // namespace bw
