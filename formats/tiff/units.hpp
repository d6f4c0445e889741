#pragma once

// The readers of strips and tiles: the stored rows of a picture in strips, and its tiles, as
// libtiff decodes them (deflate data inflated here where libtiff would only inflate it).

#include <tiffio.h>

#include <cstdint>
#include <expected>
#include <memory>

#include "formats/decode.hpp"
#include "formats/tiff/deflate.hpp"
#include "formats/tiff/read.hpp"

namespace bw {

// Whether the picture's strips or tiles are JPEG-coded (new style).
bool is_jpeg(TIFF* t);

// Whether the JPEG stream of strip or tile `index` codes all the rows and columns the picture
// shows of it (for a chroma plane of separate YCbCr planes, as subsampled); else the failure,
// naming it. Costs a walk of its segments up to its frame header, as libjpeg walks them.
std::expected<void, FormatsError> check_jpeg_unit(TIFF* t, const MemFile& mem, uint32_t index);

// The stored rows of a picture in strips, top to bottom (one sample plane). Short strips are
// decoded whole, in one call, where libtiff's codecs go fastest; a strip too tall to hold beside
// the picture is read a scanline at a time, so that it is still decoded once and a damaged one
// fails at its first bad row.
struct StripRows {
  TIFF* t = nullptr;
  const MemFile* mem = nullptr;
  uint64_t line = 0;
  uint32_t rows_per_strip = 0, height = 0;
  uint16_t plane = 0;
  std::unique_ptr<uint8_t[]> strip;  // the strip decoded whole, when strips are
  uint32_t strip_y0 = 0, strip_rows = 0;
  DeflateCheck check;
  bool jpeg = false;  // JPEG-coded: each strip checked before it is read

  // Chooses how to read: whole strips when they are small and laid out as `line` bytes a row.
  std::expected<void, FormatsError> start(TIFF* tiff, const MemFile& m, uint64_t scanline,
                                          uint32_t rows, uint16_t sample);

  // Row y, in `scratch` (`line` bytes) or in the strip; rows come in order.
  std::expected<const uint8_t*, FormatsError> row(uint32_t y, uint8_t* scratch);
};

// The tiles of a picture, read one at a time: inflated here where libtiff would only inflate them
// (which checks them on the way), else by libtiff and checked the first time they are read. The
// tile size is the one the judge passed.
struct TileReader {
  TIFF* t = nullptr;
  const MemFile* mem = nullptr;
  uint32_t width = 0, height = 0;  // a tile's
  uint64_t bytes = 0;              // a tile's, of one sample plane
  DeflateCheck check;
  bool jpeg = false;  // JPEG-coded: each tile checked before it is read

  void start(TIFF* tiff, const MemFile& m);

  // A buffer for a tile of one sample plane.
  std::expected<std::unique_ptr<uint8_t[]>, FormatsError> buffer() const {
    return work_buffer(bytes);
  }

  // The tile at (x0, y0) of sample plane `plane`, into `out`.
  std::expected<void, FormatsError> read(uint32_t x0, uint32_t y0, uint16_t plane, uint8_t* out,
                                         bool first);
};

}  // namespace bw
