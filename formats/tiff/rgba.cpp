// Layouts read through libtiff's RGBA conversion: strips a scanline at a time, tiles read here,
// or, for subsampled strips that do not split into scanlines and old-style JPEG, libtiff's own
// reader a band of strips at a time.

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/tiff/deflate.hpp"
#include "formats/tiff/read.hpp"
#include "formats/tiff/units.hpp"

namespace bw {

namespace {

// Bound on a band of rows of libtiff's RGBA.
constexpr uint64_t kMaxTileBand = uint64_t(256) << 20;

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

// Rows of libtiff's RGBA of a picture `width` wide converted at once: those of a strip or tile
// (`unit` rows), in a band of at most kMaxTileBand, cut into whole groups of 16 rows for
// subsampled layouts.
uint32_t rgba_band_rows(uint32_t width, uint32_t unit, uint32_t height) {
  const uint64_t row_bytes = uint64_t(width) * 4;
  const uint32_t cap = uint32_t(std::max<uint64_t>(16, kMaxTileBand / row_bytes / 16 * 16));
  return std::clamp<uint32_t>(unit, 1, std::min(cap, height));
}

}  // namespace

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

// Strips read in order, a scanline at a time, so that each strip is decoded once however tall it
// is, and a damaged one fails at its first bad row; a few rows at a time go through libtiff's own
// conversion routine. Separate planes each get a handle of their own: one handle holds one strip's
// decoder state, and going back and forth between planes would start every strip again.
std::expected<void, FormatsError> read_rgba_scanlines(TIFF* t, TIFFRGBAImage& img, bool opaque,
                                                      uint32_t width, uint32_t height,
                                                      OrientedCanvas& canvas, MemFile& mem) {
  // Not 0: the judge found strips of at least one row.
  const uint64_t line = uint64_t(TIFFScanlineSize64(t));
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
  tiles.start(t, mem);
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
  const uint64_t row_bytes = uint64_t(width) * 4;
  const uint32_t band_rows = rgba_band_rows(width, th, height);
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

// Subsampled and old-style JPEG strips through libtiff's reader, a band of whole strips at a
// time, so that none is decoded twice, unless they are so tall that a band would hold a large part
// of the picture. An undeclared alpha (`opaque`) is read with the rest and left out.
std::expected<void, FormatsError> read_rgba_bands(TIFF* t, TIFFRGBAImage& img, bool opaque,
                                                  uint32_t width, uint32_t height,
                                                  OrientedCanvas& canvas, const MemFile& mem) {
  uint32_t unit = 0;
  TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &unit);
  const uint64_t row_bytes = uint64_t(width) * 4;
  const uint32_t band_rows = rgba_band_rows(width, unit, height);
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
  const bool jpeg = is_jpeg(t);
  uint64_t next_strip = 0;  // the first row of the first JPEG strip not yet checked
  for (uint32_t y0 = 0; y0 < height; y0 += band_rows) {
    const uint32_t rows = std::min(band_rows, height - y0);
    // The JPEG strips the band reaches into, each checked before libtiff first reads it.
    for (; jpeg && next_strip < uint64_t(y0) + rows; next_strip += unit_rows) {
      for (uint16_t p : planes) {
        const uint32_t index = TIFFComputeStrip(t, uint32_t(next_strip), p);
        if (auto ok = check_jpeg_unit(t, mem, index); !ok) return ok;
      }
    }
    img.row_offset = int(y0);
    img.col_offset = 0;
    if (read_failed(!TIFFRGBAImageGet(&img, raster, width, rows), mem)) {
      return std::unexpected(
          read_error(t, mem, "cannot read the picture", TIFFComputeStrip(t, y0, 0)));
    }
    // An undeclared alpha libtiff converted as associated alpha: its colour stands as it is.
    if (opaque) {
      for (size_t i = 0; i < size_t(rows) * width; ++i) raster[i] |= 0xFF000000u;
    }
    put_rgba_rows(raster, width, y0, rows, rgb, canvas);
    if (!check.on()) continue;
    for (uint64_t u0 = y0 / unit_rows * uint64_t(unit_rows); u0 < y0 + rows; u0 += unit_rows) {
      const uint64_t last = std::min<uint64_t>(u0 + unit_rows, height) - 1;
      if (last < y0 || last >= y0 + rows) continue;
      const uint32_t row = uint32_t(u0);
      for (uint16_t p : planes) {
        if (auto ok = check.check(TIFFComputeStrip(t, row, p)); !ok) return ok;
      }
    }
  }
  return {};
}

}  // namespace bw
