// TIFF and BigTIFF decoding with libtiff over the file's bytes, mapped: the first directory, read
// a strip, scanline or tile at a time by the one reader its layout picks, and converted to RGB8.

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "formats/decode.hpp"
#include "formats/exif.hpp"
#include "formats/libjpeg_support.hpp"
#include "formats/tiff_deflate.hpp"
#include "formats/tiff_read.hpp"

namespace bw {

namespace {

// Bounds on the work buffers beside a tile: a band of converted rows of a picture turned a
// quarter turn (beside the canvas's own band; grown for very tall tiles), and a band of rows on
// libtiff's RGBA reader.
constexpr uint64_t kMaxTurnedBand = uint64_t(96) << 20;
constexpr uint64_t kMaxTileBand = uint64_t(256) << 20;
// Strips up to this size are decoded whole; taller ones a scanline at a time.
constexpr uint64_t kMaxWholeStrip = uint64_t(8) << 20;

struct MemFile {
  std::span<const uint8_t> data;
  uint64_t pos = 0;
  std::string message;  // the first error libtiff reported
  std::string damage;   // the first warning of a JPEG codec that met damaged data
};

tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemFile*>(h);
  if (size <= 0 || f->pos >= f->data.size()) return 0;
  uint64_t n = std::min<uint64_t>(uint64_t(size), f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, size_t(n));
  f->pos += n;
  return tsize_t(n);
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->data.size() : 0;
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int mem_map(thandle_t h, tdata_t* base, toff_t* size) {
  auto* f = static_cast<MemFile*>(h);
  *base = const_cast<uint8_t*>(f->data.data());
  *size = f->data.size();
  return 1;
}
void mem_unmap(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<MemFile*>(user);
  if (f->message.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->message = module != nullptr && *module ? std::string(module) + ": " + buf : buf;
  }
  return 1;  // handled: nothing goes to stderr
}
// The JPEG codecs only warn about damaged coded data and go on filling the rest of the strip or
// tile with grey, and the fax decoders only warn about bad code words and lines of the wrong
// length and go on with the next line: such a warning is kept and fails the read.
int on_warning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<MemFile*>(user);
  if (!f->damage.empty() || module == nullptr) return 1;
  const std::string_view m(module);
  const bool jpeg = m == "JPEGLib" || m == "LibJpeg";
  const bool fax = m.starts_with("Fax3Decode") || m == "Fax4Decode";
  if (!jpeg && !fax) return 1;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  const std::string_view text(buf);
  // libjpeg passes on only the first warning of a decoder, so a harmless one would hide any
  // damage after it: here every warning of corrupt data counts.
  if (fax || is_jpeg_damage_text(text) || (jpeg && text.starts_with("Corrupt JPEG data"))) {
    f->damage = buf;
  }
  return 1;
}

struct TiffCloser {
  TIFF* t;
  ~TiffCloser() {
    if (t != nullptr) TIFFClose(t);
  }
};

FormatsError tiff_error(const MemFile& f, const char* fallback) {
  return FormatsError::image(f.message.empty() ? fallback : f.message);
}

// Whether a read went wrong: libtiff failed, or a JPEG codec met damage it covered up.
bool read_failed(bool failed, const MemFile& mem) { return failed || !mem.damage.empty(); }

// A strip's or tile's name in texts: "strip 3", "tile 3".
std::string unit_name(TIFF* t, uint32_t index) {
  return (TIFFIsTiled(t) ? "tile " : "strip ") + std::to_string(index);
}

// The text of a failed read of strip or tile `index`: a library text that ends where its detail
// would be (zlib gives none where a stream ends before its strip or tile is full) says what and
// where instead.
FormatsError read_error(TIFF* t, const MemFile& mem, const char* fallback, uint32_t index) {
  if (mem.message.empty() && !mem.damage.empty()) return FormatsError::image(mem.damage);
  if (mem.message == "ZIPDecode: ZLib error: ") {
    return FormatsError::image("damaged or cut short: the deflate data of " + unit_name(t, index) +
                               " ends early");
  }
  if (mem.message.ends_with(": ") || mem.message.ends_with(", ")) {
    return FormatsError::image(mem.message.substr(0, mem.message.size() - 2) +
                               ": damaged data in " + unit_name(t, index));
  }
  return tiff_error(mem, fallback);
}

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

uint64_t times(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }
uint64_t plus(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
uint64_t round16(uint64_t v) { return (v + 15) / 16 * 16; }

// What a layout may cost, by the picture it shows: a strip or tile decodes to at most
// kBytesPerPixel for each pixel of the picture it shows (its sides rounded up to TIFF's tile grid
// of 16), or kUnitSlack where that is more (a small picture in tiles of an ordinary size); all the
// strips or tiles read to at most kBytesPerPixel for each pixel of the picture (its sides rounded
// up to 16) and kLayoutSlack. 32 bytes hold a pixel of 16 samples of 16 bits, or 8 floats.
constexpr uint64_t kBytesPerPixel = 32;
constexpr uint64_t kUnitSlack = uint64_t(16) << 20;
constexpr uint64_t kLayoutSlack = uint64_t(128) << 20;

std::string megabytes(uint64_t bytes) {
  return bytes >= uint64_t(10) << 30 ? std::to_string((bytes + 999999999) / 1000000000) + " GB"
                                     : std::to_string((bytes + 999999) / 1000000) + " MB";
}

// The one judge of a picture's layout, before any buffer: the strips or tiles of the sample planes
// `planes` (their indexes within a pixel, for separate planes; {0} for contiguous samples) cost
// what the picture bounds, and each holds in the file what it can decode from, for the codecs
// that bound their output by their input.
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
  if (most_decoded(compression, 0) != UINT64_MAX) {
    for (uint16_t plane : planes) {
      for (uint64_t i = 0; i < units; ++i) {
        const uint32_t index = uint32_t(plane * units + i);
        if (unit_capacity(t, compression, mem.data, index) < (i + 1 == units ? last : unit)) {
          return std::unexpected(too_little_data(t, index));
        }
      }
    }
  }
  const char* kind = tiled ? "tiles" : "strips";
  const std::string picture = std::to_string(width) + " × " + std::to_string(height) + " pixels";
  const uint64_t shown = round16(std::min(tw, width)) * round16(std::min(th, height));
  if (unit > std::max(kUnitSlack, times(shown, kBytesPerPixel))) {
    return std::unexpected(FormatsError::image(std::string(kind) +
                                               " far larger than the picture (" + megabytes(unit) +
                                               " each for " + picture + ")"));
  }
  const uint64_t all = times(plus(times(units - 1, unit), last), planes.size());
  const uint64_t bound = round16(width) * round16(height) * kBytesPerPixel + kLayoutSlack;
  if (all > bound) {
    return std::unexpected(FormatsError::image(std::string(kind) +
                                               " far larger than the picture (" + megabytes(all) +
                                               " in all for " + picture + ")"));
  }
  return {};
}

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

