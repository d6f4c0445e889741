#include "engine/session.hpp"

#include <algorithm>
#include <cstring>

#include "core/strfmt.hpp"

namespace bw {

std::string SessionError::message() const {
  switch (kind) {
    case Kind::NoImage:
      return "no image is open";
    case Kind::Core:
      return core.message();
    case Kind::Formats:
      return formats.message();
    case Kind::TooManySteps:
      return strfmt("a chain holds at most {} filters, got {}", max, got);
  }
  return {};
}

namespace {

// A copy whose allocation failure is reported rather than thrown.
std::expected<Image, CoreError> copy_image(const Image& img) {
  auto out = Image::create(img.width(), img.height());
  if (!out) return out;
  std::memcpy(out->bytes_mut().data(), img.bytes().data(), img.bytes().size());
  return out;
}

bool step_matches(const StepIn& in, const Step& step) {
  return in.filter == step.id && params_equal(in.params, step.params);
}

}  // namespace

std::expected<Image, SessionError> apply_steps(std::span<const Step> steps, bool filtered,
                                               const Image& input, const RenderContext& ctx) {
  if (!filtered || steps.empty()) {
    auto copy = copy_image(input);
    if (!copy) return std::unexpected(SessionError::from_core(copy.error()));
    return std::move(*copy);
  }
  std::optional<Image> current;
  for (const Step& step : steps) {
    auto next = render_op(*step.op, current ? *current : input, ctx);
    if (!next) return std::unexpected(SessionError::from_core(next.error()));
    current = std::move(*next);
  }
  return std::move(*current);
}

std::expected<ImageInfo, SessionError> Session::open(DecodedImage decoded, uint64_t bytes,
                                                     std::string name) {
  close();
  if (decoded.image.empty())
    return std::unexpected(SessionError::from_core(CoreError::zero_size()));

  ExifSummary summary;
  if (decoded.metadata.exif) summary = exif_summary(*decoded.metadata.exif);
  ImageInfo info{
      .name = std::move(name),
      .width = decoded.image.width(),
      .height = decoded.image.height(),
      .bytes = bytes,
      .make = std::move(summary.make),
      .model = std::move(summary.model),
      .taken_at = std::move(summary.taken_at),
      .has_exif = decoded.metadata.exif.has_value(),
      .has_icc = decoded.metadata.icc.has_value(),
      .orientation = decoded.orientation,
  };
  source_ = std::move(decoded.image);
  metadata_ = std::move(decoded.metadata);
  info_ = std::move(info);

  // A new photo: every step must learn from it again.
  if (auto ok = analyze_steps({}); !ok) return std::unexpected(ok.error());
  ++generation_;
  return *info_;
}

void Session::close() {
  source_.reset();
  metadata_ = {};
  info_.reset();
  cache_.tiers_stale();
  analysis_.reset();
  ++generation_;
}

uint64_t Session::set_preview_size(uint32_t edge) {
  const uint32_t e = std::max(edge, kMinPreviewEdge);
  if (e == preview_edge_ && cache_.tiers()) return generation_;
  preview_edge_ = e;
  cache_.tiers_stale();
  return ++generation_;
}

std::expected<uint64_t, SessionError> Session::set_steps(std::vector<StepIn> in,
                                                         const FilterLookup& lookup) {
  if (in.size() > kMaxSteps) {
    return std::unexpected(SessionError::too_many_steps(kMaxSteps, in.size()));
  }
  if (in.size() == steps_.size() &&
      std::equal(in.begin(), in.end(), steps_.begin(), step_matches)) {
    return generation_;
  }

  // Build aside so that a failure leaves the chain as it was.
  std::vector<Step> next(in.size());
  std::vector<bool> kept(in.size(), false);
  for (size_t i = 0; i < in.size(); ++i) {
    if (i < steps_.size() && step_matches(in[i], steps_[i])) {
      kept[i] = true;
      continue;
    }
    const Filter* filter = lookup(in[i].filter);
    if (filter == nullptr) {
      return std::unexpected(SessionError::from_core(CoreError::unknown_filter(in[i].filter)));
    }
    auto op = filter->build(in[i].params);
    if (!op) return std::unexpected(SessionError::from_core(op.error()));
    next[i] = Step{filter->id(), std::move(*op), std::move(in[i].params)};
  }

  std::vector<bool> changed(in.size(), false);
  bool rebuilt = false;
  size_t first_changed = in.size();
  for (size_t i = 0; i < in.size(); ++i) {
    if (kept[i]) {
      next[i] = std::move(steps_[i]);
    } else {
      if (!rebuilt) first_changed = i;
      rebuilt = true;
    }
    changed[i] = rebuilt;
  }
  steps_ = std::move(next);
  // Outputs before the first rebuilt step stay valid: those steps and their inputs are unchanged.
  // The last step's output is the render's result and is never kept, also after a shortening.
  cache_.steps_stale_from(std::min(first_changed, steps_.empty() ? 0 : steps_.size() - 1));

  auto ok = analyze_steps(changed);
  ++generation_;
  if (!ok) {
    steps_.clear();
    cache_.steps_stale_from(0);
    return std::unexpected(ok.error());
  }
  return generation_;
}

std::expected<void, SessionError> Session::analyze_steps(const std::vector<bool>& changed) {
  if (!source_ || steps_.empty()) return {};
  auto needs = [&](size_t i) {
    const bool is_changed = i >= changed.size() || changed[i];
    return is_changed && steps_[i].op->needs_analysis();
  };

  // Only the first step sees the full-resolution source.
  if (needs(0)) {
    if (auto ok = steps_[0].op->analyze(*source_); !ok) {
      return std::unexpected(SessionError::from_core(ok.error()));
    }
  }
  if (steps_.size() < 2) return {};

  size_t last = 0;
  for (size_t i = steps_.size() - 1; i >= 1; --i) {
    if (needs(i)) {
      last = i;
      break;
    }
  }
  if (last == 0) return {};

  if (!analysis_) {
    const Size size = reduced_size(source_->width(), source_->height(), kAnalysisEdge);
    auto copy = resize_image(*source_, size.w, size.h, true);
    if (!copy) return std::unexpected(SessionError::from_formats(copy.error()));
    analysis_ = std::move(*copy);
  }

  const RenderContext ctx = RenderContext::whole(*analysis_);
  std::optional<Image> held;  // the current intermediate, once step 0 has rendered
  for (size_t h = 0; h <= last; ++h) {
    const Image& current = held ? *held : *analysis_;
    if (h >= 1 && needs(h)) {
      if (auto ok = steps_[h].op->analyze(current); !ok) {
        return std::unexpected(SessionError::from_core(ok.error()));
      }
    }
    if (h < last) {
      auto next = render_op(*steps_[h].op, current, ctx);
      if (!next) return std::unexpected(SessionError::from_core(next.error()));
      held = std::move(*next);
    }
  }
  return {};
}

}  // namespace bw
