/*
 * Builds small JPEG, PNG and TIFF files in memory through libjpeg, libpng and libtiff from the
 * spec structs, and adds helpers for the decoding tests: failure texts, a HEIF check, a one-field
 * EXIF block, and memory probes. Each maker configures its encoder from the spec, feeds it rows
 * and returns the encoded bytes as a Buf. TIFF goes through a temporary file that libtiff writes
 * by path, which is read back and removed. peak_growth and with_address_room read
 * /proc/self/status and, under the address sanitizer, only run the callback.
 */
#include "fixtures.hpp"

#include <jpeglib.h>  // after <cstdio>
#include <png.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/sanitizers.hpp"
#include "formats/api.hpp"
#include "formats/decode.hpp"

namespace bw::test {

// Output goes to a buffer libjpeg allocates through out and len; len is final only after
// jpeg_finish_compress, and the buffer is copied into a Buf and released with std::free. No
// recovery from libjpeg errors is set up.
Buf make_jpeg(const JpegSpec& s) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &out, &len);
  c.image_width = s.width;
  c.image_height = s.height;
  c.input_components = s.components;
  // One component is grey, four CMYK, anything else RGB; this must come before jpeg_set_defaults,
  // which derives the colour settings from in_color_space.
  c.in_color_space = s.components == 1 ? JCS_GRAYSCALE : s.components == 4 ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, s.quality, TRUE);
  if (s.progressive) jpeg_simple_progression(&c);
  std::vector<jpeg_scan_info> scans;
  // A custom scan script replaces the simple progression: one interleaved DC scan over all
  // components, then one AC scan of coefficients 1 to 63 for each component, with Ah and Al 0 so
  // no refinement scans follow. scans must stay alive until compression ends, since c.scan_info
  // points into it.
  if (s.progressive && s.two_step_progression) {
    jpeg_scan_info dc{.comps_in_scan = c.num_components, .Ss = 0, .Se = 0, .Ah = 0, .Al = 0};
    for (int i = 0; i < c.num_components; ++i) dc.component_index[i] = i;
    scans.push_back(dc);
    for (int i = 0; i < c.num_components; ++i) {
      scans.push_back({.comps_in_scan = 1, .component_index = {i}, .Ss = 1, .Se = 63});
    }
    c.scan_info = scans.data();
    c.num_scans = int(scans.size());
  }
  c.arith_code = s.arithmetic ? TRUE : FALSE;
  // Markers and the ICC profile can only be written between jpeg_start_compress and the first
  // scanline, so they follow the JFIF header libjpeg writes itself.
  jpeg_start_compress(&c, TRUE);
  for (const auto& [code, payload] : s.markers) {
    jpeg_write_marker(&c, code, payload.data(), unsigned(payload.size()));
  }
  if (s.icc) jpeg_write_icc_profile(&c, s.icc->data(), unsigned(s.icc->size()));
  // A flat row of mid grey (128) serves when neither pixels nor sample are given; with sample it
  // is refilled for each line, the same value in every channel of a pixel.
  Buf row(size_t(s.width) * s.components, 128);
  while (c.next_scanline < c.image_height) {
    const uint8_t* src = row.data();
    if (!s.pixels.empty()) {
      // pixels holds whole rows back to back, so the current line starts at next_scanline times
      // width times components.
      src = s.pixels.data() + size_t(c.next_scanline) * row.size();
    } else if (s.sample) {
      for (uint32_t x = 0; x < s.width; ++x) {
        const uint8_t v = s.sample(x, c.next_scanline);
        for (int k = 0; k < s.components; ++k) row[size_t(x) * s.components + k] = v;
      }
    }
    JSAMPROW r = const_cast<uint8_t*>(src);
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  Buf result(out, out + len);
  std::free(out);
  return result;
}

namespace {
// libpng write callback: appends each written chunk to the Buf given as the io pointer.
void png_write(png_structp png, png_bytep data, size_t len) {
  auto* out = static_cast<Buf*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}
void png_flush(png_structp) {}
}  // namespace