  // Chooses how to read: whole strips when they are small and laid out as `line` bytes a row.
  std::expected<void, FormatsError> start(TIFF* tiff, const MemFile& m, uint64_t scanline,
                                          uint32_t rows, uint16_t sample) {
    t = tiff;
    mem = &m;
    line = scanline;
    height = rows;
    plane = sample;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    rows_per_strip = std::clamp<uint32_t>(rows_per_strip, 1, height);
    check.start(t, m.data);
    const uint64_t bytes = uint64_t(TIFFStripSize64(t));
    if (bytes > kMaxWholeStrip || bytes != line * rows_per_strip) return {};
    auto buf = work_buffer(bytes);
    if (!buf) return std::unexpected(buf.error());
    strip = std::move(*buf);
    return {};
  }

  // Row y, in `scratch` (`line` bytes) or in the strip; rows come in order.
  std::expected<const uint8_t*, FormatsError> row(uint32_t y, uint8_t* scratch) {
    if (!strip) {
      const uint32_t y0 = y / rows_per_strip * rows_per_strip;
      if (read_failed(TIFFReadScanline(t, scratch, y, plane) < 0, *mem)) {
        // zlib reaches a check value at the strip's last row: named, like every other, by the
        // strip's first.
        if (check.on() && mem->message.ends_with(", incorrect data check")) {
          return std::unexpected(deflate_failure(y0, "incorrect data check"));
        }
        return std::unexpected(
            read_error(t, *mem, "cannot read a scanline", TIFFComputeStrip(t, y, plane)));
      }
      if (check.on()) {
        if (y == y0) check.begin();
        check.add(scratch, line);
        if (y + 1 == std::min(height, y0 + rows_per_strip)) {
          if (auto ok = check.end(TIFFComputeStrip(t, y, plane), y0); !ok) {
            return std::unexpected(ok.error());
          }
        }
      }
      return scratch;
    }
    if (strip_rows == 0 || y >= strip_y0 + strip_rows) {
      const uint32_t index = TIFFComputeStrip(t, y, plane);
      strip_y0 = y / rows_per_strip * rows_per_strip;
      strip_rows = std::min(rows_per_strip, height - strip_y0);
      const tmsize_t want = tmsize_t(line * strip_rows);
      auto direct = check.read_whole(index, strip_y0, strip.get(), uint64_t(want));
      if (!direct) {
        strip_rows = 0;
        return std::unexpected(direct.error());
      }
      if (*direct) return strip.get() + (y - strip_y0) * line;
      const tmsize_t got = TIFFReadEncodedStrip(t, index, strip.get(), want);
      if (read_failed(got != want, *mem)) {
        strip_rows = 0;
        return std::unexpected(read_error(t, *mem, "cannot read a strip", index));
      }
      if (auto ok = check.check(index, strip_y0); !ok) {
        strip_rows = 0;
        return std::unexpected(ok.error());
      }
    }
    return strip.get() + (y - strip_y0) * line;
  }
};

// The tiles of a picture, read one at a time: inflated here where libtiff would only inflate them
// (which checks them on the way), else by libtiff and checked the first time they are read.
struct TileReader {
  TIFF* t = nullptr;
  const MemFile* mem = nullptr;
  uint32_t width = 0, height = 0;  // a tile's
  uint64_t bytes = 0;              // a tile's, of one sample plane
  DeflateCheck check;

  std::expected<void, FormatsError> start(TIFF* tiff, const MemFile& m) {
    t = tiff;
    mem = &m;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &height);
    bytes = uint64_t(TIFFTileSize64(t));
    if (width == 0 || height == 0 || bytes == 0) {
      return std::unexpected(tiff_error(m, "bad tile size"));
    }
    check.start(t, m.data);
    return {};
  }

  // A buffer for a tile of one sample plane.
  std::expected<std::unique_ptr<uint8_t[]>, FormatsError> buffer() const {
    return work_buffer(bytes);
  }

  // The tile at (x0, y0) of sample plane `plane`, into `out`.
  std::expected<void, FormatsError> read(uint32_t x0, uint32_t y0, uint16_t plane, uint8_t* out,
                                         bool first) {
    const uint32_t index = TIFFComputeTile(t, x0, y0, 0, plane);
    auto direct = check.read_whole(index, y0, out, bytes);
    if (!direct) return std::unexpected(direct.error());
    if (*direct) return {};
    if (read_failed(TIFFReadTile(t, out, x0, y0, 0, plane) < 0, *mem)) {
      return std::unexpected(read_error(t, *mem, "cannot read a tile", index));
    }
    if (!first) return {};
    return check.check(index, y0);
  }
};

// How stored samples map onto RGB8 for the layouts read natively.
struct Layout {
  uint16_t spp = 1, bps = 8, format = SAMPLEFORMAT_UINT;
  bool grey = false, min_is_white = false, palette = false, cmyk = false;
  int alpha = -1;              // sample index of the alpha channel
  bool premultiplied = false;  // colour already multiplied by alpha
  uint16_t *map_r = nullptr, *map_g = nullptr, *map_b = nullptr;
};

uint8_t sample8(const Layout& l, const uint8_t* px, int i) {
  uint8_t v;
  if (l.format == SAMPLEFORMAT_IEEEFP) {
    float f;
    std::memcpy(&f, px + 4 * i, 4);
    v = sample_float_to_8(f);
  } else if (l.bps == 16) {
    uint16_t s;
    std::memcpy(&s, px + 2 * i, 2);
    v = sample16_to_8(s);
  } else {
    v = px[i];
  }
  return v;
}

