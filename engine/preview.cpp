// Preview renders: the whole photo over the cached fit and draft tiers, with the histogram and
// clip marks of a result, and regions of the full-resolution source.

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "engine/runner.hpp"
#include "engine/session.hpp"

namespace bw {

namespace {

bool same_frame(const RenderContext& a, const RenderContext& b) {
  return a.long_edge == b.long_edge && a.origin_x == b.origin_x && a.origin_y == b.origin_y &&
         a.frame_width == b.frame_width && a.frame_height == b.frame_height;
}

// Whether step i of a region plan renders the whole frame at the plan's scale.
bool renders_whole_frame(const RegionPlan& p, size_t i, uint32_t width, uint32_t height) {
  return p.area == Rect{0, 0, width, height} &&
         (p.step_areas.empty() || p.step_areas[i] == Rect{0, 0, p.sw, p.sh});
}

}  // namespace

std::expected<Image, SessionError> Session::render_base(Which which, Tier tier, ClipMarks marks) {
  if (!source_) return std::unexpected(SessionError::no_image());

  if (!cache_.tiers() || cache_.tiers()->edge != preview_edge_) {
    const Size fs = reduced_size(source_->width(), source_->height(), preview_edge_);
    auto fit_img = resize_image(*source_, fs.w, fs.h, Resample::Lanczos3);
    if (!fit_img) return std::unexpected(SessionError::from_formats(fit_img.error()));
    const Size ds = draft_size(fs);
    auto draft_img = resize_image(*fit_img, ds.w, ds.h, Resample::Box);
    if (!draft_img) return std::unexpected(SessionError::from_formats(draft_img.error()));
    cache_.set_tiers({std::move(*fit_img), std::move(*draft_img), preview_edge_});
  }

  // The chain starts from the last output kept over the tier and keeps the outputs after it
  // while the cache takes them.
  const std::span<const Step> steps =
      which == Which::Result ? std::span<const Step>(steps_) : std::span<const Step>();
  const size_t from = std::min(cache_.kept(tier).size(), steps.size());
  const Image& start = from == 0 ? cache_.tier(tier) : cache_.kept(tier)[from - 1];
  const RunHooks keep{
      .wants = [&](size_t i, size_t bytes) { return cache_.keeps(from + i, steps.size(), bytes); },
      .keep = [&](size_t, Image& out) -> const Image& { return cache_.keep(tier, out); },
  };
  auto run = run_chain(start, steps.subspan(from),
                       RunFrame{RenderContext::whole(cache_.tier(tier)), {}}, keep);
  if (!run) return std::unexpected(SessionError::from_core(run.error()));
  auto result = std::move(*run).take();
  if (!result) return std::unexpected(SessionError::from_core(result.error()));
  if (which == Which::Result) {
    // Taken before the marks, so it describes the picture itself.
    histogram_ = Histogram::of(*result);
    apply_clip_marks(*result, marks);
  }
  return std::move(*result);
}

std::expected<Image, SessionError> Session::render_region(Rect rect, uint32_t out_w, uint32_t out_h,
                                                          Which which, ClipMarks marks) {
  if (!source_) return std::unexpected(SessionError::no_image());
  const uint32_t W = source_->width(), H = source_->height();
  if (rect.w == 0 || rect.h == 0 || uint64_t(rect.x) + rect.w > W ||
      uint64_t(rect.y) + rect.h > H) {
    return std::unexpected(
        SessionError::from_core(CoreError::rect_outside(rect.x, rect.y, rect.w, rect.h, W, H)));
  }
  const RegionPlan p = plan_region(rect, out_w, out_h, W, H, steps_, which);
  const std::span<const Step> steps =
      which == Which::Result ? std::span<const Step>(steps_) : std::span<const Step>();

  // A region of a frame whose whole, at this scale, is kept through some of the steps starts
  // there: no crop or resize of the source, no render of those steps.
  size_t from = 0;
  const std::optional<KeptFrame>& frame = cache_.frame();
  if (frame && frame->steps <= steps.size() && frame->size == Size{p.sw, p.sh} &&
      same_frame(frame->ctx, p.ctx) && renders_whole_frame(p, frame->steps - 1, W, H)) {
    from = frame->steps;
  }
  // A frame kept at another scale would be replaced by this run's first output: it goes before
  // the run, so the two are never held together.
  if (from == 0 && frame && frame->size != Size{p.sw, p.sh} && renders_whole_frame(p, 0, W, H) &&
      !steps.empty() && cache_.keeps_frame(size_t(p.sw) * p.sh * 3)) {
    cache_.drop_frame();
  }
  // The source area scaled, when the run starts from it. A run over the whole source at its own
  // size reads the source itself: no copy of it is made or held.
  std::optional<Image> area;
  const bool whole_source = p.area == Rect{0, 0, W, H};
  const bool scaled = p.sw != p.area.w || p.sh != p.area.h;
  if (from == 0 && (which == Which::Source || !whole_source || scaled)) {
    if (!whole_source || !scaled) {
      auto crop = source_->crop(p.area.x, p.area.y, p.area.w, p.area.h);
      if (!crop) return std::unexpected(SessionError::from_core(crop.error()));
      area = std::move(*crop);
    }
    if (scaled) {
      auto resized = resize_image(area ? *area : *source_, p.sw, p.sh, Resample::Lanczos3);
      if (!resized) return std::unexpected(SessionError::from_formats(resized.error()));
      area = std::move(*resized);
    }
    if (which == Which::Source) return std::move(*area);  // a crop and a resize, no marks
  }

  // Outputs that cover the whole frame are kept for the next region of it; each replaces the
  // one before, so the frame kept is the furthest through the chain.
  const RunHooks keep{
      .wants =
          [&](size_t i, size_t bytes) {
            return renders_whole_frame(p, from + i, W, H) && cache_.keeps_frame(bytes);
          },
      .keep = [&](size_t i, Image& out) -> const Image& {
        KeptFrame kept{p.ctx, {p.sw, p.sh}, from + i + 1, std::exchange(out, Image())};
        const Image& at = cache_.keep_frame(kept);
        out = std::move(kept.picture);  // the frame replaced, for the next output
        return at;
      },
  };
  const std::span<const Rect> areas(p.step_areas);  // empty when the region does not grow
  const Image& start = area ? *area : from == 0 ? *source_ : frame->picture;
  auto run = run_chain(start, steps.subspan(from),
                       RunFrame{p.ctx, areas.empty() ? areas : areas.subspan(from)}, keep);
  if (!run) return std::unexpected(SessionError::from_core(run.error()));

  // Cut the region out of what the last step rendered.
  const Rect at = run->at();
  auto result = run->picture().width() == p.out_w && run->picture().height() == p.out_h
                    ? std::move(*run).take()
                    : run->picture().crop(p.cut_x - at.x, p.cut_y - at.y, p.out_w, p.out_h);
  if (!result) return std::unexpected(SessionError::from_core(result.error()));
  apply_clip_marks(*result, marks);
  return std::move(*result);
}

}  // namespace bw
