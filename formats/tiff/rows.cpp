// Converted rows placed in the picture: libtiff's premultiplied RGBA composited onto white, and
// rows of 8-bit YCbCr sampling blocks through libtiff's own tables.

#include <algorithm>
#include <bit>
#include <cstring>

#include "formats/tiff/read.hpp"

namespace bw {

namespace {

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

}  // namespace bw