void convert_row(const Layout& l, const uint8_t* src, uint8_t* dst, uint32_t width) {
  const size_t pixel = size_t(l.spp) * (l.bps / 8);
  if (!l.palette && !l.grey && !l.cmyk && l.alpha < 0 && pixel == 3) {
    std::memcpy(dst, src, size_t(width) * 3);  // RGB8 already
    return;
  }
  for (uint32_t x = 0; x < width; ++x, src += pixel, dst += 3) {
    uint8_t r, g, b;
    if (l.palette) {
      uint32_t index = l.bps == 16 ? uint32_t(src[0] | src[1] << 8) : src[0];
      if (index >= (1u << l.bps)) index = 0;
      r = sample16_to_8(l.map_r[index]);
      g = sample16_to_8(l.map_g[index]);
      b = sample16_to_8(l.map_b[index]);
    } else if (l.grey) {
      r = g = b = sample8(l, src, 0);
      if (l.min_is_white) r = g = b = uint8_t(255 - r);
    } else if (l.cmyk) {
      // As libtiff converts 8-bit inks.
      const uint32_t k = 255u - sample8(l, src, 3);
      r = uint8_t(k * (255u - sample8(l, src, 0)) / 255u);
      g = uint8_t(k * (255u - sample8(l, src, 1)) / 255u);
      b = uint8_t(k * (255u - sample8(l, src, 2)) / 255u);
    } else {
      r = sample8(l, src, 0);
      g = sample8(l, src, 1);
      b = sample8(l, src, 2);
    }
    if (l.alpha >= 0 && l.premultiplied) {
      // Onto white: the colour already carries its share.
      const uint32_t white = 255u - sample8(l, src, l.alpha);
      r = uint8_t(std::min<uint32_t>(255, r + white));
      g = uint8_t(std::min<uint32_t>(255, g + white));
      b = uint8_t(std::min<uint32_t>(255, b + white));
    } else if (l.alpha >= 0) {
      uint8_t a = sample8(l, src, l.alpha);
      r = flatten_channel(r, a);
      g = flatten_channel(g, a);
      b = flatten_channel(b, a);
    }
    dst[0] = r;
    dst[1] = g;
    dst[2] = b;
  }
}

