#include "engine/preview_cache.hpp"

#include <algorithm>
#include <utility>

namespace bw {

namespace {

// How many leading steps of a chain of `length` may keep an output over a tier: all but the last,
// whose output is the render's result and goes to the caller.
size_t tier_keepable(size_t length) { return length == 0 ? 0 : length - 1; }

}  // namespace

size_t PreviewCache::kept_bytes() const {
  size_t total = frame_ ? frame_->picture.bytes().size() : 0;
  for (const auto& kept : kept_) {
    for (const Image& img : kept) total += img.bytes().size();
  }
  return total;
}

bool PreviewCache::fits(size_t bytes, size_t freed) const {
  const size_t used = kept_bytes() - freed;
  return used <= kKeptOutputBytes && bytes <= kKeptOutputBytes - used;
}

void PreviewCache::set_tiers(PreviewTiers tiers) {
  tiers_ = std::move(tiers);
  for (auto& kept : kept_) kept = {};
}

bool PreviewCache::keeps(size_t i, size_t length, size_t bytes) const {
  return i < tier_keepable(length) && fits(bytes, 0);
}

const Image& PreviewCache::keep(Tier t, Image& output) {
  return kept_[index(t)].emplace_back(std::exchange(output, Image()));
}

bool PreviewCache::keeps_frame(size_t bytes) const {
  return fits(bytes, frame_ ? frame_->picture.bytes().size() : 0);
}

const Image& PreviewCache::keep_frame(KeptFrame& frame) {
  Image replaced = frame_ ? std::exchange(frame_->picture, Image()) : Image();
  frame_ = std::move(frame);
  frame.picture = std::move(replaced);
  return frame_->picture;
}

void PreviewCache::tiers_stale() {
  tiers_.reset();
  for (auto& kept : kept_) kept = {};
}

void PreviewCache::source_stale() {
  tiers_stale();
  frame_.reset();
}

void PreviewCache::chain_changed(size_t first, size_t length) {
  // Outputs of steps before `first` stay valid: those steps and their inputs are unchanged. A
  // shorter chain may leave a kept tier output that is now the last step's: it goes too. A
  // region's frame may be the last step's, as regions are cut out of it.
  const size_t keep = std::min(first, tier_keepable(length));
  for (auto& kept : kept_) {
    if (kept.size() > keep) kept.erase(kept.begin() + ptrdiff_t(keep), kept.end());
    if (kept.empty()) kept.shrink_to_fit();
  }
  if (frame_ && frame_->steps > first) frame_.reset();
}

}  // namespace bw
