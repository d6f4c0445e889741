// Opens one photo file the way the open command does (through decode_photo) and prints the
// outcome; or makes the set of hostile files that
// bench/hostile.sh measures. Peak memory and time are taken by the script, around a process per
// file.
//
//   hostile_open open FILE
//   hostile_open make DIR

#include <cstdio>  // before jpeglib.h
// clang-format off
#include <jpeglib.h>
#include <zlib.h>
// clang-format on

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "formats/api.hpp"
#include "formats/decode.hpp"
#include "formats/tests/fixtures.hpp"
#include "formats/tests/heic_fixture.hpp"

namespace {

using Buf = std::vector<uint8_t>;

int open_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const Buf file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto t0 = std::chrono::steady_clock::now();
  auto d = bw::decode_photo(file);
  const std::string outcome =
      d ? "ok " + std::to_string(d->image.width()) + "x" + std::to_string(d->image.height())
        : d.error();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f\t%s\n", s, outcome.c_str());
  return 0;
}

void put(Buf& b, uint64_t v, int bytes, bool big = true) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * (big ? bytes - 1 - i : i))));
}

// ---- JPEG

Buf make_jpeg(bw::test::JpegSpec spec) {
  spec.quality = 80;
  return bw::test::make_jpeg(spec);
}

Buf exif_orientation(uint16_t o) {
  Buf b = {'E', 'x', 'i', 'f', 0, 0};
  const Buf tiff = bw::test::exif_with_orientation(o);
  b.insert(b.end(), tiff.begin(), tiff.end());
  return b;
}

size_t find_marker(const Buf& f, uint8_t code, bool last = false) {
  size_t found = f.size();
  for (size_t i = 2; i + 1 < f.size(); ++i) {
    if (f[i] == 0xFF && f[i + 1] == code) {
      found = i;
      if (!last) break;
    }
  }
  return found;
}

void set_sides(Buf& f, uint8_t sof, uint32_t w, uint32_t h) {
  const size_t at = find_marker(f, sof);
  f[at + 5] = uint8_t(h >> 8);
  f[at + 6] = uint8_t(h);
  f[at + 7] = uint8_t(w >> 8);
  f[at + 8] = uint8_t(w);
}

