// The readers of strips and tiles, and the check of JPEG-coded ones. libtiff's JPEG codec only
// warns where a stream codes fewer rows or columns than its strip or tile, and leaves the rest of
// its buffer as it was (the strip or tile before, or memory never written): a JPEG strip or tile
// is read only once its frame header says that it covers all the picture shows of it.

#include "formats/tiff/units.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace bw {

namespace {

// Strips up to this size are decoded whole; taller ones a scanline at a time.
constexpr uint64_t kMaxWholeStrip = uint64_t(8) << 20;

}  // namespace

namespace {

struct Frame {
  uint32_t width = 0, height = 0;
};

// The frame header of a JPEG stream, found as libjpeg finds it: after the start-of-image marker,
// bytes up to a marker skipped, fill bytes and stuffed zeros passed over, segments skipped by
// their length. Nothing where libjpeg would fail before a frame (no start of image, a scan or the
// end before any frame, a frame of a coding it does not read, a segment running past the data).
std::optional<Frame> jpeg_frame(std::span<const uint8_t> s) {
  if (s.size() < 2 || s[0] != 0xFF || s[1] != 0xD8) return std::nullopt;
  size_t at = 2;
  for (;;) {
    while (at < s.size() && s[at] != 0xFF) ++at;
    while (at < s.size() && s[at] == 0xFF) ++at;
    if (at >= s.size()) return std::nullopt;
    const uint8_t marker = s[at++];
    if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC9 || marker == 0xCA) {
      if (s.size() - at < 7) return std::nullopt;
      return Frame{uint32_t(s[at + 5] << 8 | s[at + 6]), uint32_t(s[at + 3] << 8 | s[at + 4])};
    }
    // Tables, restart interval, DNL, application segments and comments; libjpeg fails on any
    // other marker here.
    const bool skipped = marker == 0xC4 || marker == 0xCC || (marker >= 0xDB && marker <= 0xDD) ||
                         (marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE;
    if (!skipped) return std::nullopt;
    if (s.size() - at < 2) return std::nullopt;
    const size_t length = size_t(s[at] << 8 | s[at + 1]);
    if (length < 2 || length > s.size() - at) return std::nullopt;
    at += length;
  }
}

}  // namespace

bool is_jpeg(TIFF* t) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  return compression == COMPRESSION_JPEG;
}

std::expected<void, FormatsError> check_jpeg_unit(TIFF* t, const MemFile& mem, uint32_t index) {
  uint32_t width = 0, height = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
  uint16_t planar = PLANARCONFIG_CONTIG, photometric = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  uint32_t cols = width, rows = 0;
  uint64_t plane = 0;
  if (TIFFIsTiled(t)) {
    uint32_t tw = 1, th = 1;
    TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(t, TIFFTAG_TILELENGTH, &th);
    const uint64_t across = (uint64_t(width) + tw - 1) / tw;
    const uint64_t down = (uint64_t(height) + th - 1) / th;
    plane = index / (across * down);
    const uint64_t in_plane = index % (across * down);
    const uint64_t x0 = in_plane % across * tw, y0 = in_plane / across * th;
    cols = uint32_t(std::min<uint64_t>(tw, width - x0));
    rows = uint32_t(std::min<uint64_t>(th, height - y0));
  } else {
    uint32_t per_strip = 0;
    TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &per_strip);
    per_strip = std::clamp<uint32_t>(per_strip, 1, height);
    const uint64_t strips = (uint64_t(height) + per_strip - 1) / per_strip;
    plane = index / strips;
    const uint64_t y0 = index % strips * per_strip;
    rows = uint32_t(std::min<uint64_t>(per_strip, height - y0));
  }
  // The codec expects the chroma planes of separate YCbCr planes subsampled.
  if (planar == PLANARCONFIG_SEPARATE && plane > 0 && photometric == PHOTOMETRIC_YCBCR) {
    uint16_t hs = 1, vs = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_YCBCRSUBSAMPLING, &hs, &vs);
    cols = (cols + std::max<uint16_t>(hs, 1) - 1) / std::max<uint16_t>(hs, 1);
    rows = (rows + std::max<uint16_t>(vs, 1) - 1) / std::max<uint16_t>(vs, 1);
  }
  const uint64_t at = TIFFGetStrileOffset(t, index), n = TIFFGetStrileByteCount(t, index);
  const std::span<const uint8_t> stored =
      at >= mem.data.size()
          ? std::span<const uint8_t>{}
          : mem.data.subspan(size_t(at), size_t(std::min<uint64_t>(n, mem.data.size() - at)));
  const std::optional<Frame> frame = jpeg_frame(stored);
  if (!frame) {
    return std::unexpected(
        FormatsError::image("damaged JPEG data in " + unit_name(t, index) + ": no picture in it"));
  }
  if (frame->width < cols || frame->height < rows) {
    return std::unexpected(FormatsError::image(
        "damaged JPEG data in " + unit_name(t, index) + ": it codes " +
        std::to_string(frame->width) + " × " + std::to_string(frame->height) + " pixels of the " +
        std::to_string(cols) + " × " + std::to_string(rows) + " the picture shows"));
  }
  return {};
}

