/*
 * Decodes the primary picture of a HEIF file to tightly packed RGB8 through libheif, and reports
 * each failure as text. HeifCall owns every libheif object that one decode acquires, so each early
 * return in decode_heic releases them. The helpers turn a heif_error into the "heic-no-codec" or
 * "heic-failed" prefix, followed by a hex result code and the library's message.
 * Platform::decode_heic forwards to the free function.
 */
#include "desktop/heic.hpp"

#include <libheif/heif.h>

#include <cstdio>
#include <cstring>

#include "core/strfmt.hpp"
#include "desktop/platform.hpp"

namespace bw {

namespace {

// libheif's code and subcode as one 32-bit result code, written like "0x00040bb8".
std::string result_code(const heif_error& e) {
  char buf[16];
  // The code goes in the upper 16 bits and the subcode in the lower 16, each cut to 16 bits first,
  // so code 2 with subcode 100 gives "0x00020064"; the ten characters fit the buffer.
  std::snprintf(buf, sizeof buf, "0x%08x",
                (uint32_t(uint16_t(e.code)) << 16) | uint32_t(uint16_t(e.subcode)));
  return buf;
}

// Only a codec or feature this libheif has no decoder for is a missing codec; a decoder plugin
// that ran and failed (heif_error_Decoder_plugin_error) met damaged data.
bool is_missing_codec(const heif_error& e) {
  return e.code == heif_error_Unsupported_feature && e.subcode == heif_suberror_Unsupported_codec;
}

std::string call_failed(const heif_error& e) {
  const char* word = is_missing_codec(e) ? "heic-no-codec" : "heic-failed";
  std::string msg = e.message != nullptr ? e.message : "";
  return strfmt("{}: {} {}", word, result_code(e), msg);
}

// Owns what one decode makes and releases it in reverse order on every path.
struct HeifCall {
  bool inited = false;
  heif_context* ctx = nullptr;
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  // Objects are released in the reverse order of their acquisition, and deinit runs only when init
  // succeeded.
  ~HeifCall() {
    if (img) heif_image_release(img);
    if (handle) heif_image_handle_release(handle);
    if (ctx) heif_context_free(ctx);
    if (inited) heif_deinit();
  }
};

}  // namespace

std::expected<Image, std::string> decode_heic(std::span<const uint8_t> file) {
  HeifCall c;
  c.inited = heif_init(nullptr).code == heif_error_Ok;
  c.ctx = heif_context_alloc();
  if (c.ctx == nullptr) return std::unexpected(std::string("heic-failed: 0x00000000 no context"));

  // The context reads the caller's bytes in place, so `file` must outlive the context; HeifCall
  // frees the context before this function returns.
  heif_error e =
      heif_context_read_from_memory_without_copy(c.ctx, file.data(), file.size(), nullptr);
  if (e.code != heif_error_Ok) {
    // The container itself is unreadable: no decoder can take this file.
    return std::unexpected(strfmt("heic-failed: not a readable HEIC ({})", result_code(e)));
  }
  e = heif_context_get_primary_image_handle(c.ctx, &c.handle);
  if (e.code != heif_error_Ok) return std::unexpected(call_failed(e));

  const int hw = heif_image_handle_get_width(c.handle);
  const int hh = heif_image_handle_get_height(c.handle);
  auto out_of_range = [](int w, int h) {
    return w < 1 || h < 1 || w > int(Image::kMaxSide) || h > int(Image::kMaxSide);
  };
  // The declared size is checked before heif_decode_image runs, so an oversized picture is refused
  // before any pixels are decoded.
  if (out_of_range(hw, hh)) {
    return std::unexpected(
        strfmt("image side is out of range: {} × {} (limit {})", hw, hh, Image::kMaxSide));
  }

  e = heif_decode_image(c.handle, &c.img, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                        nullptr);
  if (e.code != heif_error_Ok) return std::unexpected(call_failed(e));
  if (c.img == nullptr) {
    return std::unexpected(std::string("heic-failed: 0x00000000 the decoder returned no picture"));
  }

  const int w = heif_image_get_width(c.img, heif_channel_interleaved);
  const int h = heif_image_get_height(c.img, heif_channel_interleaved);
  // The copy below uses the decoded plane's own size, so that size gets the same bounds check.
  if (out_of_range(w, h)) {
    return std::unexpected(
        strfmt("image side is out of range: {} × {} (limit {})", w, h, Image::kMaxSide));
  }
  int src_stride = 0;
  const uint8_t* src = heif_image_get_plane_readonly(c.img, heif_channel_interleaved, &src_stride);
  // Each source row must hold at least w × 3 bytes, or the row copy would read past the plane.
  if (src == nullptr || src_stride < w * 3) {
    return std::unexpected(std::string("heic-failed: 0x00000000 the decoder returned no pixels"));
  }

  // Rows are copied one at a time to drop any row padding: for w = 5 the output stride is 15
  // bytes, while src_stride may be larger, and only the first 15 bytes of each source row are
  // taken.
  const size_t stride = size_t(w) * 3;
  auto buf = try_alloc<uint8_t>(stride * size_t(h));
  if (!buf) return std::unexpected(strfmt("out of memory for a {} × {} image", w, h));
  for (int y = 0; y < h; ++y) {
    std::memcpy(buf->data() + size_t(y) * stride, src + size_t(y) * size_t(src_stride), stride);
  }
  auto image = Image::from_raw(uint32_t(w), uint32_t(h), std::move(*buf));
  if (!image) return std::unexpected(image.error().message());
  return std::move(*image);
}

std::expected<Image, std::string> Platform::decode_heic(std::span<const uint8_t> file) {
  return bw::decode_heic(file);
}

}  // namespace bw
