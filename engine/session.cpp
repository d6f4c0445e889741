/*
 * Holds the open photo and its filter chain. open installs a decoded image and has every step
 * analyse it. set_steps rebuilds only the steps whose filter or params differ, tells the cache
 * where the chain changed, and re-analyses from there. analyze_steps gives the first step the
 * full-resolution source and later steps a reduced copy passed through the steps before them.
 * Every effective change bumps generation_, which the setters return.
 */
#include "engine/session.hpp"

#include <algorithm>

#include "core/strfmt.hpp"
#include "engine/runner.hpp"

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
  // Reached only for a kind value outside the enumerators.
  return {};
}

namespace {

// A step matches when both the filter id and the params are equal; the op is not compared.
bool step_matches(const StepIn& in, const Step& step) {
  return in.filter == step.id && params_equal(in.params, step.params);
}

}  // namespace

std::expected<Image, SessionError> apply_steps(std::span<const Step> steps, Which which,
                                               const Image& input, const RenderContext& ctx) {
  // A Source render runs no steps, so take copies the input.
  if (which == Which::Source) steps = {};
  auto out = run_chain(input, steps, RunFrame{ctx, {}});
  if (!out) return std::unexpected(SessionError::from_core(out.error()));
  auto img = std::move(*out).take();
  if (!img) return std::unexpected(SessionError::from_core(img.error()));
  return std::move(*img);
}

std::expected<ImageInfo, SessionError> Session::open(DecodedImage decoded, uint64_t bytes,
                                                     std::string name) {
  // Closing first clears the previous photo and every cache, so an empty image leaves nothing
  // open.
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
  // Counts the new photo as a change even when no step needed analysis.
  ++generation_;
  return *info_;
}

void Session::close() {
  source_.reset();
  metadata_ = {};
  info_.reset();
  cache_.source_stale();
  analysis_.reset();
  ++generation_;
}

uint64_t Session::set_preview_size(uint32_t edge) {
  // The edge is floored at kMinPreviewEdge. An unchanged edge with tiers already present does no
  // work and keeps the generation.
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
  // An identical chain rebuilds nothing and keeps the generation.
  if (in.size() == steps_.size() &&
      std::equal(in.begin(), in.end(), steps_.begin(), step_matches)) {
    return generation_;
  }

  // Build aside so that a failure leaves the chain as it was.
  std::vector<Step> next(in.size());
  // A step equal to the old step at the same index reuses the old op, with whatever it learned
  // from analysis, instead of being built again.
  std::vector<bool> kept(in.size(), false);
  for (size_t i = 0; i < in.size(); ++i) {
    if (i < steps_.size() && step_matches(in[i], steps_[i])) {
      kept[i] = true;
      continue;
    }
    const Filter* filter = lookup(in[i].filter);
    if (filter == nullptr) {
      // Returning here, before steps_ is touched, leaves the old chain in place.
      return std::unexpected(SessionError::from_core(CoreError::unknown_filter(in[i].filter)));
    }
    auto op = filter->build(in[i].params);
    if (!op) return std::unexpected(SessionError::from_core(op.error()));
    next[i] = Step{filter->id(), std::move(*op), std::move(in[i].params)};
  }

  // Every step from the first rebuilt one on counts as changed, since its input changes. Old
  // [A,B,C] and new [A,X,C] give kept T,F,T, changed F,T,T and first_changed 1. A chain that only
  // shrinks, such as [A,B], keeps first_changed at 2.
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
  // The cache drops outputs from first_changed on, and any tier output that is now the last
  // step's.
  cache_.chain_changed(first_changed, steps_.size());

  auto ok = analyze_steps(changed);
  ++generation_;
  // A failed analysis empties the chain and its cache; the generation was already bumped.
  if (!ok) {
    steps_.clear();
    cache_.chain_changed(0, 0);
    return std::unexpected(ok.error());
  }
  return generation_;
}

std::expected<void, SessionError> Session::analyze_steps(const std::vector<bool>& changed) {
  if (!source_ || steps_.empty()) return {};
  auto needs = [&](size_t i) {
    // Indices past the end of `changed` count as changed, so the empty vector open passes analyses
    // every step.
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
  // Finds the highest step from 1 on that needs analysis; last stays 0 when none does.
  for (size_t i = steps_.size() - 1; i >= 1; --i) {
    if (needs(i)) {
      last = i;
      break;
    }
  }
  if (last == 0) return {};

  // The reduced copy is made once per photo and reused until close resets it.
  if (!analysis_) {
    const Size size = reduced_size(source_->width(), source_->height(), kAnalysisEdge);
    auto copy = resize_image(*source_, size.w, size.h, Resample::Lanczos3);
    if (!copy) return std::unexpected(SessionError::from_formats(copy.error()));
    analysis_ = std::move(*copy);
  }

  // Each step from 1 to `last` that needs it examines the reduced copy as the steps before it
  // leave it; steps after `last` are neither rendered nor analysed.
  auto analyze = [&](size_t h, const Image& input) -> std::expected<void, CoreError> {
    // Step 0 is skipped here because it has already analysed the full source.
    if (h >= 1 && needs(h)) return steps_[h].op->analyze(input);
    return {};
  };
  // Runs steps 0..last-1; the before hook analyses each needing step's input. With last = 3, steps
  // 0 to 2 render, steps 1 and 2 are analysed on entry, and step 3 then analyses step 2's output.
  auto reached = run_chain(*analysis_, std::span<const Step>(steps_).first(last),
                           RunFrame{RenderContext::whole(*analysis_), {}}, {.before = analyze});
  if (!reached) return std::unexpected(SessionError::from_core(reached.error()));
  if (auto ok = analyze(last, reached->picture()); !ok) {
    return std::unexpected(SessionError::from_core(ok.error()));
  }
  return {};
}

}  // namespace bw
