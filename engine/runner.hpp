#pragma once

// The one runner of the chain. Every render of the session, the analysis pass and the export pass
// a picture through the steps here: the input, the steps, where each step renders (its context
// and, in a region, its own area of the previous output) and what becomes of each output (held
// until the next step has run, kept by the caller for later renders, or, for an export's last
// step, streamed band by band).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/filter.hpp"
#include "core/image.hpp"
#include "engine/geometry.hpp"
#include "engine/step.hpp"

namespace bw {

// Where the steps of a run render. A whole picture: every step with `ctx`. A region: step i
// renders areas[i] of the previous output (the areas nest, the first spanning the run's input),
// with the context's origin moved to that area.
struct RunFrame {
  RenderContext ctx;
  std::span<const Rect> areas;  // empty, or one per step of the run

  RenderContext at(size_t step) const;
};

// What a run does besides handing each output to the next step.
struct RunHooks {
  // Called with the picture entering step i, before it renders (the analysis pass).
  std::function<std::expected<void, CoreError>(size_t i, const Image& input)> before;
  // Whether the caller keeps step i's output of `bytes`. Asked only while every earlier output of
  // the run was kept, so kept outputs always follow on from each other.
  std::function<bool(size_t i, size_t bytes)> wants;
  // Takes a wanted output over and returns where it now lives; the run goes on from there. It
  // leaves in `output` a picture it no longer holds (the kept picture the step rendered from may
  // be one), or an empty one; the run renders its next output there when the size fits.
  std::function<const Image&(size_t i, Image& output)> keep;
};

// The picture a run has reached: its own, or one it points to (the input, a kept output).
class RunOutput {
 public:
  explicit RunOutput(const Image& input)
      : view_(&input), at_{0, 0, input.width(), input.height()} {}

  const Image& picture() const { return own_ ? *own_ : *view_; }
  // Where the picture lies within the run's input (all of it unless a region's areas cut it).
  Rect at() const { return at_; }
  // The picture as the caller's own: moved out when the run owns it, else copied.
  std::expected<Image, CoreError> take() &&;

 private:
  friend std::expected<RunOutput, CoreError> run_chain(const Image&, std::span<const Step>,
                                                       const RunFrame&, const RunHooks&);
  const Image* view_;
  std::optional<Image> own_;
  Rect at_;
};

// Renders the steps in order, each over the previous step's output (the first over `input`).
// Outputs that are neither kept nor returned are dropped once the next exists; whole-picture
// outputs reuse two pictures between them, and a picture the keep hook gives back is reused like
// them. With no steps the output is the input itself.
std::expected<RunOutput, CoreError> run_chain(const Image& input, std::span<const Step> steps,
                                              const RunFrame& frame, const RunHooks& hooks = {});

// Rows per band of a streamed last step, for a kernel's own band height and a pool size.
uint32_t export_band_height(uint32_t rows_per_band, size_t threads);

// The last step's output, rendered one band at a time into a reused buffer as the encoder pulls
// rows on one thread, so it never exists as a whole picture.
struct ExportRows {
  std::unique_ptr<Kernel> kernel;    // the last step's; null with an empty chain
  uint32_t band_height = 0;          // 0 without a kernel
  const Image* input = nullptr;      // the picture entering the last step, or the export itself
  Bytes band;                        // min(height, band_height) rows, reused for every band
  uint32_t band_start = UINT32_MAX;  // first row held in `band`; none yet

  // Fills dst (width * 3 bytes) with row y of the final picture.
  void row(uint32_t y, std::span<uint8_t> dst);
};

// Prepares `last` (null for an empty chain) over `input` and allocates its band buffer.
std::expected<ExportRows, CoreError> stream_rows(const FilterOp* last, const Image& input,
                                                 const RenderContext& ctx);

// A chain run whose last step streams: every step but the last through run_chain over whole
// pictures, the last prepared over what they leave.
struct StreamedChain {
  std::unique_ptr<RunOutput> input;  // what enters the last step; `rows` points into it
  ExportRows rows;
};
std::expected<StreamedChain, CoreError> stream_chain(const Image& input,
                                                     std::span<const Step> steps,
                                                     const RenderContext& ctx);

}  // namespace bw
