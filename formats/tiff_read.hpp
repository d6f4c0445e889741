#pragma once

// What the TIFF readers share: work buffers, libtiff's converted rows placed in the picture, and
// the reader of old-style JPEG strips that are whole JPEG streams.

#include <tiffio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "formats/decode.hpp"

namespace bw {

// The largest strip or tile a deflate check inflates into a buffer of its own (larger ones are
// inflated through a window).
constexpr uint64_t kMaxCheckBuffer = uint64_t(64) << 20;

// A work buffer that is written before it is read: not zero-filled, so that a file failing at
// its first strip or tile costs none of it.
std::expected<std::unique_ptr<uint8_t[]>, FormatsError> work_buffer(uint64_t bytes);

// Composites rows of libtiff's premultiplied RGBA onto white and places them.
void put_rgba_rows(const uint32_t* raster, uint32_t width, uint32_t y0, uint32_t rows,
                   std::vector<uint8_t>& rgb, OrientedCanvas& canvas);

// Whether libtiff would convert the picture's 8-bit YCbCr with its own tables.
bool ycbcr_tables(const TIFFRGBAImage& img);

// Rows of YCbCr sampling blocks (hs x vs luma samples, then Cb and Cr) to RGB8, placed.
void put_ycbcr_rows(const TIFFYCbCrToRGB& tables, const uint8_t* blocks, uint32_t hs, uint32_t vs,
                    uint32_t width, uint32_t y0, uint32_t rows, std::vector<uint8_t>& rgb,
                    OrientedCanvas& canvas);

// Old-style JPEG in one strip that is a whole JPEG stream of the directory's layout.
struct OjpegStream {
  std::span<const uint8_t> stream;
  uint32_t width = 0, height = 0;
  uint16_t spp = 1, hs = 1, vs = 1;
};

// The stream, when the picture is in that layout (a stream whose header cannot be read is taken:
// its reading fails with libjpeg's text); nothing when libtiff's reader is to read it.
std::optional<OjpegStream> find_ojpeg_stream(TIFF* t, const TIFFRGBAImage& img,
                                             std::span<const uint8_t> file, uint32_t width,
                                             uint32_t height);

// Reads that stream a row of blocks at a time into what libtiff's codec would give, through
// libtiff's conversion (`img`, begun on the directory); damage fails at its first bad row.
std::expected<void, FormatsError> read_ojpeg_stream(const OjpegStream& s, TIFFRGBAImage& img,
                                                    OrientedCanvas& canvas);

}  // namespace bw
