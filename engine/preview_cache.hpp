#pragma once

// The pictures a session keeps between preview renders: the fit and draft tiers, and over each
// tier the outputs of the chain's leading steps. Each kept picture derives from everything before
// it, so whatever makes one stale makes everything after it stale too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/image.hpp"

namespace bw {

// Most bytes of step outputs kept over the preview tiers (both tiers together). A 3:2 photo at a
// preview edge of 4096 keeps the 7 outputs an 8-step chain has to keep on both tiers (about
// 294 MB); larger tiers keep their first steps only.
inline constexpr size_t kKeptOutputBytes = size_t(384) << 20;

// The cached preview pictures and the edge they were made for.
struct PreviewTiers {
  Image fit;
  Image draft;
  uint32_t edge = 0;
};

class PreviewCache {
 public:
  const std::optional<PreviewTiers>& tiers() const { return tiers_; }
  // The kept outputs over the fit (or draft) tier: element i is step i rendered over it.
  std::span<const Image> kept(bool fit) const { return kept_[fit ? 1 : 0]; }
  size_t kept_bytes() const;

  // Stores a new pair of tiers; nothing kept over the old ones stays.
  void set_tiers(PreviewTiers tiers);
  // Whether an output of `bytes` more still fits the budget.
  bool can_keep(size_t bytes) const;
  // Keeps the output of the next step over a tier (the step at kept(fit).size()).
  void keep(bool fit, Image output);

  // The tiers are stale (another photo, another edge): they and everything over them go.
  void tiers_stale();
  // Steps from `first` on have changed: their kept outputs go, on both tiers.
  void steps_stale_from(size_t first);

 private:
  std::optional<PreviewTiers> tiers_;
  // Over the draft [0] and fit [1] tiers. Valid as long as the tiers and the steps they come
  // from (with their ops) are unchanged.
  std::array<std::vector<Image>, 2> kept_;
};

}  // namespace bw
