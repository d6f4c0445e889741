// The readers of strips and tiles.

#include "formats/tiff_units.hpp"

#include <algorithm>

namespace bw {

namespace {

// Strips up to this size are decoded whole; taller ones a scanline at a time.
constexpr uint64_t kMaxWholeStrip = uint64_t(8) << 20;

}  // namespace

// Strips are read whole into a buffer only when a strip is at most 8 MiB and exactly
// rows_per_strip scanlines long (for example 3000-byte lines at 16 rows need 48000 bytes);
// otherwise `strip` stays empty and row() reads scanline by scanline.
std::expected<void, FormatsError> StripRows::start(TIFF* tiff, const MemFile& m, uint64_t scanline,
                                                   uint32_t rows, uint16_t sample) {
  t = tiff;
  mem = &m;
  line = scanline;
  height = rows;
  plane = sample;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  // The lower bound keeps the divisions by rows_per_strip in row() off zero; the upper bound makes
  // a strip taller than the picture count as one strip.
  rows_per_strip = std::clamp<uint32_t>(rows_per_strip, 1, height);
  check.start(t, m.data);
  const uint64_t bytes = uint64_t(TIFFStripSize64(t));
  if (bytes > kMaxWholeStrip || bytes != line * rows_per_strip) return {};
  auto buf = work_buffer(bytes);
  if (!buf) return std::unexpected(buf.error());
  strip = std::move(*buf);
  return {};
}

std::expected<const uint8_t*, FormatsError> StripRows::row(uint32_t y, uint8_t* scratch) {
  if (!strip) {
    // The first row of y's strip, e.g. y 37 with 16 rows per strip gives 32.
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
      // The check gathers a strip's scanlines from its first row on, so rows must come in order.
      if (y == y0) check.begin();
      check.add(scratch, line);
      // The strip's last row: the last strip may be short, e.g. height 40 and y0 32 end at row 39.
      if (y + 1 == std::min(height, y0 + rows_per_strip)) {
        if (auto ok = check.end(TIFFComputeStrip(t, y, plane), y0); !ok) {
          return std::unexpected(ok.error());
        }
      }
    }
    return scratch;
  }
  // strip_rows 0 means nothing is loaded, at the start or after a failure, so the next row reads
  // its strip again.
  if (strip_rows == 0 || y >= strip_y0 + strip_rows) {
    const uint32_t index = TIFFComputeStrip(t, y, plane);
    strip_y0 = y / rows_per_strip * rows_per_strip;
    strip_rows = std::min(rows_per_strip, height - strip_y0);
    const tmsize_t want = tmsize_t(line * strip_rows);
    // When the check reads the whole strip itself (true), libtiff's read and the later check are
    // skipped.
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

void TileReader::start(TIFF* tiff, const MemFile& m) {
  t = tiff;
  mem = &m;
  TIFFGetField(t, TIFFTAG_TILEWIDTH, &width);
  TIFFGetField(t, TIFFTAG_TILELENGTH, &height);
  bytes = uint64_t(TIFFTileSize64(t));
  check.start(t, m.data);
}

std::expected<void, FormatsError> TileReader::read(uint32_t x0, uint32_t y0, uint16_t plane,
                                                   uint8_t* out, bool first) {
  const uint32_t index = TIFFComputeTile(t, x0, y0, 0, plane);
  auto direct = check.read_whole(index, y0, out, bytes);
  if (!direct) return std::unexpected(direct.error());
  if (*direct) return {};
  if (read_failed(TIFFReadTile(t, out, x0, y0, 0, plane) < 0, *mem)) {
    return std::unexpected(read_error(t, *mem, "cannot read a tile", index));
  }
  // The check runs only on reads the caller marks as `first`.
  if (!first) return {};
  return check.check(index, y0);
}

}  // namespace bw
