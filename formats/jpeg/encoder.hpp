#pragma once

// The baseline JPEG encoder of streamed exports. Rows are pulled from the source in order, one band
// of MCU rows at a time, and each band is converted, transformed and entropy coded on the pool; the
// bytes are the ones libjpeg writes for the same settings (islow DCT, standard Huffman tables, no
// restarts, JFIF 1.02) from the same YCbCr planes.

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "formats/api.hpp"
#include "formats/jpeg/write.hpp"

namespace bw {

struct JpegFrame {
  uint32_t width = 0, height = 0;  // both checked by the caller
  int quality = 92;                // 1..100
  bool subsample = false;          // 4:2:0 instead of 4:4:4
};

// A complete file: SOI, JFIF, the given segments in order, then the tables, the frame and the
// scan. Rows are asked for in order, the last picture row again for the rows below the picture
// that fill the last MCU row.
std::expected<ByteVec, FormatsError> encode_frame(const JpegFrame& frame, const RowSource& rows,
                                                  std::span<const AppSegment> segments);

}  // namespace bw
