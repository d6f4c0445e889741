// The native reader: 8- and 16-bit and floating-point grey, RGB (JPEG-coded YCbCr as RGB),
// 16-bit CMYK and palette, with alpha, in contiguous samples (or one sample in its own plane),
// converted here to RGB8 a strip, scanline or tile at a time.

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/tiff/read.hpp"
#include "formats/tiff/units.hpp"

namespace bw {

namespace {

// Bound on the band of converted rows of a picture turned a quarter turn (beside the canvas's
// own band; grown for very tall tiles).
constexpr uint64_t kMaxTurnedBand = uint64_t(96) << 20;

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

}  // namespace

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
  // One sample in a plane of its own is laid out as contiguous samples are, and read alike:
  // libtiff's conversion would take 16-bit samples by their high byte, not to the nearest level.
  if ((planar != PLANARCONFIG_CONTIG && l.spp != 1) || l.spp == 0 || l.spp > 8) {
    return std::nullopt;
  }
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
    // pixel * width bytes, as the judge found the strips.
    const uint64_t line = uint64_t(TIFFScanlineSize64(t));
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
  // Tiles of pixel * tw * th bytes, as the judge found them.
  TileReader tiles;
  tiles.start(t, mem);
  const uint32_t tw = tiles.width, th = tiles.height;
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

}  // namespace bw