// The layouts read natively; anything else goes through libtiff's RGBA reader.
std::optional<Layout> native_layout(TIFF* t) {
  Layout l;
  uint16_t photometric = 0, planar = PLANARCONFIG_CONTIG, compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &l.format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
  // The old-style JPEG codec cannot be read a scanline at a time.
  if (compression == COMPRESSION_OJPEG) return std::nullopt;
  if (planar != PLANARCONFIG_CONTIG || l.spp == 0 || l.spp > 8) return std::nullopt;
  // Signed samples are taken as libtiff's conversion takes them, as unsigned; read here only as
  // grey with alpha, which that conversion gets wrong in contiguous samples (it leaves 16-bit
  // alpha out and does not multiply 8-bit alpha in).
  const bool is_signed = l.format == SAMPLEFORMAT_INT;
  bool ok_depth = ((l.format == SAMPLEFORMAT_UINT || is_signed) && (l.bps == 8 || l.bps == 16)) ||
                  (l.format == SAMPLEFORMAT_IEEEFP && l.bps == 32);
  if (!ok_depth || (is_signed && photometric != PHOTOMETRIC_MINISBLACK)) return std::nullopt;
  uint16_t colour = 0;
  switch (photometric) {
    case PHOTOMETRIC_MINISBLACK:
    case PHOTOMETRIC_MINISWHITE:
      l.grey = true;
      l.min_is_white = photometric == PHOTOMETRIC_MINISWHITE;
      if (l.min_is_white && l.format != SAMPLEFORMAT_UINT) return std::nullopt;
      colour = 1;
      break;
    case PHOTOMETRIC_RGB:
      colour = 3;
      break;
    case PHOTOMETRIC_YCBCR:
      // JPEG-compressed YCbCr is turned into RGB by the codec itself.
      if (compression != COMPRESSION_JPEG || l.bps != 8) return std::nullopt;
      if (!TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB)) return std::nullopt;
      colour = 3;
      break;
    case PHOTOMETRIC_PALETTE:
      if (l.format != SAMPLEFORMAT_UINT || l.spp != 1) return std::nullopt;
      if (!TIFFGetField(t, TIFFTAG_COLORMAP, &l.map_r, &l.map_g, &l.map_b)) return std::nullopt;
      l.palette = true;
      colour = 1;
      break;
    case PHOTOMETRIC_SEPARATED: {
      // libtiff's own conversion reads 8-bit inks only; 16-bit ones are read here the same way.
      uint16_t inkset = INKSET_CMYK;
      TIFFGetFieldDefaulted(t, TIFFTAG_INKSET, &inkset);
      if (inkset != INKSET_CMYK || l.format != SAMPLEFORMAT_UINT || l.bps != 16) {
        return std::nullopt;
      }
      l.cmyk = true;
      colour = 4;
      break;
    }
    default:
      return std::nullopt;
  }
  if (l.spp < colour) return std::nullopt;
  if (l.cmyk) return l;  // extra samples left out, as libtiff leaves them out of 8-bit inks
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  if (l.spp > colour && TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &extra_count, &extra) &&
      extra_count > 0 &&
      (extra[0] == EXTRASAMPLE_ASSOCALPHA || extra[0] == EXTRASAMPLE_UNASSALPHA)) {
    l.alpha = colour;
    l.premultiplied = extra[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  if (is_signed && l.alpha < 0) return std::nullopt;
  return l;
}

std::expected<void, FormatsError> read_native(TIFF* t, const Layout& l, uint32_t width,
                                              uint32_t height, OrientedCanvas& canvas,
                                              const MemFile& mem) {
  std::vector<uint8_t> rgb(size_t(width) * 3);
  const uint64_t pixel = uint64_t(l.spp) * (l.bps / 8);
  if (!TIFFIsTiled(t)) {
    uint64_t line = uint64_t(TIFFScanlineSize64(t));
    if (line < pixel * width) return std::unexpected(tiff_error(mem, "bad scanline size"));
    StripRows strips;
    if (auto ok = strips.start(t, mem, line, height, 0); !ok) return ok;
    std::vector<uint8_t> buf(static_cast<size_t>(line));
    for (uint32_t y = 0; y < height; ++y) {
      auto row = strips.row(y, buf.data());
      if (!row) return std::unexpected(row.error());
      const std::span<uint8_t> direct = canvas.direct_row(y);
      uint8_t* out = direct.empty() ? rgb.data() : direct.data();
      convert_row(l, *row, out, width);
      if (direct.empty()) canvas.put_row(y, out);
    }
    return {};
  }
  TileReader tiles;
  if (auto ok = tiles.start(t, mem); !ok) return ok;
  const uint32_t tw = tiles.width, th = tiles.height;
  if (tiles.bytes < pixel * tw * th) return std::unexpected(tiff_error(mem, "bad tile size"));
  auto tilebuf = tiles.buffer();
  if (!tilebuf) return std::unexpected(tilebuf.error());
  const size_t tile_row = size_t(tw * pixel);
  // Reads the tile at (x0, y0), checked the first time it is read.
  auto read_tile = [&](uint32_t x0, uint32_t y0, bool first = true) {
    return tiles.read(x0, y0, 0, tilebuf->get(), first);
  };
  bool mirrored = false;
  if (!canvas.stored_row(0, mirrored).empty()) {
    // Stored rows stay rows: each tile's rows go straight to their place in the picture, so a
    // row of tiles needs no buffer however wide and tall it is.
    for (uint32_t y0 = 0; y0 < height; y0 += th) {
      const uint32_t rows = std::min(th, height - y0);
      for (uint32_t x0 = 0; x0 < width; x0 += tw) {
        if (auto ok = read_tile(x0, y0); !ok) return ok;
        const uint32_t cols = std::min(tw, width - x0);
        for (uint32_t r = 0; r < rows; ++r) {
          const uint8_t* src = tilebuf->get() + r * tile_row;
          uint8_t* row = canvas.stored_row(y0 + r, mirrored).data();
          if (!mirrored) {
            convert_row(l, src, row + size_t(x0) * 3, cols);
            continue;
          }
          convert_row(l, src, rgb.data(), cols);
          for (uint32_t x = 0; x < cols; ++x) {
            std::memcpy(row + size_t(width - 1 - x0 - x) * 3, rgb.data() + size_t(x) * 3, 3);
          }
        }
      }
    }
    return {};
  }
  // Stored rows become columns: the canvas takes whole rows, gathered in a band of converted
  // rows. Tiles taller than the band are read once for each slice of their rows, in eight slices
  // at most: the band grows to an eighth of the rows a tile shows before that, an eighth of the
  // picture at most.
  const uint64_t row_rgb = uint64_t(width) * 3;
  const uint64_t shown = std::min(th, height);
  const uint64_t slice_rows = std::max(kMaxTurnedBand / row_rgb, (shown + 7) / 8);
  const uint32_t band_rows = uint32_t(std::clamp<uint64_t>(slice_rows, 1, shown));
  auto band = work_buffer(band_rows * row_rgb);
  if (!band) return std::unexpected(band.error());
  for (uint32_t y0 = 0; y0 < height; y0 += th) {
    const uint32_t rows = std::min(th, height - y0);
    for (uint32_t s0 = 0; s0 < rows; s0 += band_rows) {
      const uint32_t slice = std::min(band_rows, rows - s0);
      for (uint32_t x0 = 0; x0 < width; x0 += tw) {
        if (auto ok = read_tile(x0, y0, s0 == 0); !ok) return ok;
        const uint32_t cols = std::min(tw, width - x0);
        for (uint32_t r = 0; r < slice; ++r) {
          convert_row(l, tilebuf->get() + (s0 + r) * tile_row,
                      band->get() + r * row_rgb + size_t(x0) * 3, cols);
        }
      }
      for (uint32_t r = 0; r < slice; ++r) canvas.put_row(y0 + s0 + r, band->get() + r * row_rgb);
    }
  }
  return {};
}

// Opens the first directory over memory, its messages going to `mem`.
TIFF* open_tiff(MemFile& mem) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &mem);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &mem);
  // Mapped: libtiff decodes strips and tiles straight from the file's bytes, without a copy.
  TIFF* t = TIFFClientOpenExt("memory", "r", &mem, mem_read, mem_write, mem_seek, mem_close,
                              mem_size, mem_map, mem_unmap, opts);
  TIFFOpenOptionsFree(opts);
  // Where libtiff inflates a strip or tile whole itself, through zlib: libdeflate stops short of
  // the last match of a stream that goes on past the strip or tile, leaving its last bytes
  // unwritten, and libtiff takes that as success.
  uint16_t compression = COMPRESSION_NONE;
  if (t != nullptr && TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression) &&
      (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE)) {
    TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
  }
  return t;
}

// Whether strips can be read a scanline at a time and handed to libtiff's conversion: all but
// old-style JPEG, whose codec decodes whole strips only, and subsampled YCbCr whose rows do not
// split evenly into scanlines. Subsampled rows come in groups (a row of sampling blocks), which
// consecutive scanlines rebuild as long as each group is a whole number of them, groups do not
// straddle strips and the picture ends on a whole group.
bool scanlines_convert(TIFF* t, const TIFFRGBAImage& img, uint32_t height) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  if (TIFFIsTiled(t) || compression == COMPRESSION_OJPEG) return false;
  if (img.photometric != PHOTOMETRIC_YCBCR) return true;
  uint16_t hs = 1, vs = 1;
  TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &hs, &vs);
  if (hs == 1 && vs == 1) return true;
  if (compression == COMPRESSION_JPEG || !img.isContig || img.bitspersample != 8) return false;
  if ((hs != 1 && hs != 2 && hs != 4) || (vs != 1 && vs != 2 && vs != 4)) return false;
  uint32_t rows_per_strip = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  const uint64_t blocks = (uint64_t(img.width) + hs - 1) / hs;
  const uint64_t group = blocks * (uint64_t(hs) * vs + 2);
  return group % vs == 0 && uint64_t(TIFFScanlineSize64(t)) * vs == group && height % vs == 0 &&
         (rows_per_strip >= height || rows_per_strip % vs == 0);
}

