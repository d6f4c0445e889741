/*
 * make_heic holds libheif initialised through a HeifInit for its whole run, gets an HEVC encoder
 * and fills an interleaved 8-bit RGB image. It then encodes that image into the context and
 * streams the written container into a byte vector through a writer callback. Any failure frees
 * what was allocated and returns nullopt, which the tests take as a reason to skip.
 */
#pragma once

// Encodes a small HEIC in memory with libheif for the tests: the left half red, the right blue.

#include <libheif/heif.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace bw::test {

// Holds libheif initialised: a decode elsewhere ends with heif_deinit, which unloads the plugins
// the encoder needs.
struct HeifInit {
  HeifInit() { heif_init(nullptr); }
  ~HeifInit() { heif_deinit(); }
  // Copies are refused, so one heif_init is never matched by two heif_deinit calls.
  HeifInit(const HeifInit&) = delete;
  HeifInit& operator=(const HeifInit&) = delete;
};

inline std::optional<std::vector<uint8_t>> make_heic(int w, int h) {
  const HeifInit init;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code != heif_error_Ok) {
    heif_context_free(ctx);
    return std::nullopt;
  }
  heif_encoder_set_lossy_quality(enc, 95);
  heif_image* img = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, w, h, 8);
  int stride = 0;
  // Rows are reached through the stride, which can exceed w * 3 when the plane is padded.
  uint8_t* px = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = px + y * stride + x * 3;
      // For w = 64, columns 0 to 31 are red; for an odd w such as 5, the middle column (x = 2)
      // falls on the blue side.
      const bool left = x < w / 2;
      p[0] = left ? 220 : 20;
      p[1] = 30;
      p[2] = left ? 20 : 220;
    }
  }
  std::vector<uint8_t> out;
  heif_image_handle* handle = nullptr;
  bool ok = heif_context_encode_image(ctx, img, enc, nullptr, &handle).code == heif_error_Ok;
  if (ok) {
    heif_writer writer{};
    writer.writer_api_version = 1;
    // A lambda without captures converts to the plain function pointer the writer needs, and the
    // output vector comes back to it as user.
    writer.write = [](heif_context*, const void* data, size_t size, void* user) {
      auto* o = static_cast<std::vector<uint8_t>*>(user);
      const auto* b = static_cast<const uint8_t*>(data);
      o->insert(o->end(), b, b + size);
      return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    };
    ok = heif_context_write(ctx, &writer, &out).code == heif_error_Ok;
  }
  if (handle) heif_image_handle_release(handle);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace bw::test
