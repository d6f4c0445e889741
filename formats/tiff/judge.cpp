// The judge of a picture's layout, before any buffer: why a file is refused for what its strips
// or tiles would cost or for the data they lack.

#include <algorithm>
#include <string>

#include "formats/tiff/read.hpp"

namespace bw {

namespace {

// The most bytes a strip or tile of `stored` bytes decodes to, for the codecs whose output is
// bounded by their input (at most 128 bytes from a PackBits run of 2, 258 from a deflate match of
// 2 bits, 4096 from an LZW code of 9); no bound for the rest.
uint64_t most_decoded(uint16_t compression, uint64_t stored) {
  switch (compression) {
    case COMPRESSION_NONE:
      return stored;
    case COMPRESSION_PACKBITS:
      return stored * 64 + 128;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE:
      return stored * 1032 + 1032;
    case COMPRESSION_LZW:
      return stored * 8 / 9 * 4096 + 4096;
    default:
      return UINT64_MAX;
  }
}

// The most bytes strip or tile `index` decodes to from what the file holds of it.
uint64_t unit_capacity(TIFF* t, uint16_t compression, std::span<const uint8_t> file,
                       uint32_t index) {
  const uint64_t at = TIFFGetStrileOffset(t, index), n = TIFFGetStrileByteCount(t, index);
  return most_decoded(compression, at >= file.size() ? 0 : std::min<uint64_t>(n, file.size() - at));
}

FormatsError too_little_data(TIFF* t, uint32_t index) {
  return FormatsError::image("too little data in " + unit_name(t, index));
}

// A strip or tile with bytes but no place (0, as libtiff fills a list of places shorter than the
// strips or tiles): libtiff would read it from the file's start, its header as pixels.
bool unplaced(TIFF* t, uint32_t index) {
  return TIFFGetStrileOffset(t, index) == 0 && TIFFGetStrileByteCount(t, index) != 0;
}

FormatsError no_place(TIFF* t, uint32_t index) {
  return FormatsError::image(std::string("damaged file: its first directory has no ") +
                             (TIFFIsTiled(t) ? "TileOffsets" : "StripOffsets") + " for " +
                             unit_name(t, index));
}

uint64_t times(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
uint64_t plus(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t round16(uint64_t v) { return (v + 15) / 16 * 16; }

// What a layout may cost. A strip or tile decodes to at most kBytesPerPixel for each pixel of the
// picture it shows (its sides rounded up to TIFF's tile grid of 16), or kUnitSlack where that is
// more, or, whatever the picture, to one unit as large as common writers make: at most
// kCommonUnitPixels and, with the same unit of every plane read beside it (all a reader holds at
// once), kCommonUnitBytes (a 4096 x 4096 tile of 16-bit RGBA). All the strips or tiles read to at
// most kBytesPerPixel for each pixel of the picture (its sides rounded up to 16) and, beside that,
// one row of units across the picture as common writers make them: units of at most
// kCommonUnitSide on a side, at kCommonPixelBytes a pixel (the rate of that 16-bit RGBA tile), or
// kLayoutSlack (one common unit) where that is more. So a picture a few tiles wide and shorter than
// a tile opens as one such tile does, while wider or fatter units gain nothing. 32 bytes hold a
// pixel of 16 samples of 16 bits, or 8 floats.
constexpr uint64_t kBytesPerPixel = 32;
constexpr uint64_t kUnitSlack = uint64_t(16) << 20;
constexpr uint64_t kCommonUnitSide = 4096;
constexpr uint64_t kCommonUnitPixels = kCommonUnitSide * kCommonUnitSide;
constexpr uint64_t kCommonUnitBytes = uint64_t(128) << 20;
constexpr uint64_t kCommonPixelBytes = kCommonUnitBytes / kCommonUnitPixels;
constexpr uint64_t kLayoutSlack = kCommonUnitBytes;

std::string megabytes(uint64_t bytes) {
  return bytes >= uint64_t(10) << 30 ? std::to_string((bytes + 999999999) / 1000000000) + " GB"
                                     : std::to_string((bytes + 999999) / 1000000) + " MB";
}

}  // namespace

// The one judge of a picture's layout: each strip or tile has a place in the file and holds there
// what it can decode from, for the codecs that bound their output by their input, and the layout
// costs what the picture bounds.
std::expected<void, FormatsError> judge_layout(TIFF* t, const MemFile& mem, uint32_t width,
                                               uint32_t height,
                                               const std::vector<uint16_t>& planes) {
  const bool tiled = TIFFIsTiled(t);
  uint32_t tw = width, th = 1;
  uint64_t unit = 0, last = 0;  // bytes of a strip or tile, and of the last strip
  if (tiled) {
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    unit = last = uint64_t(TIFFTileSize64(t));
    if (tw == 0 || th == 0 || unit == 0) return std::unexpected(tiff_error(mem, "bad tile size"));
  } else {
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &th);
    th = std::clamp<uint32_t>(th, 1, height);
    unit = uint64_t(TIFFVStripSize64(t, th));
    last = uint64_t(TIFFVStripSize64(t, height - (height - 1) / th * th));
    if (unit == 0 || last == 0) return std::unexpected(tiff_error(mem, "bad strip size"));
  }
  const uint64_t across = (uint64_t(width) + tw - 1) / tw, down = (uint64_t(height) + th - 1) / th;
  const uint64_t units = across * down;  // of one plane
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  const bool bounded = most_decoded(compression, 0) != UINT64_MAX;
  // Old-style JPEG takes a strip placed at 0 for none and reads its JPEGInterchangeFormat stream.
  const bool placed = compression != COMPRESSION_OJPEG;
  if (bounded || placed) {
    for (uint16_t plane : planes) {
      for (uint64_t i = 0; i < units; ++i) {
        const uint32_t index = uint32_t(plane * units + i);
        if (placed && unplaced(t, index)) return std::unexpected(no_place(t, index));
        if (bounded &&
            unit_capacity(t, compression, mem.data, index) < (i + 1 == units ? last : unit)) {
          return std::unexpected(too_little_data(t, index));
        }
      }
    }
  }
  const uint64_t shown = round16(std::min(tw, width)) * round16(std::min(th, height));
  const bool common =
      uint64_t(tw) * th <= kCommonUnitPixels && times(unit, planes.size()) <= kCommonUnitBytes;
  const bool unit_ok = common || unit <= std::max(kUnitSlack, times(shown, kBytesPerPixel));
  const uint64_t all = times(plus(times(units - 1, unit), last), planes.size());
  // One row of common units across the picture (a strip is one unit across).
  const uint64_t row =
      tw <= kCommonUnitSide && th <= kCommonUnitSide ? across * tw * th * kCommonPixelBytes : 0;
  const uint64_t bound =
      round16(width) * round16(height) * kBytesPerPixel + std::max(kLayoutSlack, row);
  if (unit_ok && all <= bound) return {};
  const std::string picture = std::to_string(width) + " × " + std::to_string(height) + " pixels";
  // Pixels larger than the bound's own are the cause, however the picture is cut.
  uint16_t spp = 1, bps = 1;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  const uint64_t pixel_bits = uint64_t(spp) * bps;
  if (pixel_bits > kBytesPerPixel * 8) {
    return std::unexpected(
        FormatsError::image("too many samples a pixel: " + std::to_string(spp) + " of " +
                            std::to_string(bps) + " bits, " + std::to_string((pixel_bits + 7) / 8) +
                            " bytes a pixel (" + megabytes(all) + " for " + picture + ")"));
  }
  const std::string kind = tiled ? "tiles" : "strips";
  if (!unit_ok) {
    return std::unexpected(FormatsError::image(kind + " far larger than the picture (" +
                                               megabytes(unit) + " each for " + picture + ")"));
  }
  return std::unexpected(FormatsError::image(kind + " far larger than the picture (" +
                                             megabytes(all) + " in all for " + picture + ")"));
}

}  // namespace bw