// Whether libtiff's conversion takes an extra sample for alpha that the file does not declare
// alpha (unspecified, or no ExtraSamples at all): it makes such a sample associated alpha, where
// the native reader leaves it out. That sample is not read, and stands opaque. (Separate CMYK's
// fourth plane, the black, is taken as its "alpha".)
bool undeclared_alpha(TIFF* t, const TIFFRGBAImage& img) {
  if (img.alpha == 0) return false;
  if (img.photometric != PHOTOMETRIC_RGB && img.photometric != PHOTOMETRIC_MINISBLACK &&
      img.photometric != PHOTOMETRIC_MINISWHITE) {
    return false;
  }
  uint16_t count = 0;
  uint16_t* info = nullptr;
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &count, &info);
  return count == 0 || info == nullptr ||
         (info[0] != EXTRASAMPLE_ASSOCALPHA && info[0] != EXTRASAMPLE_UNASSALPHA);
}

// Sets the alpha sample of `pixels` contiguous pixels (of 8 or 16 bits a sample) opaque.
void make_opaque(const TIFFRGBAImage& img, uint8_t* px, uint64_t pixels) {
  const uint32_t bytes = img.bitspersample / 8;
  const uint32_t at = (img.photometric == PHOTOMETRIC_RGB ? 3 : 1) * bytes;
  const uint64_t stride = uint64_t(img.samplesperpixel) * bytes;
  for (uint64_t i = 0; i < pixels; ++i) std::memset(px + i * stride + at, 0xFF, bytes);
}

// Whether libtiff's conversion takes its colour from one sample plane (grey or palette).
bool one_colour_plane(const TIFFRGBAImage& img) {
  return img.photometric == PHOTOMETRIC_MINISWHITE || img.photometric == PHOTOMETRIC_MINISBLACK ||
         img.photometric == PHOTOMETRIC_PALETTE;
}

// The sample planes libtiff's conversion reads: the first alone when samples are contiguous, else
// the colour planes and the alpha plane, if any and `read_alpha`.
std::vector<uint16_t> converted_planes(const TIFFRGBAImage& img, bool read_alpha) {
  std::vector<uint16_t> samples = {0};
  if (!img.isContig) {
    const bool one = one_colour_plane(img);
    if (!one) samples.insert(samples.end(), {1, 2});
    if (img.alpha != 0 && read_alpha) samples.push_back(one ? 1 : 3);
  }
  return samples;
}

// `rows` rows of `w` pixels through libtiff's conversion into `raster`, `skew` pixels between the
// end of a row and the start of the next, from the rows of each converted plane at `at` (the
// colour planes, then the alpha plane where libtiff converts one).
void convert_rows(TIFFRGBAImage& img, uint32_t* raster, uint32_t w, uint32_t rows, int32_t skew,
                  const std::vector<uint8_t*>& planes, uint64_t at = 0) {
  uint8_t* p0 = planes[0] + at;
  if (img.isContig) {
    img.put.contig(&img, raster, 0, 0, w, rows, 0, skew, p0);
    return;
  }
  const bool one = one_colour_plane(img);
  uint8_t* p1 = one ? p0 : planes[1] + at;
  uint8_t* p2 = one ? p0 : planes[2] + at;
  uint8_t* pa = img.alpha != 0 ? planes.back() + at : nullptr;
  img.put.separate(&img, raster, 0, 0, w, rows, 0, skew, p0, p1, p2, pa);
}

// A buffer of `bytes` of an opaque alpha plane, for an alpha that is not read.
std::expected<std::unique_ptr<uint8_t[]>, FormatsError> opaque_plane(uint64_t bytes) {
  auto buf = work_buffer(bytes);
  if (buf) std::memset(buf->get(), 0xFF, size_t(bytes));
  return buf;
}

// Strips read in order, a scanline at a time, so that each strip is decoded once however tall it
// is, and a damaged one fails at its first bad row; a few rows at a time go through libtiff's own
// conversion routine. Separate planes each get a handle of their own: one handle holds one strip's
// decoder state, and going back and forth between planes would start every strip again.
std::expected<void, FormatsError> read_rgba_scanlines(TIFF* t, TIFFRGBAImage& img, bool opaque,
                                                      uint32_t width, uint32_t height,
                                                      OrientedCanvas& canvas, MemFile& mem) {
  const uint64_t line = uint64_t(TIFFScanlineSize64(t));
  if (line == 0) return std::unexpected(tiff_error(mem, "bad scanline size"));
  const std::vector<uint16_t> samples = converted_planes(img, !opaque);
  struct Plane {
    std::unique_ptr<MemFile> mem;  // null for the first plane, read through `t`
    TiffCloser closer{nullptr};
    TIFF* t = nullptr;
    std::unique_ptr<uint8_t[]> rows;
    StripRows strips;
  };
  std::vector<Plane> planes(samples.size());
  const uint64_t row_bytes = uint64_t(width) * 4;
  // Subsampled rows come in groups of `vs`.
  uint16_t hs = 1, vs = 1;
  if (img.photometric == PHOTOMETRIC_YCBCR) {
    TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &hs, &vs);
  }
  const uint32_t group = std::max<uint32_t>(vs, 1);
  // A few rows, in a raster and stored rows of about 4 MiB each, in groups of 16 where rows are
  // that short, else of one sampling group (a file may claim many samples a pixel, so its
  // scanlines can be far longer than the raster's rows).
  const uint64_t widest = std::max(row_bytes, line);
  uint32_t band_rows = std::min<uint64_t>(height, (uint64_t(4) << 20) / widest / 16 * 16);
  band_rows = std::max(band_rows, std::min(group, height));
  for (size_t p = 0; p < planes.size(); ++p) {
    Plane& plane = planes[p];
    plane.t = t;
    if (p > 0) {
      plane.mem = std::make_unique<MemFile>(MemFile{mem.data});
      plane.t = plane.closer.t = open_tiff(*plane.mem);
      if (plane.t == nullptr) return std::unexpected(tiff_error(*plane.mem, "cannot read a plane"));
    }
    const MemFile& pm = p == 0 ? mem : *plane.mem;
    if (auto ok = plane.strips.start(plane.t, pm, line, height, samples[p]); !ok) return ok;
  }
  std::vector<uint8_t*> rows_of(planes.size());
  for (size_t p = 0; p < planes.size(); ++p) {
    auto rows = work_buffer(band_rows * line);
    if (!rows) return std::unexpected(rows.error());
    planes[p].rows = std::move(*rows);
    rows_of[p] = planes[p].rows.get();
  }
  std::unique_ptr<uint8_t[]> stand_in;
  if (opaque && !img.isContig) {
    auto rows = opaque_plane(band_rows * line);
    if (!rows) return std::unexpected(rows.error());
    stand_in = std::move(*rows);
    rows_of.push_back(stand_in.get());
  }
  auto band = work_buffer(band_rows * row_bytes);
  if (!band) return std::unexpected(band.error());
  auto* raster = reinterpret_cast<uint32_t*>(band->get());
  std::vector<uint8_t> rgb(size_t(width) * 3);
  const bool ycbcr = ycbcr_tables(img);
  for (uint32_t y0 = 0; y0 < height; y0 += band_rows) {
    const uint32_t rows = std::min(band_rows, height - y0);
    for (Plane& plane : planes) {
      for (uint32_t r = 0; r < rows; ++r) {
        uint8_t* dst = plane.rows.get() + r * line;
        auto row = plane.strips.row(y0 + r, dst);
        if (!row) return std::unexpected(row.error());
        if (*row != dst) std::memcpy(dst, *row, size_t(line));
      }
    }
    if (ycbcr) {
      put_ycbcr_rows(*img.ycbcr, planes[0].rows.get(), hs, vs, width, y0, rows, rgb, canvas);
      continue;
    }
    if (opaque && img.isContig) make_opaque(img, planes[0].rows.get(), uint64_t(rows) * width);
    convert_rows(img, raster, width, rows, 0, rows_of);
    put_rgba_rows(raster, width, y0, rows, rgb, canvas);
  }
  return {};
}

