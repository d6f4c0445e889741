#pragma once

// The pictures a session keeps between preview renders: the fit and draft tiers, over each tier
// the outputs of the chain's leading steps, and the whole frame a region render last made at full
// size. Each kept picture derives from everything before it, so whatever makes one stale makes
// everything after it stale too.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/filter.hpp"
#include "core/image.hpp"
#include "engine/geometry.hpp"

namespace bw {

// Most bytes of step outputs kept (over both tiers and for regions together). A 3:2 photo at a
// preview edge of 4096 keeps the 7 outputs an 8-step chain has to keep on both tiers (about
// 294 MB); larger tiers keep their first steps only.
inline constexpr size_t kKeptOutputBytes = size_t(384) << 20;

// The preview tiers: `fit` for the whole photo on screen, `draft` (half its size) while a control
// is dragged.
enum class Tier : uint8_t { Draft, Fit };

// The cached preview pictures and the edge they were made for.
struct PreviewTiers {
  Image fit;
  Image draft;
  uint32_t edge = 0;
};

// A step output of a region render that covers the whole frame at its scale: every region of
// that frame at that scale starts from it, so a pan is a crop of it (or renders only the steps
// after it).
struct KeptFrame {
  RenderContext ctx;  // the frame and scale it was rendered for
  Size size;          // its size, the whole frame at that scale
  size_t steps = 0;   // the output of the chain's first `steps` steps
  Image picture;
};

class PreviewCache {
 public:
  const std::optional<PreviewTiers>& tiers() const { return tiers_; }
  const Image& tier(Tier t) const { return t == Tier::Fit ? tiers_->fit : tiers_->draft; }
  // The kept outputs over a tier: element i is step i rendered over it.
  std::span<const Image> kept(Tier t) const { return kept_[index(t)]; }
  const std::optional<KeptFrame>& frame() const { return frame_; }
  size_t kept_bytes() const;

  // Stores a new pair of tiers; nothing kept over the old ones stays.
  void set_tiers(PreviewTiers tiers);
  // Whether step i's output of `bytes`, over a tier, is kept: any step of a chain of `length`
  // steps but the last, whose output is the render's result, while the budget allows.
  bool keeps(size_t i, size_t length, size_t bytes) const;
  // Keeps the output of the next step over a tier (the step at kept(t).size()); `output` is left
  // empty.
  const Image& keep(Tier t, Image& output);
  // Whether a region's whole frame of `bytes` fits the budget, beside the one it would replace.
  bool keeps_frame(size_t bytes) const;
  // Keeps `frame` in place of the one before, whose picture it leaves in `frame.picture` (empty
  // with none) for the next output to be rendered into.
  const Image& keep_frame(KeptFrame& frame);
  // Drops the kept frame.
  void drop_frame() { frame_.reset(); }

  // The tiers are stale (another edge): they and everything over them go.
  void tiers_stale();
  // The source is stale (closed, another photo): every kept picture goes.
  void source_stale();
  // The chain is now `length` steps long and its steps from `first` on have changed.
  void chain_changed(size_t first, size_t length);

 private:
  static size_t index(Tier t) { return t == Tier::Fit ? 1 : 0; }
  bool fits(size_t bytes, size_t freed) const;

  std::optional<PreviewTiers> tiers_;
  // Over the draft [0] and fit [1] tiers. Valid as long as the tiers and the steps they come
  // from (with their ops) are unchanged.
  std::array<std::vector<Image>, 2> kept_;
  std::optional<KeptFrame> frame_;
};

}  // namespace bw