// The file up to and including the last scan's header, then EOI: no data for that scan.
Buf without_last_scan_data(const Buf& f) {
  const size_t sos = find_marker(f, 0xDA, true);
  const size_t data = sos + 2 + (size_t(f[sos + 2]) << 8 | f[sos + 3]);
  Buf out(f.begin(), f.begin() + long(data));
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

// ---- PNG

Buf png_chunk(const char* type, const Buf& data) {
  Buf out;
  put(out, data.size(), 4);
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put(out, crc32(0, out.data() + 4, uInt(data.size() + 4)), 4);
  return out;
}

Buf deflate(const Buf& raw) {
  uLongf len = compressBound(uLong(raw.size()));
  Buf out(len);
  compress2(out.data(), &len, raw.data(), uLong(raw.size()), 9);
  out.resize(len);
  return out;
}

Buf png(uint32_t w, uint32_t h, const std::vector<Buf>& before_idat, const Buf& rows) {
  Buf f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Buf ihdr;
  put(ihdr, w, 4);
  put(ihdr, h, 4);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  for (const Buf& c : {png_chunk("IHDR", ihdr)}) f.insert(f.end(), c.begin(), c.end());
  for (const Buf& c : before_idat) f.insert(f.end(), c.begin(), c.end());
  for (const Buf& c : {png_chunk("IDAT", deflate(rows)), png_chunk("IEND", {})}) {
    f.insert(f.end(), c.begin(), c.end());
  }
  return f;
}

// ---- TIFF (classic, little-endian)

struct Entry {
  uint16_t tag, type;
  uint32_t count;
  Buf value;  // little-endian
};
Entry u16e(uint16_t tag, uint16_t v) {
  Buf b;
  put(b, v, 2, false);
  return {tag, 3, 1, b};
}
Entry u32e(uint16_t tag, uint32_t v) {
  Buf b;
  put(b, v, 4, false);
  return {tag, 4, 1, b};
}
Entry u32s(uint16_t tag, const std::vector<uint32_t>& v) {
  Buf b;
  for (uint32_t x : v) put(b, x, 4, false);
  return {tag, 4, uint32_t(v.size()), b};
}

// The header and one IFD (entries sorted by tag), then `data`, whose offset within the file is
// passed to `entries` so that they can point into it.
Buf tiff(const std::function<std::vector<Entry>(uint32_t)>& entries, const Buf& data) {
  auto build = [&](uint32_t data_at) {
    std::vector<Entry> e = entries(data_at);
    Buf f = {'I', 'I', 42, 0};
    put(f, 8, 4, false);
    put(f, e.size(), 2, false);
    Buf tail;
    const size_t tail_at = 8 + 2 + 12 * e.size() + 4;
    for (const Entry& x : e) {
      put(f, x.tag, 2, false);
      put(f, x.type, 2, false);
      put(f, x.count, 4, false);
      if (x.value.size() <= 4) {
        Buf v = x.value;
        v.resize(4, 0);
        f.insert(f.end(), v.begin(), v.end());
      } else {
        put(f, tail_at + tail.size(), 4, false);
        tail.insert(tail.end(), x.value.begin(), x.value.end());
      }
    }
    put(f, 0, 4, false);
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
  };
  Buf f = build(0);
  f = build(uint32_t(f.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

void write(const std::string& path, const Buf& b) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// HEIC grids of 59 x 59 distinct tile items of 512 x 512: one whose items all point at the same
// coded bytes (a side short of the limit, which libheif once held as exclusive), and a
// legitimate 30000 x 30000 one whose items each have their own.
void make_heic_grids_of_items(const std::string& dir, uint32_t side) {
  const uint32_t items = 59 * 59;
  if (auto f =
          bw::test::make_heic_grid(512, 59, 59, side - 1, side - 1, side - 1, side - 1, items, 1)) {
    write(dir + "/09-heic-3481-tiles-one-data.heic", *f);
  }
  if (auto f = bw::test::make_heic_grid(512, 59, 59, side, side, side, side, items)) {
    write(dir + "/legit-30000x30000.heic", *f);
  }
}

int make_files(const std::string& dir) {
  constexpr uint32_t kSide = 30000;
  auto busy = [](uint32_t x, uint32_t y) { return uint8_t((x * 7919u + y * 104729u) >> 3); };

  // 1. Arithmetic-coded scans with no data under a 30000 x 30000 header.
  for (bool progressive : {false, true}) {
    Buf f = make_jpeg({.width = 16,
                       .height = 16,
                       .components = 1,
                       .progressive = progressive,
                       .arithmetic = true});
    set_sides(f, progressive ? 0xCA : 0xC9, kSide, kSide);
    write(dir + (progressive ? "/01-arith-progressive-nodata.jpg" : "/01-arith-nodata.jpg"),
          without_last_scan_data(f));
  }
  // 2. A progressive file of flat grey repeating a full-precision AC scan 4000 times (each a few
  // bytes of end-of-band runs, each a pass over the whole picture).
  {
    // Quality 75: libjpeg's defaults.
    Buf f = bw::test::make_jpeg({.width = 2000,
                                 .height = 2000,
                                 .components = 1,
                                 .quality = 75,
                                 .progressive = true,
                                 .two_step_progression = true});
    const size_t sos = find_marker(f, 0xDA, true);
    const Buf scan(f.begin() + long(sos), f.end() - 2);
    f.resize(f.size() - 2);
    for (int i = 0; i < 4000; ++i) f.insert(f.end(), scan.begin(), scan.end());
    f.insert(f.end(), {0xFF, 0xD9});
    write(dir + "/02-progressive-4000-scans.jpg", f);
  }
  // 3. Orientation 6: a JPEG whose first row of blocks alone is there, a PNG with one row.
  {
    Buf f = make_jpeg({.width = kSide,
                       .height = 16,
                       .sample = busy,
                       .markers = {{JPEG_APP0 + 1, exif_orientation(6)}}});
    set_sides(f, 0xC0, kSide, kSide);
    write(dir + "/03-orientation6-one-block-row.jpg", f);
    Buf exif = exif_orientation(6);
    exif.erase(exif.begin(), exif.begin() + 6);
    Buf row(1 + size_t(kSide) * 3, 7);
    row[0] = 0;
    write(dir + "/03-orientation6-one-row.png", png(kSide, kSide, {png_chunk("eXIf", exif)}, row));
  }
  // 4. 24 zTXt chunks, each inflating to 64 MB.
  {
    Buf text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0};
    const Buf packed = deflate(Buf(size_t(64) << 20, ' '));
    text.insert(text.end(), packed.begin(), packed.end());
    std::vector<Buf> chunks(24, png_chunk("zTXt", text));
    write(dir + "/04-ztxt-bombs.png", png(1, 1, chunks, {0, 1, 2, 3}));
  }
  // 5. Layouts read through libtiff's RGBA reader: the first strip there, the rest missing.
  {
    auto strips = [&](uint16_t spp, uint16_t photometric, uint16_t planar, const char* name) {
      const uint32_t planes = planar == 2 ? spp : 1, per_row = planar == 2 ? 1 : spp;
      const uint32_t units = kSide * planes, bytes = kSide * per_row;
      const Buf data(bytes, 0x40);
      write(dir + name, tiff(
                            [&](uint32_t at) {
                              std::vector<uint32_t> offsets(units, 1u << 30), counts(units, bytes);
                              offsets[0] = at;
                              Buf bps;
                              for (uint16_t i = 0; i < spp; ++i) put(bps, 8, 2, false);
                              return std::vector<Entry>{u32e(256, kSide),       u32e(257, kSide),
                                                        {258, 3, spp, bps},     u16e(259, 1),
                                                        u16e(262, photometric), u32s(273, offsets),
                                                        u16e(277, spp),         u32e(278, 1),
                                                        u32s(279, counts),      u16e(284, planar)};
                            },
                            data));
    };
    strips(4, 5, 1, "/05-cmyk-missing-strips.tif");
    strips(3, 2, 2, "/05-planar-missing-strips.tif");
  }
  // 6. JPEG-compressed grey TIFF whose strips are all cut short.
  {
    Buf strip = make_jpeg({.width = kSide, .height = 16, .components = 1, .sample = busy});
    strip.resize(strip.size() / 2);
    const uint32_t units = kSide / 16;
    write(dir + "/06-jpeg-tiff-cut-strips.tif",
          tiff(
              [&](uint32_t at) {
                return std::vector<Entry>{
                    u32e(256, kSide),
                    u32e(257, kSide),
                    u16e(258, 8),
                    u16e(259, 7),
                    u16e(262, 1),
                    u32s(273, std::vector<uint32_t>(units, at)),
                    u16e(277, 1),
                    u32e(278, 16),
                    u32s(279, std::vector<uint32_t>(units, uint32_t(strip.size())))};
              },
              strip));
  }
  // 7. HEIC grids: one 512 tile under a 30000 x 30000 grid whose ispe says 512, and one tile used
  // 59 x 59 times.
  if (auto f = bw::test::make_heic_grid(512, 1, 1, kSide, kSide, 512, 512, 1)) {
    write(dir + "/07-heic-grid-uncovered.heic", *f);
  }
  if (auto f = bw::test::make_heic_grid(512, 59, 59, kSide, kSide, kSide, kSide, 1)) {
    write(dir + "/07-heic-grid-one-tile-3481-times.heic", *f);
  }
  // 8. A tiled TIFF with no tile data.
  {
    const uint32_t tile = 2048, across = (kSide + tile - 1) / tile;
    write(dir + "/08-tiles-without-data.tif",
          tiff(
              [&](uint32_t) {
                Buf bps;
                for (int i = 0; i < 3; ++i) put(bps, 8, 2, false);
                return std::vector<Entry>{u32e(256, kSide),
                                          u32e(257, kSide),
                                          {258, 3, 3, bps},
                                          u16e(259, 1),
                                          u16e(262, 2),
                                          u16e(277, 3),
                                          u16e(284, 1),
                                          u32e(322, tile),
                                          u32e(323, tile),
                                          u32s(324, std::vector<uint32_t>(across * across, 0)),
                                          u32s(325, std::vector<uint32_t>(across * across, 0))};
              },
              {}));
  }
  make_heic_grids_of_items(dir, kSide);
  // A legitimate 30000 x 30000 photo, which must still open.
  write(dir + "/legit-30000x30000.jpg",
        make_jpeg({.width = kSide, .height = kSide, .sample = [](uint32_t x, uint32_t y) {
                     return uint8_t((x / 64 + y / 64) * 9);
                   }}));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "open") == 0) return open_file(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return make_files(argv[2]);
  std::fprintf(stderr, "usage: hostile_open open FILE | make DIR\n");
  return 2;
}
