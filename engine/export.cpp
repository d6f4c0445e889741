// The full-resolution export: the chain runs with its last step streamed into the JPEG encoder band
// by band, so that step's output never exists as a whole picture.

#include "engine/export.hpp"

#include <algorithm>

namespace bw {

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
      auto img = resize_image(*source_, size.w, size.h, Resample::Lanczos3);
      if (!img) return std::unexpected(SessionError::from_formats(img.error()));
      reduced = std::move(*img);
    }
  }
  const Image& picture = reduced ? *reduced : *source_;
  const uint32_t width = picture.width(), height = picture.height();

  // Every step but the last over whole pictures, the last streamed into the encoder.
  auto run = stream_chain(picture, steps_, RenderContext::whole(picture));
  if (!run) return std::unexpected(SessionError::from_core(run.error()));
  ExportRows* rows = &run->rows;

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