Buf make_png(const PngSpec& s) {
  Buf out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng longjmps back here on any error during writing, which becomes an exception.
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  png_set_write_fn(png, &out, png_write, png_flush);
  png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.color_type,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) {
    std::vector<png_color> pal;
    for (auto c : s.palette) pal.push_back({c[0], c[1], c[2]});
    png_set_PLTE(png, info, pal.data(), int(pal.size()));
  }
  if (!s.trns.empty()) png_set_tRNS(png, info, s.trns.data(), int(s.trns.size()), nullptr);
  if (s.exif)
    png_set_eXIf_1(png, info, png_uint_32(s.exif->size()), const_cast<uint8_t*>(s.exif->data()));
  if (s.icc) {
    png_set_iCCP(png, info, "icc", 0, s.icc->data(), png_uint_32(s.icc->size()));
  }
  png_text text{};
  // key and the spec's xmp string must outlive png_write_info, as text only points at them.
  std::string key = "XML:com.adobe.xmp";
  if (s.xmp) {
    text.compression = PNG_ITXT_COMPRESSION_NONE;
    text.key = key.data();
    text.text = const_cast<char*>(s.xmp->c_str());
    text.itxt_length = s.xmp->size();
    png_set_text(png, info, &text, 1);
  }
  png_write_info(png, info);
  size_t rowbytes = png_get_rowbytes(png, info);
  // Returns 7 for Adam7 and 1 otherwise; libpng picks each pass's pixels out of full rows, so
  // every pass is fed all rows.
  int passes = png_set_interlace_handling(png);
  for (int p = 0; p < passes; ++p) {
    for (uint32_t y = 0; y < s.height; ++y) {
      // rows must hold height times rowbytes bytes, where rowbytes follows width, colour type and
      // bit depth.
      png_write_row(png, s.rows.data() + y * rowbytes);
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

Buf make_tiff(const TiffSpec& s) {
  // mkstemp replaces the X's with a unique name and creates the file; the descriptor is closed
  // because libtiff reopens it by path.
  char path[] = "/tmp/bw-fixture-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  close(fd);
  // Mode "w" plus byte order (b big, l little) and 8 for BigTIFF, e.g. "wb8" for a big-endian
  // BigTIFF.
  std::string mode = std::string("w") + (s.big_endian ? "b" : "l") + (s.bigtiff ? "8" : "");
  TIFF* t = TIFFOpen(path, mode.c_str());
  if (t == nullptr) throw std::runtime_error("TIFFOpen");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.spp);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bps);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.sample_format);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
  if (s.predictor != 1) TIFFSetField(t, TIFFTAG_PREDICTOR, s.predictor);
  if (s.fill_order != 1) TIFFSetField(t, TIFFTAG_FILLORDER, s.fill_order);
  // JPEG compression overrides the photometric with YCbCr; JPEGCOLORMODE_RGB has libtiff convert
  // the RGB rows it is given.
  if (s.compression == COMPRESSION_JPEG) {
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    TIFFSetField(t, TIFFTAG_JPEGQUALITY, 95);
  }
  // With extra_unspecified alone, extra_alpha is 0, which writes ExtraSamples as unspecified.
  if (s.extra_alpha || s.extra_unspecified) {
    uint16_t extra = s.extra_alpha;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  if (s.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, *s.orientation);
  if (!s.colormap.empty()) {
    size_t n = s.colormap.size() / 3;
    // The colormap is split in three equal thirds: red, green, then blue.
    TIFFSetField(t, TIFFTAG_COLORMAP, s.colormap.data(), s.colormap.data() + n,
                 s.colormap.data() + 2 * n);
  }
  if (s.make) TIFFSetField(t, TIFFTAG_MAKE, s.make->c_str());
  if (s.icc) TIFFSetField(t, TIFFTAG_ICCPROFILE, uint32_t(s.icc->size()), s.icc->data());
  if (s.xmp) TIFFSetField(t, TIFFTAG_XMLPACKET, uint32_t(s.xmp->size()), s.xmp->data());
  const size_t pixel_bits = size_t(s.spp) * s.bps;
  // Bytes of one contiguous row, rounded up: width 3 with spp 3 and bps 1 is 9 bits, so 2 bytes.
  const size_t line = (size_t(s.width) * pixel_bits + 7) / 8;
  // Separate planes and tiles are cut out of the contiguous rows bit by bit (samples of whole
  // bytes are copied as they are, in host order).
  const uint16_t planes = s.planar ? s.spp : 1;
  const size_t unit_bits = s.planar ? s.bps : pixel_bits;  // a pixel's bits in one plane
  // from is the bit offset of the sample in the contiguous source: the row start, then the pixel,
  // then the plane's sample (plane is 0 when not planar); to is the bit offset in dst. Whole-byte
  // units at a byte boundary are copied with memcpy, others bit by bit, most significant bit
  // first; e.g. bps 4, spp 1, x 1 reads bits 4 to 7 of the first byte.
  auto copy_pixel = [&](uint32_t x, uint32_t y, uint16_t plane, uint8_t* dst, size_t to) {
    const size_t from = y * line * 8 + x * pixel_bits + size_t(plane) * s.bps;
    if (unit_bits % 8 == 0 && to % 8 == 0) {
      std::memcpy(dst + to / 8, s.data.data() + from / 8, unit_bits / 8);
      return;
    }
    for (size_t i = 0; i < unit_bits; ++i) {
      const int bit = s.data[(from + i) / 8] >> (7 - (from + i) % 8) & 1;
      const int shift = 7 - int((to + i) % 8);
      uint8_t& d = dst[(to + i) / 8];
      d = uint8_t((d & ~(1 << shift)) | bit << shift);
    }
  };
  if (s.tiled) {
    const uint32_t side = s.tile_side;
    TIFFSetField(t, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(t, TIFFTAG_TILELENGTH, side);
    // Each tile is cleared before filling, so the parts of edge tiles past the picture's width or
    // height stay zero.
    const size_t tile_row = (side * unit_bits + 7) / 8;
    Buf tile(tile_row * side);
    for (uint16_t plane = 0; plane < planes; ++plane) {
      for (uint32_t y0 = 0; y0 < s.height; y0 += side) {
        for (uint32_t x0 = 0; x0 < s.width; x0 += side) {
          std::fill(tile.begin(), tile.end(), 0);
          for (uint32_t y = y0; y < std::min(s.height, y0 + side); ++y) {
            for (uint32_t x = x0; x < std::min(s.width, x0 + side); ++x) {
              copy_pixel(x, y, plane, tile.data(), (y - y0) * tile_row * 8 + (x - x0) * unit_bits);
            }
          }
          TIFFWriteTile(t, tile.data(), x0, y0, 0, plane);
        }
      }
    }
  } else if (s.planar) {
    // Planar strips default to 2 rows; each plane's rows are written with the plane as the sample
    // index.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rows_per_strip ? s.rows_per_strip : 2);
    Buf row((s.width * unit_bits + 7) / 8);
    for (uint16_t plane = 0; plane < planes; ++plane) {
      for (uint32_t y = 0; y < s.height; ++y) {
        for (uint32_t x = 0; x < s.width; ++x) copy_pixel(x, y, plane, row.data(), x * unit_bits);
        TIFFWriteScanline(t, row.data(), y, plane);
      }
    }
  } else {
    // Rows per strip: the spec's value, else 16 for JPEG, else 2.
    const uint32_t rows = s.rows_per_strip                    ? s.rows_per_strip
                          : s.compression == COMPRESSION_JPEG ? 16
                                                              : 2;
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    // A copy of each row: libtiff takes the differences of a predicted row in place.
    Buf row(line);
    for (uint32_t y = 0; y < s.height; ++y) {
      std::memcpy(row.data(), s.data.data() + y * line, line);
      TIFFWriteScanline(t, row.data(), y, 0);
    }
  }
  if (s.second_page) {
    // Closes the first directory; the fields set after it describe a 1 x 1 grey second page with a
    // Make of its own.
    TIFFWriteDirectory(t);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 1);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_MAKE, "SecondPage");
    uint8_t px = 0;
    TIFFWriteScanline(t, &px, 0, 0);
  }
  TIFFClose(t);
  // TIFFClose has flushed the file, so it can be read back whole before it is removed.
  std::ifstream in(path, std::ios::binary);
  Buf out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);
  return out;
}

