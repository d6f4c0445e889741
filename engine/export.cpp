// The full-resolution export: every step but the last renders whole pictures, and the last one is
// streamed into the JPEG encoder band by band, so its output never exists as a whole picture.

#include <algorithm>
#include <cstring>

#include "core/parallel.hpp"
#include "engine/session.hpp"
#include "engine/wipe.hpp"

namespace bw {

uint32_t export_band_height(uint32_t rows_per_band, size_t threads) {
  const uint64_t n = rows_per_band;
  if (n < 2) return 256;
  const uint64_t t = std::max<uint64_t>(256, n * std::max<size_t>(threads, 1));
  const uint64_t h = n * ((t + n - 1) / n);
  return uint32_t(std::min<uint64_t>(h, UINT32_MAX));
}

namespace {

// Rows of the final picture, pulled one at a time by the encoder on the calling thread.
struct ExportRows {
  const RowKernel* kernel = nullptr;  // the last step's; null with an empty chain
  uint32_t band_height = 0;
  const Image* input = nullptr;  // the picture entering the last step (or the export itself)
  Bytes band;                    // min(height, band_height) rows of the output
  uint32_t band_start = UINT32_MAX;

  void row(uint32_t y, std::span<uint8_t> dst) {
    const size_t stride = input->stride();
    y = std::min(y, input->height() - 1);
    const size_t len = std::min(stride, dst.size());
    if (kernel == nullptr) {
      std::memcpy(dst.data(), input->row(y).data(), len);
      return;
    }
    const uint32_t b = band_height;
    const uint32_t y0 = y - y % b;
    if (band_start != y0) {
      const uint32_t rows = std::min(b, input->height() - y0);
      run_kernel_rows(*kernel, *input, y0, rows, std::span(band.data(), size_t(rows) * stride));
      band_start = y0;
    }
    std::memcpy(dst.data(), band.data() + size_t(y % b) * stride, len);
  }
};

}  // namespace

std::expected<ByteVec, SessionError> Session::export_jpeg(const JpegOptions& options, bool compare,
                                                          float at,
                                                          std::optional<uint32_t> max_edge) const {
  if (!source_) return std::unexpected(SessionError::no_image());

  // The picture to export: the source, or a reduced copy (kept: it is the comparison's before).
  std::optional<Image> reduced;
  if (max_edge) {
    const uint32_t c = std::max(*max_edge, 1u);
    if (c < std::max(source_->width(), source_->height())) {
      const Size size = reduced_size(source_->width(), source_->height(), c);
      auto img = resize_image(*source_, size.w, size.h, true);
      if (!img) return std::unexpected(SessionError::from_formats(img.error()));
      reduced = std::move(*img);
    }
  }
  const Image& picture = reduced ? *reduced : *source_;
  const uint32_t width = picture.width(), height = picture.height();
  const RenderContext ctx = RenderContext::whole(picture);

  // Whole pictures for every step but the last; each intermediate is dropped once the next exists.
  std::optional<Image> held;
  for (size_t i = 0; i + 1 < steps_.size(); ++i) {
    auto next = render_op(*steps_[i].op, held ? *held : picture, ctx);
    if (!next) return std::unexpected(SessionError::from_core(next.error()));
    held = std::move(*next);
  }

  ExportRows rows;
  rows.input = held ? &*held : &picture;
  std::unique_ptr<RowKernel> kernel;
  if (!steps_.empty()) {
    auto k = steps_.back().op->prepare(*rows.input, ctx);
    if (!k) return std::unexpected(SessionError::from_core(k.error()));
    kernel = std::move(*k);
    rows.kernel = kernel.get();
    rows.band_height = export_band_height(kernel->rows_per_band(), pool_threads());
    auto band = try_alloc<uint8_t>(size_t(std::min(height, rows.band_height)) * width * 3);
    if (!band) return std::unexpected(SessionError::from_core(band.error()));
    rows.band = std::move(*band);
  }

  std::expected<ByteVec, FormatsError> encoded;
  if (!compare) {
    encoded = encode_rows(
        width, height, [&](uint16_t y, std::span<uint8_t> dst) { rows.row(y, dst); }, options,
        metadata_);
  } else {
    const WipeGeometry wipe = wipe_geometry(width, height, at);
    auto after = try_alloc<uint8_t>(size_t(width) * 3);
    if (!after) return std::unexpected(SessionError::from_core(after.error()));
    encoded = encode_rows(
        width, height,
        [&](uint16_t y, std::span<uint8_t> dst) {
          const uint32_t row_y = std::min<uint32_t>(y, height - 1);
          rows.row(row_y, std::span(after->data(), after->size()));
          wipe_row(picture.row(row_y), std::span(after->data(), after->size()), dst, wipe.split,
                   wipe.divider);
        },
        options, metadata_);
  }
  if (!encoded) return std::unexpected(SessionError::from_formats(encoded.error()));
  return std::move(*encoded);
}

}  // namespace bw