// Tiles through libtiff's conversion, read here, their rows and columns that the picture shows
// converted into a band a row of tiles tall (or a slice of its rows where that would be too
// large), a row (or a row of sampling blocks) at a time: libtiff's own reader clips the tiles at
// the picture's right edge by a skew that some of its conversions (16-bit grey's among them) take
// in the wrong unit.
std::expected<void, FormatsError> read_rgba_tiles(TIFF* t, TIFFRGBAImage& img, bool opaque,
                                                  uint32_t width, uint32_t height,
                                                  OrientedCanvas& canvas, const MemFile& mem) {
  TileReader tiles;
  if (auto ok = tiles.start(t, mem); !ok) return ok;
  const uint32_t tw = tiles.width, th = tiles.height;
  const std::vector<uint16_t> samples = converted_planes(img, !opaque);
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  std::vector<uint8_t*> planes;
  for (size_t p = 0; p < samples.size() + (opaque && !img.isContig ? 1 : 0); ++p) {
    auto buf = p < samples.size() ? tiles.buffer() : opaque_plane(tiles.bytes);
    if (!buf) return std::unexpected(buf.error());
    planes.push_back(buf->get());
    buffers.push_back(std::move(*buf));
  }
  // A slice of a row of tiles keeps to whole groups of 16 rows, for subsampled layouts.
  const uint64_t row_bytes = uint64_t(width) * 4;
  const uint32_t cap = uint32_t(std::max<uint64_t>(16, kMaxTileBand / row_bytes / 16 * 16));
  const uint32_t band_rows = std::clamp<uint32_t>(th, 1, std::min(cap, height));
  // Where a row of a tile lies: subsampled rows are rows of sampling blocks, converted together.
  uint16_t hs = 1, vs = 1;
  if (img.photometric == PHOTOMETRIC_YCBCR && img.isContig) {
    TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &hs, &vs);
  }
  hs = std::max<uint16_t>(hs, 1);
  vs = std::max<uint16_t>(vs, 1);
  const uint64_t tile_row = uint64_t(TIFFTileRowSize64(t));
  auto row_at = [&](uint32_t r) -> uint64_t {
    if (hs == 1 && vs == 1) return r * tile_row;
    return uint64_t(r / vs) * ((tw + hs - 1) / hs) * (uint64_t(hs) * vs + 2);
  };
  auto band = work_buffer(band_rows * row_bytes);
  if (!band) return std::unexpected(band.error());
  auto* raster = reinterpret_cast<uint32_t*>(band->get());
  std::vector<uint8_t> rgb(size_t(width) * 3);
  for (uint32_t y0 = 0; y0 < height; y0 += th) {
    const uint32_t rows = std::min(th, height - y0);
    for (uint32_t s0 = 0; s0 < rows; s0 += band_rows) {
      const uint32_t slice = std::min(band_rows, rows - s0);
      for (uint32_t x0 = 0; x0 < width; x0 += tw) {
        for (size_t p = 0; p < samples.size(); ++p) {
          if (auto ok = tiles.read(x0, y0, samples[p], planes[p], s0 == 0); !ok) return ok;
        }
        const uint32_t cols = std::min(tw, width - x0);
        if (opaque && img.isContig) {
          make_opaque(img, planes[0] + row_at(s0), uint64_t(slice) * tw);
        }
        for (uint32_t r = 0; r < slice; r += vs) {
          convert_rows(img, raster + size_t(r) * width + x0, cols,
                       std::min<uint32_t>(vs, slice - r), int32_t(width - cols), planes,
                       row_at(s0 + r));
        }
      }
      put_rgba_rows(raster, width, y0 + s0, slice, rgb, canvas);
    }
  }
  return {};
}

// libtiff's own conversion for the rarer layouts (bilevel, 8-bit CMYK, Lab, separate planes...),
// begun on the directory. Its output is premultiplied, so alpha is composited as such.
struct RgbaImage {
  TIFFRGBAImage img;
  bool begun = false;
  ~RgbaImage() {
    if (begun) TIFFRGBAImageEnd(&img);
  }
};