std::string error_text(std::span<const uint8_t> file) {
  auto r = decode_image(file);
  return r ? std::string("ok") : r.error().message();
}

std::expected<Image, std::string> decode_heic(std::span<const uint8_t> file) {
  if (!is_heif(file)) return std::unexpected(std::string("not a HEIF file to is_heif"));
  auto d = decode_photo(file);
  if (!d) return std::unexpected(d.error().message());
  if (d->orientation != 1) {
    return std::unexpected("a HEIF picture with orientation " + std::to_string(d->orientation));
  }
  return std::move(d->image);
}

// Little-endian header with IFD0 at offset 8, one entry of tag 0x0112 (274), type 3 SHORT, count
// 1, its value inline in the first two value bytes, then a next-IFD offset of 0: 26 bytes in all.
Buf exif_with_orientation(uint16_t o) {
  return {'I',  'I',  0x2A, 0, 8, 0, 0, 0,                                     // header
          1,    0,                                                             // one entry
          0x12, 0x01, 3,    0, 1, 0, 0, 0, uint8_t(o), uint8_t(o >> 8), 0, 0,  // 274 SHORT 1
          0,    0,    0,    0};
}

namespace {
// Returns the number after the field name on its line of /proc/self/status (in kB), or -1 when no
// line starts with it; stoll skips the spaces before the number.
int64_t status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stoll(line.substr(field.size()));
  }
  return -1;
}
}  // namespace

