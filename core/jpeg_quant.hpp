#pragma once

// The baseline JPEG quantisation tables for a quality setting, shared by the encoder and the
// filter that imitates its damage.

#include <array>
#include <cstdint>

namespace bw {

struct JpegQuantTables {
  std::array<uint16_t, 64> luma{};    // natural row-major order: index 8 * v + u
  std::array<uint16_t, 64> chroma{};  // same order, for Cb and Cr
};

// The example tables of the JPEG standard scaled as libjpeg's jpeg_set_quality does for baseline:
// quality (clamped to 1..100) below 50 scales by 5000 / quality percent, from 50 on by
// 200 - 2 * quality percent; each entry is rounded and kept within 1..255.
JpegQuantTables jpeg_quant_tables(int quality);

}  // namespace bw
