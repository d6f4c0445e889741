#pragma once

// Codes small AV1 pictures with libaom for the tests, in the modes libheif's own encoder never
// asks for: frames coded smaller than their sequence header (resize) or at a narrower width that
// the decoder upscales (superres).

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "formats/tests/heic_fixture.hpp"

namespace bw::test {

// One AV1 picture: its av1C box (whole, holding its sequence header) and its coded data (the
// OBUs of its temporal unit but the temporal delimiter).
struct Av1Picture {
  std::vector<uint8_t> config, data;
};

// A w x h picture (a busy pattern) coded by libaom, its one frame coded `resize` / 8 times
// smaller each way (libaom's fixed resize mode; 8: not resized), or its width coded `superres`
// / 8 times narrower (8: no superres). nullopt when libaom fails.
inline std::optional<Av1Picture> encode_av1(uint32_t w, uint32_t h, uint32_t resize = 8,
                                            uint32_t superres = 8) {
  static std::map<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>, Av1Picture> made;
  if (auto it = made.find({w, h, resize, superres}); it != made.end()) return it->second;
  aom_codec_iface_t* iface = aom_codec_av1_cx();
  aom_codec_enc_cfg_t cfg;
  if (aom_codec_enc_config_default(iface, &cfg, AOM_USAGE_GOOD_QUALITY) != AOM_CODEC_OK) {
    return std::nullopt;
  }
  cfg.g_w = w;
  cfg.g_h = h;
  cfg.g_threads = 1;
  cfg.g_lag_in_frames = 0;
  cfg.kf_max_dist = 0;
  // Not a still picture: libaom writes a reduced still-picture header, which cannot resize.
  cfg.g_limit = 0;
  if (resize != 8) {
    cfg.rc_resize_mode = 1;  // fixed
    cfg.rc_resize_denominator = cfg.rc_resize_kf_denominator = resize;
  }
  if (superres != 8) {
    cfg.rc_superres_mode = AOM_SUPERRES_FIXED;
    cfg.rc_superres_denominator = cfg.rc_superres_kf_denominator = superres;
  }
  aom_codec_ctx_t ctx;
  if (aom_codec_enc_init(&ctx, iface, &cfg, 0) != AOM_CODEC_OK) return std::nullopt;
  aom_codec_control(&ctx, AOME_SET_CPUUSED, 6);
  aom_image_t img;
  aom_img_alloc(&img, AOM_IMG_FMT_I420, w, h, 1);
  for (int p = 0; p < 3; ++p) {
    const uint32_t pw = p == 0 ? w : (w + 1) / 2, ph = p == 0 ? h : (h + 1) / 2;
    for (uint32_t y = 0; y < ph; ++y) {
      for (uint32_t x = 0; x < pw; ++x) {
        img.planes[p][y * uint32_t(img.stride[p]) + x] =
            uint8_t(p == 0 ? x * 5 + y * 3 + (x * y >> 3) : 128 + (p == 1 ? x : y) * 2);
      }
    }
  }
  // The packets of each call are taken before the next (the flush) replaces them.
  std::vector<uint8_t> stream;
  bool ok = true;
  for (aom_image_t* picture : {&img, static_cast<aom_image_t*>(nullptr)}) {
    ok = ok && aom_codec_encode(&ctx, picture, 0, 1, 0) == AOM_CODEC_OK;
    aom_codec_iter_t iter = nullptr;
    while (const aom_codec_cx_pkt_t* pkt = aom_codec_get_cx_data(&ctx, &iter)) {
      if (pkt->kind != AOM_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const uint8_t*>(pkt->data.frame.buf);
      stream.insert(stream.end(), b, b + pkt->data.frame.sz);
    }
  }
  aom_img_free(&img);
  aom_codec_destroy(&ctx);
  if (!ok || stream.empty()) return std::nullopt;
  Av1Picture out;
  for (const Obu& o : obus_of(stream)) {
    if (o.type == 2) continue;  // the temporal delimiter
    out.data.insert(out.data.end(), stream.begin() + long(o.begin), stream.begin() + long(o.end));
  }
  std::vector<uint8_t> av1c{0x81, 0x00, 0x0C, 0x00};
  const auto header = first_sequence_header(out.data);
  if (header.empty()) return std::nullopt;
  av1c.insert(av1c.end(), header.begin(), header.end());
  out.config = grid_detail::box("av1C", av1c);
  made.emplace(std::tuple{w, h, resize, superres}, out);
  return out;
}

// An av01 item of make_heic_items declared w x h, coded as `picture`.
inline HeicItem av1_item(const Av1Picture& picture, uint32_t w, uint32_t h) {
  HeicItem it{"av01", {}, w, h, picture.data};
  it.config = picture.config;
  return it;
}

}  // namespace bw::test
