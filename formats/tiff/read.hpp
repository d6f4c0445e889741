#pragma once

// What the TIFF readers share: libtiff over the file's bytes and the texts of its failures, the
// judge of a layout, work buffers, libtiff's converted rows placed in the picture, and the reader
// families (native, libtiff's RGBA conversion, old-style JPEG strips that are whole JPEG streams).

#include <tiffio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/decode.hpp"

namespace bw {

// The largest strip or tile a deflate check inflates into a buffer of its own (larger ones are
// inflated through a window).
constexpr uint64_t kMaxCheckBuffer = uint64_t(64) << 20;

// ---- libtiff over memory (file.cpp)

struct MemFile {
  std::span<const uint8_t> data;
  uint64_t pos = 0;
  std::string module;   // the module of the first error libtiff reported
  std::string message;  // that error: its module, then its text
  std::string field;    // the field that error is of, where its text names none
  std::string damage;   // the first warning of a codec that met damaged data
  std::string damage_module;
};

struct TiffCloser {
  TIFF* t;
  ~TiffCloser() {
    if (t != nullptr) TIFFClose(t);
  }
};

// Opens the first directory over memory, its messages going to `mem`.
TIFF* open_tiff(MemFile& mem);

// The failure libtiff reported, in words where its module says what it means (else its text), or
// `fallback` where it gave none.
FormatsError tiff_error(const MemFile& f, const char* fallback);

// The refusal of a compression libtiff does not decode here.
FormatsError unsupported_compression(uint16_t compression);

// Whether a read went wrong: libtiff failed, or a codec met damage it covered up.
bool read_failed(bool failed, const MemFile& mem);

// A strip's or tile's name in texts: "strip 3", "tile 3".
std::string unit_name(TIFF* t, uint32_t index);

// Damaged data in strip or tile `index`, in the words of libtiff's `module` (its coding named).
FormatsError damage_in(TIFF* t, std::string_view module, uint32_t index);

// The text of a failed read of strip or tile `index`, naming it.
FormatsError read_error(TIFF* t, const MemFile& mem, const char* fallback, uint32_t index);

// A work buffer that is written before it is read: not zero-filled, so that a file failing at
// its first strip or tile costs none of it.
std::expected<std::unique_ptr<uint8_t[]>, FormatsError> work_buffer(uint64_t bytes);

// ---- The judge of a layout (judge.cpp)

// Before any buffer: the strips or tiles of the sample planes `planes` (their indexes within a
// pixel, for separate planes; {0} for contiguous samples) cost what the picture bounds, and each
// has a place in the file and holds there what it can decode from.
std::expected<void, FormatsError> judge_layout(TIFF* t, const MemFile& mem, uint32_t width,
                                               uint32_t height,
                                               const std::vector<uint16_t>& planes);

// ---- Placing converted rows (rows.cpp)

// Composites rows of libtiff's premultiplied RGBA onto white and places them.
void put_rgba_rows(const uint32_t* raster, uint32_t width, uint32_t y0, uint32_t rows,
                   std::vector<uint8_t>& rgb, OrientedCanvas& canvas);

// Whether libtiff would convert the picture's 8-bit YCbCr with its own tables.
bool ycbcr_tables(const TIFFRGBAImage& img);

// Rows of YCbCr sampling blocks (hs x vs luma samples, then Cb and Cr) to RGB8, placed.
void put_ycbcr_rows(const TIFFYCbCrToRGB& tables, const uint8_t* blocks, uint32_t hs, uint32_t vs,
                    uint32_t width, uint32_t y0, uint32_t rows, std::vector<uint8_t>& rgb,
                    OrientedCanvas& canvas);

// ---- The native reader (native.cpp)

// How stored samples map onto RGB8 for the layouts read natively.
struct Layout {
  uint16_t spp = 1, bps = 8, format = SAMPLEFORMAT_UINT;
  bool grey = false, min_is_white = false, palette = false, cmyk = false;
  int alpha = -1;              // sample index of the alpha channel
  bool premultiplied = false;  // colour already multiplied by alpha
  uint16_t *map_r = nullptr, *map_g = nullptr, *map_b = nullptr;
};

// The layouts read natively; anything else goes through libtiff's RGBA reader.
std::optional<Layout> native_layout(TIFF* t);

std::expected<void, FormatsError> read_native(TIFF* t, const Layout& l, uint32_t width,
                                              uint32_t height, OrientedCanvas& canvas,
                                              const MemFile& mem);

// ---- libtiff's RGBA conversion (rgba.cpp)

// libtiff's own conversion for the rarer layouts (bilevel, 8-bit CMYK, Lab, separate planes...),
// begun on the directory. Its output is premultiplied, so alpha is composited as such.
struct RgbaImage {
  TIFFRGBAImage img;
  bool begun = false;
  ~RgbaImage() {
    if (begun) TIFFRGBAImageEnd(&img);
  }
};

// Whether strips can be read a scanline at a time and handed to libtiff's conversion.
bool scanlines_convert(TIFF* t, const TIFFRGBAImage& img, uint32_t height);

// Whether libtiff's conversion takes an extra sample for alpha that the file does not declare
// alpha.
bool undeclared_alpha(TIFF* t, const TIFFRGBAImage& img);

// The sample planes libtiff's conversion reads: the first alone when samples are contiguous, else
// the colour planes and the alpha plane, if any and `read_alpha`.
std::vector<uint16_t> converted_planes(const TIFFRGBAImage& img, bool read_alpha);

std::expected<void, FormatsError> read_rgba_scanlines(TIFF* t, TIFFRGBAImage& img, bool opaque,
                                                      uint32_t width, uint32_t height,
                                                      OrientedCanvas& canvas, MemFile& mem);
std::expected<void, FormatsError> read_rgba_tiles(TIFF* t, TIFFRGBAImage& img, bool opaque,
                                                  uint32_t width, uint32_t height,
                                                  OrientedCanvas& canvas, const MemFile& mem);
std::expected<void, FormatsError> read_rgba_bands(TIFF* t, TIFFRGBAImage& img, bool opaque,
                                                  uint32_t width, uint32_t height,
                                                  OrientedCanvas& canvas, const MemFile& mem);

// ---- Old-style JPEG in one strip that is a whole JPEG stream (ojpeg.cpp)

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