std::expected<void, FormatsError> StripRows::start(TIFF* tiff, const MemFile& m, uint64_t scanline,
                                                   uint32_t rows, uint16_t sample) {
  t = tiff;
  mem = &m;
  line = scanline;
  height = rows;
  plane = sample;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<uint32_t>(rows_per_strip, 1, height);
  check.start(t, m.data);
  jpeg = is_jpeg(t);
  const uint64_t bytes = uint64_t(TIFFStripSize64(t));
  if (bytes > kMaxWholeStrip || bytes != line * rows_per_strip) return {};
  auto buf = work_buffer(bytes);
  if (!buf) return std::unexpected(buf.error());
  strip = std::move(*buf);
  return {};
}

std::expected<const uint8_t*, FormatsError> StripRows::row(uint32_t y, uint8_t* scratch) {
  if (!strip) {
    const uint32_t y0 = y / rows_per_strip * rows_per_strip;
    if (jpeg && y == y0) {
      if (auto ok = check_jpeg_unit(t, *mem, TIFFComputeStrip(t, y, plane)); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (read_failed(TIFFReadScanline(t, scratch, y, plane) < 0, *mem)) {
      return std::unexpected(
          read_error(t, *mem, "cannot read a scanline", TIFFComputeStrip(t, y, plane)));
    }
    if (check.on()) {
      if (y == y0) check.begin();
      check.add(scratch, line);
      if (y + 1 == std::min(height, y0 + rows_per_strip)) {
        if (auto ok = check.end(TIFFComputeStrip(t, y, plane)); !ok) {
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
    if (jpeg) {
      if (auto ok = check_jpeg_unit(t, *mem, index); !ok) {
        strip_rows = 0;
        return std::unexpected(ok.error());
      }
    }
    auto direct = check.read_whole(index, strip.get(), uint64_t(want));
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
    if (auto ok = check.check(index); !ok) {
      strip_rows = 0;
      return std::unexpected(ok.error());
    }
  }
  return strip.get() + (y - strip_y0) * line;
}

void TileReader::start(TIFF* tiff, const MemFile& m) {
  t = tiff;
  mem = &m;
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &height);
  bytes = uint64_t(TIFFTileSize64(t));
  check.start(t, m.data);
  jpeg = is_jpeg(t);
}

std::expected<void, FormatsError> TileReader::read(uint32_t x0, uint32_t y0, uint16_t plane,
                                                   uint8_t* out, bool first) {
  const uint32_t index = TIFFComputeTile(t, x0, y0, 0, plane);
  if (jpeg) {
    if (auto ok = check_jpeg_unit(t, *mem, index); !ok) return ok;
  }
  auto direct = check.read_whole(index, out, bytes);
  if (!direct) return std::unexpected(direct.error());
  if (*direct) return {};
  if (read_failed(TIFFReadTile(t, out, x0, y0, 0, plane) < 0, *mem)) {
    return std::unexpected(read_error(t, *mem, "cannot read a tile", index));
  }
  if (!first) return {};
  return check.check(index);
}

}  // namespace bw
