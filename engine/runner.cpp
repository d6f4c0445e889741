/*
 * Runs the chain's steps. run_chain passes a picture through the steps in turn: it alternates
 * between an owned output and a spare buffer, re-crops to each step's area in a region render, and
 * hands wanted outputs to the caller's keep hook. stream_chain runs every step but the last that
 * way. stream_rows then prepares the last step's kernel, so ExportRows::row renders it one band at
 * a time as rows are pulled.
 */
#include "engine/runner.hpp"

#include <algorithm>
#include <cstring>

#include "core/parallel.hpp"

namespace bw {

// Moves the origin by the step's area offset, so a kernel sees frame coordinates: an origin of 100
// with areas[step].x = 64 gives 164.
RenderContext RunFrame::at(size_t step) const {
  RenderContext c = ctx;
  if (!areas.empty()) {
    c.origin_x += float(areas[step].x);
    c.origin_y += float(areas[step].y);
  }
  return c;
}

// When the run owns nothing (it points at the input or a kept output), this copies that picture's
// bytes into a new picture of the same size and leaves the original untouched.
std::expected<Image, CoreError> RunOutput::take() && {
  if (own_) return std::move(*own_);
  auto out = Image::create(view_->width(), view_->height());
  if (!out) return out;
  std::memcpy(out->bytes_mut().data(), view_->bytes().data(), view_->bytes().size());
  return out;
}

std::expected<RunOutput, CoreError> run_chain(const Image& input, std::span<const Step> steps,
                                              const RunFrame& frame, const RunHooks& hooks) {
  RunOutput out(input);
  std::optional<Image> spare;  // the picture before the current one, reused for the next output
  for (size_t i = 0; i < steps.size(); ++i) {
    // The crop is taken relative to where the current picture lies: with at_ at (32, 32) and an
    // area at (40, 48), it starts at (8, 16). The crop becomes owned, and the spare is dropped.
    if (!frame.areas.empty() && frame.areas[i] != out.at_) {
      const Rect a = frame.areas[i];
      auto part = out.picture().crop(a.x - out.at_.x, a.y - out.at_.y, a.w, a.h);
      if (!part) return std::unexpected(part.error());
      out.own_ = std::move(*part);
      out.at_ = a;
      spare.reset();  // of another size
    }
    const Image& in = out.picture();
    if (hooks.before) {
      if (auto ok = hooks.before(i, in); !ok) return std::unexpected(ok.error());
    }
    const RenderContext ctx = frame.at(i);

    // Asked only while no output is owned, that is, while every earlier output was kept or none
    // has been rendered. After the first owned output, no later step is offered.
    const bool keep = !out.own_ && hooks.wants && hooks.wants(i, in.bytes().size());
    // The spare is reused only at the exact input size; otherwise a new picture is allocated.
    if (!spare || spare->width() != in.width() || spare->height() != in.height()) {
      spare.reset();
      auto img = Image::create(in.width(), in.height());
      if (!img) return std::unexpected(img.error());
      spare = std::move(*img);
    }
    if (auto ok = render_op_into(*steps[i].op, in, *spare, ctx); !ok) {
      return std::unexpected(ok.error());
    }
    if (keep) {
      // The hook may hand back a reusable picture in spare; when it leaves spare empty, spare is
      // reset so the next step allocates.
      out.view_ = &hooks.keep(i, *spare);
      if (spare->empty()) spare.reset();
      continue;
    }
    // The new output becomes owned and the previous owned picture becomes the spare, so
    // whole-picture runs alternate between two buffers.
    std::swap(out.own_, spare);
  }
  return out;
}

// Returns the smallest multiple of rows_per_band that is at least max(256, rows_per_band *
// threads). For n = 24 and 8 threads, t = 256 and h = 24 * 11 = 264. For n below 2 it returns 256.
uint32_t export_band_height(uint32_t rows_per_band, size_t threads) {
  const uint64_t n = rows_per_band;
  if (n < 2) return 256;
  const uint64_t t = std::max<uint64_t>(256, n * std::max<size_t>(threads, 1));
  const uint64_t h = n * ((t + n - 1) / n);
  return uint32_t(std::min<uint64_t>(h, UINT32_MAX));
}

void ExportRows::row(uint32_t y, std::span<uint8_t> dst) {
  const size_t stride = input->stride();
  // Rows past the end read the last row.
  y = std::min(y, input->height() - 1);
  const size_t len = std::min(stride, dst.size());
  if (!kernel) {
    std::memcpy(dst.data(), input->row(y).data(), len);
    return;
  }
  const uint32_t b = band_height;
  // A band is rendered only when y leaves the one held, so rows pulled in order render each band
  // once. With b = 264, y = 300 reads row 36 of the band starting at 264.
  const uint32_t y0 = y - y % b;
  if (band_start != y0) {
    // Bands start at multiples of band_height, itself a multiple of the kernel's own band
    // height, so the kernel sees the same row groups as in a whole-picture render.
    const uint32_t rows = std::min(b, input->height() - y0);
    run_kernel_rows(*kernel, *input, y0, rows, std::span(band.data(), size_t(rows) * stride));
    band_start = y0;
  }
  std::memcpy(dst.data(), band.data() + size_t(y % b) * stride, len);
}

// With no last step, row copies the input's rows directly and no kernel or band is made.
std::expected<ExportRows, CoreError> stream_rows(const FilterOp* last, const Image& input,
                                                 const RenderContext& ctx) {
  ExportRows rows;
  rows.input = &input;
  if (last == nullptr) return rows;
  auto kernel = last->prepare(input, ctx);
  if (!kernel) return std::unexpected(kernel.error());
  rows.kernel = std::move(*kernel);
  rows.band_height = export_band_height(rows.kernel->rows_per_band(), pool_threads());
  auto band =
      try_alloc<uint8_t>(size_t(std::min(input.height(), rows.band_height)) * input.stride());
  if (!band) return std::unexpected(band.error());
  rows.band = std::move(*band);
  return rows;
}

std::expected<StreamedChain, CoreError> stream_chain(const Image& input,
                                                     std::span<const Step> steps,
                                                     const RenderContext& ctx) {
  // Every step but the last runs over whole pictures; the last step is only prepared.
  const size_t whole = steps.empty() ? 0 : steps.size() - 1;
  auto reached = run_chain(input, steps.first(whole), RunFrame{ctx, {}});
  if (!reached) return std::unexpected(reached.error());
  // The RunOutput lives on the heap so its picture keeps its address when the StreamedChain is
  // moved, because rows.input points into it.
  StreamedChain run{std::make_unique<RunOutput>(std::move(*reached)), {}};
  auto rows =
      stream_rows(steps.empty() ? nullptr : steps.back().op.get(), run.input->picture(), ctx);
  if (!rows) return std::unexpected(rows.error());
  run.rows = std::move(*rows);
  return run;
}

}  // namespace bw