// Subsampled and old-style JPEG strips through libtiff's reader, a band of whole strips at a
// time, so that none is decoded twice, unless they are so tall that a band would hold a large part
// of the picture.
std::expected<void, FormatsError> read_rgba_bands(TIFF* t, TIFFRGBAImage& img, uint32_t width,
                                                  uint32_t height, OrientedCanvas& canvas,
                                                  const MemFile& mem) {
  uint32_t unit = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &unit);
  const uint64_t row_bytes = uint64_t(width) * 4;
  // A band cut out of a strip keeps to whole groups of 16 rows, for subsampled layouts.
  const uint32_t cap = uint32_t(std::max<uint64_t>(16, kMaxTileBand / row_bytes / 16 * 16));
  const uint32_t band_rows = std::clamp<uint32_t>(unit, 1, std::min(cap, height));
  auto band = work_buffer(band_rows * row_bytes);
  if (!band) return std::unexpected(band.error());
  auto* raster = reinterpret_cast<uint32_t*>(band->get());
  std::vector<uint8_t> rgb(size_t(width) * 3);
  // libtiff's output stays inside its conversion: deflate strips are checked by inflating them
  // anew, each once, with the band that holds its last row.
  DeflateCheck check;
  check.start(t, mem.data);
  const std::vector<uint16_t> planes = converted_planes(img, true);
  const uint32_t unit_rows = std::clamp<uint32_t>(unit, 1, height);
  for (uint32_t y0 = 0; y0 < height; y0 += band_rows) {
    const uint32_t rows = std::min(band_rows, height - y0);
    img.row_offset = int(y0);
    img.col_offset = 0;
    if (read_failed(!TIFFRGBAImageGet(&img, raster, width, rows), mem)) {
      return std::unexpected(
          read_error(t, mem, "cannot read the picture", TIFFComputeStrip(t, y0, 0)));
    }
    put_rgba_rows(raster, width, y0, rows, rgb, canvas);
    if (!check.on()) continue;
    for (uint64_t u0 = y0 / unit_rows * uint64_t(unit_rows); u0 < y0 + rows; u0 += unit_rows) {
      const uint64_t last = std::min<uint64_t>(u0 + unit_rows, height) - 1;
      if (last < y0 || last >= y0 + rows) continue;
      const uint32_t row = uint32_t(u0);
      for (uint16_t p : planes) {
        if (auto ok = check.check(TIFFComputeStrip(t, row, p), row); !ok) return ok;
      }
    }
  }
  return {};
}

// The ways a picture is read, from the most direct.
enum class Reader {
  native,          // samples converted here, a strip, scanline or tile at a time
  ojpeg_stream,    // an old-style JPEG strip that is a whole stream, read by libjpeg
  rgba_scanlines,  // libtiff's conversion over strips read here
  rgba_tiles,      // libtiff's conversion over tiles read here
  rgba_bands,      // libtiff's conversion and reading
};

struct ReaderChoice {
  Reader reader = Reader::native;
  Layout layout;        // native
  OjpegStream ojpeg;    // ojpeg_stream
  bool opaque = false;  // rgba_scanlines, rgba_tiles: an undeclared alpha, not read
};

// The one place a picture's reader is picked from its layout, and that layout judged by what it
// costs and what the file holds of it, before any buffer. `rgba` is begun for all but the native
// reader; a layout none can read fails with libtiff's text.
std::expected<ReaderChoice, FormatsError> pick_reader(TIFF* t, uint32_t width, uint32_t height,
                                                      const MemFile& mem, RgbaImage& rgba) {
  ReaderChoice choice;
  if (auto layout = native_layout(t)) {
    choice.layout = *layout;
    if (auto ok = judge_layout(t, mem, width, height, {0}); !ok) return std::unexpected(ok.error());
    return choice;
  }
  char emsg[1024] = {0};
  // Stop on error: otherwise a strip or tile that fails to read is skipped and left as garbage.
  if (!TIFFRGBAImageOK(t, emsg) || !TIFFRGBAImageBegin(&rgba.img, t, 1, emsg)) {
    return std::unexpected(FormatsError::image(emsg[0] ? emsg : "unsupported TIFF layout"));
  }
  rgba.begun = true;
  // Orientation is applied by the canvas, not by libtiff.
  rgba.img.req_orientation = ORIENTATION_TOPLEFT;
  rgba.img.orientation = ORIENTATION_TOPLEFT;
  if (auto stream = find_ojpeg_stream(t, rgba.img, mem.data, width, height)) {
    choice.reader = Reader::ojpeg_stream;
    choice.ojpeg = *stream;
  } else if (TIFFIsTiled(t)) {
    choice.reader = Reader::rgba_tiles;
  } else {
    choice.reader =
        scanlines_convert(t, rgba.img, height) ? Reader::rgba_scanlines : Reader::rgba_bands;
  }
  // libtiff's own reader reads every plane its conversion takes.
  choice.opaque = choice.reader != Reader::rgba_bands && undeclared_alpha(t, rgba.img);
  const std::vector<uint16_t> planes = choice.reader == Reader::ojpeg_stream
                                           ? std::vector<uint16_t>{0}
                                           : converted_planes(rgba.img, !choice.opaque);
  if (auto ok = judge_layout(t, mem, width, height, planes); !ok) {
    return std::unexpected(ok.error());
  }
  return choice;
}

// libtiff's YCbCr tables, as its own conversion (TIFFYCbCrtoRGB) uses them. Local copies: stores
// through output bytes could otherwise alias the table pointers.
struct YcbcrTables {
  const int32_t* y;
  const int *cr_r, *cb_b;
  const int32_t *cb_g, *cr_g;
};

// One row of the picture from a row of sampling blocks: `sy` the block row the picture row is,
// `HS` the blocks' width (0: `hs`, known only at run time). The chroma terms are worked out once a
// block rather than once a pixel.
template <uint32_t HS>
void ycbcr_row(const YcbcrTables& t, const uint8_t* group, uint32_t hs, uint32_t vs, uint32_t sy,
               uint32_t width, uint8_t* out) {
  const uint32_t w = HS != 0 ? HS : hs;
  const size_t block = size_t(w) * vs + 2;
  auto clamp = [](int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); };
  const uint32_t across = (width + w - 1) / w;
  for (uint32_t q = 0; q < across; ++q) {
    const uint8_t* b = group + q * block;
    const uint8_t cb = b[w * vs], cr = b[w * vs + 1];
    const int32_t red = t.cr_r[cr], blue = t.cb_b[cb];
    const int32_t green = int32_t((t.cb_g[cb] + t.cr_g[cr]) >> 16);
    const uint32_t x0 = q * w, n = std::min(w, width - x0);
    const uint8_t* luma = b + sy * w;
    uint8_t* d = out + 3 * size_t(x0);
    if (n == w) {
      for (uint32_t sx = 0; sx < w; ++sx, d += 3) {
        const int32_t y = t.y[luma[sx]];
        d[0] = clamp(y + red);
        d[1] = clamp(y + green);
        d[2] = clamp(y + blue);
      }
      continue;
    }
    for (uint32_t sx = 0; sx < n; ++sx, d += 3) {
      const int32_t y = t.y[luma[sx]];
      d[0] = clamp(y + red);
      d[1] = clamp(y + green);
      d[2] = clamp(y + blue);
    }
  }
}

}  // namespace

