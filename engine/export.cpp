// The full-resolution export: every step but the last renders whole pictures, and the last one is
// streamed into the JPEG encoder band by band, so its output never exists as a whole picture.

#include "engine/export.hpp"

#include <algorithm>
#include <cstring>

#include "core/parallel.hpp"

namespace bw {

uint32_t export_band_height(uint32_t rows_per_band, size_t threads) {
  const uint64_t n = rows_per_band;
  if (n < 2) return 256;
  const uint64_t t = std::max<uint64_t>(256, n * std::max<size_t>(threads, 1));
  const uint64_t h = n * ((t + n - 1) / n);
  return uint32_t(std::min<uint64_t>(h, UINT32_MAX));
}

void ExportRows::row(uint32_t y, std::span<uint8_t> dst) {
  const size_t stride = input->stride();
  y = std::min(y, input->height() - 1);
  const size_t len = std::min(stride, dst.size());
  if (!kernel) {
    std::memcpy(dst.data(), input->row(y).data(), len);
    return;
  }
  const uint32_t b = band_height;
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

std::expected<ExportRows, SessionError> stream_rows(const FilterOp* last, const Image& input,
                                                    const RenderContext& ctx) {
  ExportRows rows;
  rows.input = &input;
  if (last == nullptr) return rows;
  auto kernel = last->prepare(input, ctx);
  if (!kernel) return std::unexpected(SessionError::from_core(kernel.error()));
  rows.kernel = std::move(*kernel);
  rows.band_height = export_band_height(rows.kernel->rows_per_band(), pool_threads());
  auto band =
      try_alloc<uint8_t>(size_t(std::min(input.height(), rows.band_height)) * input.stride());
  if (!band) return std::unexpected(SessionError::from_core(band.error()));
  rows.band = std::move(*band);
  return rows;
}

void CompareRows::row(uint32_t y, std::span<uint8_t> dst) {
  y = std::min(y, before->height() - 1);
  rows->row(y, after);
  wipe_row(before->row(y), after, dst, wipe.split, wipe.divider);
}

std::expected<CompareRows, SessionError> compare_rows(ExportRows& rows, const Image& before,
                                                      WipeGeometry wipe) {
  auto after = try_alloc<uint8_t>(before.stride());
  if (!after) return std::unexpected(SessionError::from_core(after.error()));
  return CompareRows{&rows, &before, wipe, std::move(*after)};
}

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

  // Whole pictures for every step but the last, rendered in turn into two reused pictures (the
  // step's input and its output), so a long chain takes fresh memory only twice.
  std::optional<Image> held, spare;
  for (size_t i = 0; i + 1 < steps_.size(); ++i) {
    if (!spare) {
      auto img = Image::create(width, height);
      if (!img) return std::unexpected(SessionError::from_core(img.error()));
      spare = std::move(*img);
    }
    if (auto ok = render_op_into(*steps_[i].op, held ? *held : picture, *spare, ctx); !ok) {
      return std::unexpected(SessionError::from_core(ok.error()));
    }
    std::swap(held, spare);
  }
  spare.reset();

  const FilterOp* last = steps_.empty() ? nullptr : steps_.back().op.get();
  auto rows = stream_rows(last, held ? *held : picture, ctx);
  if (!rows) return std::unexpected(rows.error());

  std::expected<ByteVec, FormatsError> encoded;
  if (!compare) {
    encoded = encode_rows(
        width, height, [&](uint16_t y, std::span<uint8_t> dst) { rows->row(y, dst); }, options,
        metadata_);
  } else {
    auto cmp = compare_rows(*rows, picture, wipe_geometry(width, height, at));
    if (!cmp) return std::unexpected(cmp.error());
    encoded = encode_rows(
        width, height, [&](uint16_t y, std::span<uint8_t> dst) { cmp->row(y, dst); }, options,
        metadata_);
  }
  if (!encoded) return std::unexpected(SessionError::from_formats(encoded.error()));
  return std::move(*encoded);
}

}  // namespace bw
