#pragma once

// Pieces of hand-made PNG files, shared by the hostile-file tests and the bench that writes
// hostile files. Only zlib: the bench links none of the test libraries.

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace bw::test {

using Buf = std::vector<uint8_t>;

// A `length`-byte ICC profile whose header libpng accepts (version 2, RGB display device, the
// D50 illuminant) and whose tags are all zeros.
inline Buf icc_profile(uint32_t length) {
  Buf p(length, 0);
  for (int i = 0; i < 4; ++i) p[size_t(i)] = uint8_t(length >> (24 - 8 * i));
  p[8] = 2;
  std::memcpy(p.data() + 12, "mntrRGB XYZ ", 12);
  std::memcpy(p.data() + 36, "acsp", 4);
  // s15Fixed16 X, Y, Z.
  const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  std::memcpy(p.data() + 68, d50, 12);
  return p;
}

// zlib data of `raw`, flushed but not ended: a stream cut short after these bytes.
inline Buf deflate_unended(const Buf& raw) {
  z_stream z{};
  deflateInit(&z, 9);
  Buf out(deflateBound(&z, uLong(raw.size())) + 64);
  z.next_in = const_cast<Bytef*>(raw.data());
  z.avail_in = uInt(raw.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_SYNC_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

}  // namespace bw::test