std::optional<int64_t> peak_growth(const std::function<void()>& f) {
#if defined(BW_ADDRESS_SANITIZER)
  // Its allocator keeps freed blocks in quarantine, so a decoder that reuses a band looks like
  // one that allocates anew: the plain build measures memory.
  f();
  return std::nullopt;
#else
  {
    // Writing 5 to clear_refs resets the peak resident size to the current one, so VmHWM after f
    // is the peak during f; if the write fails there is nothing to measure.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    reset.close();
    if (!reset) return std::nullopt;
  }
  const int64_t before = status_kb("VmRSS:");
  f();
  const int64_t peak = status_kb("VmHWM:");
  if (before < 0 || peak < 0) return std::nullopt;
  // Both values are in kB, so the growth is scaled to bytes.
  return (peak - before) * 1024;
#endif
}

bool with_address_room(int64_t room, const std::function<void()>& f) {
#if defined(BW_ADDRESS_SANITIZER)
  // It maps terabytes of shadow memory.
  f();
  return false;
#else
  rlimit before{};
  const int64_t mapped = status_kb("VmSize:");
  if (mapped < 0 || getrlimit(RLIMIT_AS, &before) != 0) {
    f();
    return false;
  }
  rlimit held = before;
  // Limit is the current mapping plus room, e.g. 100000 kB mapped and 1 MiB room gives 103448576
  // bytes, never raised above a finite soft limit already set; if setrlimit fails, f still runs
  // and false is returned.
  held.rlim_cur = rlim_t(mapped * 1024 + room);
  if (before.rlim_cur != RLIM_INFINITY) held.rlim_cur = std::min(held.rlim_cur, before.rlim_cur);
  const bool set = setrlimit(RLIMIT_AS, &held) == 0;
  f();
  // The earlier limit is put back only if it was changed.
  if (set) setrlimit(RLIMIT_AS, &before);
  return set;
#endif
}

Buf many_samples_tiff() {
  return {
      0x4D, 0x4D, 0x00, 0x2A, 0x00, 0x00, 0x00, 0x14, 0x09, 0x09, 0x09, 0x09, 0x09, 0x09,
      0x09, 0x09, 0x09, 0x09, 0x09, 0x09, 0x00, 0x0B, 0x01, 0x00, 0x00, 0x03, 0x00, 0x00,
      0x00, 0x01, 0x05, 0x02, 0x00, 0x00, 0x01, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01,
      0x08, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x10,
      0x00, 0x00, 0x01, 0x03, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00,
      0x01, 0x06, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x11,
      0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x01, 0x15, 0x00, 0x03,
      0x00, 0x00, 0x00, 0x01, 0xF1, 0x78, 0x22, 0x00, 0x90, 0x61, 0x00, 0x00, 0x00, 0x01,
      0x00, 0x00, 0x01, 0x16, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00,
      0x01, 0x17, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x0C, 0x01, 0x1C,
      0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x53, 0x58, 0x4D,
      0x4C, 0x3A, 0x63, 0x6F, 0x6D, 0x2E, 0x61, 0x64, 0x6F, 0x62, 0x65, 0x2E,
  };
}

}  // namespace bw::test
