#include "engine/preview_cache.hpp"

namespace bw {

size_t PreviewCache::kept_bytes() const {
  size_t total = 0;
  for (const auto& kept : kept_) {
    for (const Image& img : kept) total += img.bytes().size();
  }
  return total;
}

bool PreviewCache::can_keep(size_t bytes) const {
  const size_t used = kept_bytes();
  return used <= kKeptOutputBytes && bytes <= kKeptOutputBytes - used;
}

void PreviewCache::set_tiers(PreviewTiers tiers) {
  tiers_ = std::move(tiers);
  steps_stale_from(0);
}

void PreviewCache::keep(bool fit, Image output) { kept_[fit ? 1 : 0].push_back(std::move(output)); }

void PreviewCache::tiers_stale() {
  tiers_.reset();
  steps_stale_from(0);
}

void PreviewCache::steps_stale_from(size_t first) {
  for (auto& kept : kept_) {
    if (kept.size() > first) kept.erase(kept.begin() + ptrdiff_t(first), kept.end());
    if (kept.empty()) kept.shrink_to_fit();
  }
}

}  // namespace bw