// Composites rows of libtiff's premultiplied RGBA onto white and places them.
void put_rgba_rows(const uint32_t* raster, uint32_t width, uint32_t y0, uint32_t rows,
                   std::vector<uint8_t>& rgb, OrientedCanvas& canvas) {
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t* px = raster + size_t(r) * width;
    const std::span<uint8_t> direct = canvas.direct_row(y0 + r);
    uint8_t* out = direct.empty() ? rgb.data() : direct.data();
    for (uint32_t x = 0; x < width; ++x) {
      const uint32_t p = px[x];
      if constexpr (std::endian::native == std::endian::little) {
        // Opaque, as most pixels are: R, G and B as they are, four bytes written at once (the
        // fourth is the next pixel's, written next).
        if (TIFFGetA(p) == 255 && x + 1 < width) {
          std::memcpy(out + 3 * size_t(x), &p, 4);
          continue;
        }
      }
      const uint32_t white = 255 - TIFFGetA(p);
      out[3 * x] = uint8_t(std::min<uint32_t>(255, TIFFGetR(p) + white));
      out[3 * x + 1] = uint8_t(std::min<uint32_t>(255, TIFFGetG(p) + white));
      out[3 * x + 2] = uint8_t(std::min<uint32_t>(255, TIFFGetB(p) + white));
    }
    if (direct.empty()) canvas.put_row(y0 + r, out);
  }
}

// Whether libtiff would convert the picture's 8-bit YCbCr with its own tables.
bool ycbcr_tables(const TIFFRGBAImage& img) {
  return img.photometric == PHOTOMETRIC_YCBCR && img.ycbcr != nullptr && img.isContig &&
         img.bitspersample == 8 && img.samplesperpixel == 3;
}

// Rows of YCbCr sampling blocks (hs x vs luma samples, then Cb and Cr) to RGB8, placed.
void put_ycbcr_rows(const TIFFYCbCrToRGB& tables, const uint8_t* blocks, uint32_t hs, uint32_t vs,
                    uint32_t width, uint32_t y0, uint32_t rows, std::vector<uint8_t>& rgb,
                    OrientedCanvas& canvas) {
  const YcbcrTables t{tables.Y_tab, tables.Cr_r_tab, tables.Cb_b_tab, tables.Cb_g_tab,
                      tables.Cr_g_tab};
  const size_t group = size_t((width + hs - 1) / hs) * (size_t(hs) * vs + 2);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* from = blocks + size_t(r / vs) * group;
    const std::span<uint8_t> direct = canvas.direct_row(y0 + r);
    uint8_t* out = direct.empty() ? rgb.data() : direct.data();
    switch (hs) {
      case 1:
        ycbcr_row<1>(t, from, hs, vs, r % vs, width, out);
        break;
      case 2:
        ycbcr_row<2>(t, from, hs, vs, r % vs, width, out);
        break;
      case 4:
        ycbcr_row<4>(t, from, hs, vs, r % vs, width, out);
        break;
      default:
        ycbcr_row<0>(t, from, hs, vs, r % vs, width, out);
    }
    if (direct.empty()) canvas.put_row(y0 + r, out);
  }
}

std::expected<std::unique_ptr<uint8_t[]>, FormatsError> work_buffer(uint64_t bytes) {
  try {
    return std::make_unique_for_overwrite<uint8_t[]>(size_t(bytes));
  } catch (const std::bad_alloc&) {
    return std::unexpected(FormatsError::from_core(CoreError::out_of_memory(bytes)));
  }
}

std::expected<DecodedImage, FormatsError> decode_tiff(std::span<const uint8_t> file,
                                                      const DecodeLimits& limits) {
  MemFile mem{file};
  TIFF* raw = open_tiff(mem);
  TiffCloser closer{raw};
  if (raw == nullptr) return std::unexpected(tiff_error(mem, "not a readable TIFF file"));

  uint32_t width = 0, height = 0;
  if (!TIFFGetField(raw, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(raw, TIFFTAG_IMAGELENGTH, &height)) {
    return std::unexpected(tiff_error(mem, "missing picture size"));
  }
  if (auto ok = check_header_size(width, height, limits); !ok) return std::unexpected(ok.error());
  ImageMetadata meta = read_tiff_metadata(file);
  uint16_t orientation = 1;
  TIFFGetFieldDefaulted(raw, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < 1 || orientation > 8) orientation = 1;

  RgbaImage rgba;
  auto choice = pick_reader(raw, width, height, mem, rgba);
  if (!choice) return std::unexpected(choice.error());
  auto canvas = OrientedCanvas::create(width, height, uint8_t(orientation));
  if (!canvas) return std::unexpected(canvas.error());
  std::expected<void, FormatsError> read;
  switch (choice->reader) {
    case Reader::native:
      read = read_native(raw, choice->layout, width, height, *canvas, mem);
      break;
    case Reader::ojpeg_stream:
      read = read_ojpeg_stream(choice->ojpeg, rgba.img, *canvas);
      break;
    case Reader::rgba_scanlines:
      read = read_rgba_scanlines(raw, rgba.img, choice->opaque, width, height, *canvas, mem);
      break;
    case Reader::rgba_tiles:
      read = read_rgba_tiles(raw, rgba.img, choice->opaque, width, height, *canvas, mem);
      break;
    case Reader::rgba_bands:
      read = read_rgba_bands(raw, rgba.img, width, height, *canvas, mem);
      break;
  }
  if (!read) return std::unexpected(read.error());
  return DecodedImage{canvas->finish(), std::move(meta), uint8_t(orientation)};
}

}  // namespace bw
