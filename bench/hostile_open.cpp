// Opens one photo file the way the open command does (through decode_photo) and prints the
// outcome; or opens it and runs the export's metadata step, printing that step's own time and
// peak memory; or makes the set of hostile files that bench/hostile.sh measures. Peak memory and
// time of the whole open are taken by the script, around a process per file.
//
//   hostile_open open FILE
//   hostile_open export FILE
//   hostile_open make DIR

#include <cstdio>  // before jpeglib.h
#include <cstdlib>
// clang-format off
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>
// clang-format on

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/api.hpp"
#include "formats/decode.hpp"
#include "formats/exif/fields.hpp"
#include "formats/jpeg/write.hpp"
#include "formats/tests/av1_fixture.hpp"
#include "formats/tests/fixtures.hpp"
#include "formats/tests/heic_fixture.hpp"
#include "formats/tests/png_parts.hpp"
#include "formats/tests/tiff_builder.hpp"

namespace {

using Buf = std::vector<uint8_t>;
using bw::test::deflate_unended;
using bw::test::icc_profile;

int open_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const Buf file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto t0 = std::chrono::steady_clock::now();
  auto d = bw::decode_photo(file);
  const std::string outcome =
      d ? "ok " + std::to_string(d->image.width()) + "x" + std::to_string(d->image.height())
        : d.error().message();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%.3f\t%s\n", s, outcome.c_str());
  return 0;
}

// A figure of /proc/self/status, in KiB.
long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key) + 1));
  }
  return -1;
}

// Opens the file, then runs the export's metadata step on what it read (the EXIF block fitted to
// its segment with Software set, the XMP packet, the ICC profile). Prints the step's seconds and
// outcome (the EXIF block's size before and after, the fields it keeps, its Orientation), then
// the memory the step added at its peak, in KiB. The peak is counted from just before the step
// (clear_refs), with the file and the decoder's buffers given back first.
int export_metadata(const char* path) {
  bw::ImageMetadata meta;
  uint32_t width = 0, height = 0;
  {
    std::ifstream in(path, std::ios::binary);
    const Buf file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto d = bw::decode_photo(file);
    if (!d) {
      std::printf("0\t%s\t0\n", d.error().message().c_str());
      return 0;
    }
    meta = std::move(d->metadata);
    width = d->image.width();
    height = d->image.height();
  }
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = status_kib("VmRSS:");
  const auto t0 = std::chrono::steady_clock::now();
  const auto segs = bw::metadata_segments(meta, width, height, std::string("Brindlewick 0.9.51"));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const long peak = status_kib("VmHWM:");
  const size_t in_bytes = meta.exif ? meta.exif->size() : 0;
  std::string outcome = "no EXIF segment for " + std::to_string(in_bytes) + " B";
  for (const auto& seg : segs) {
    if (seg.marker != 0xE1 || seg.data.size() < 6 || std::memcmp(seg.data.data(), "Exif", 4)) {
      continue;
    }
    const auto read = bw::parse_exif_strict(std::span(seg.data).subspan(6));
    outcome = "exif " + std::to_string(in_bytes) + " -> " + std::to_string(seg.data.size() - 6) +
              " B, " + (read ? std::to_string(read->fields.size()) + " fields" : "unreadable");
    const auto* o = read ? bw::find_exif_field(*read, 274, bw::ExifContext::Ifd0) : nullptr;
    if (o && o->type == 3 && o->value.size() >= 2) {
      outcome += ", orientation " + std::to_string(bw::get_u16(o->value, 0, read->big_endian));
    }
  }
  std::printf("%.3f\t%s\t%ld\n", s, outcome.c_str(), std::max(0L, peak - before));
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

// An iCCP chunk whose profile of zeros declares 63 MiB.
Buf iccp_bomb() {
  Buf iccp = {'I', 'C', 'C', 0, 0};
  const Buf packed = deflate(icc_profile(63u << 20));
  iccp.insert(iccp.end(), packed.begin(), packed.end());
  return png_chunk("iCCP", iccp);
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

// HEIC pictures derived from their tiles through other derived items: a 16384 x 16384 grid of
// 4 x 4 grids whose 8 x 8 tiles are all one 512 x 512 tile, and its legitimate twin whose 1024
// tiles each have their own data; a grid of 59 x 59 identities (iden) of one tile; and a chain
// of 10000 identities of a tile.
void make_heic_derived(const std::string& dir, uint32_t side) {
  using bw::test::grid_descriptor;
  using bw::test::HeicItem;
  constexpr uint32_t kTile = 512, kInner = 8 * kTile, kOuter = 4 * kInner;
  for (const bool legit : {false, true}) {
    std::vector<HeicItem> items;
    const uint32_t tiles = legit ? 16 * 64 : 1;
    for (uint32_t i = 0; i < tiles; ++i) items.push_back({"hvc1", {}, kTile, kTile, {}, i});
    std::vector<uint32_t> inner;
    for (uint32_t g = 0; g < 16; ++g) {
      std::vector<uint32_t> refs;
      for (uint32_t k = 0; k < 64; ++k) refs.push_back(legit ? g * 64 + k + 1 : 1);
      items.push_back({"grid", refs, kInner, kInner, grid_descriptor(8, 8, kInner, kInner)});
      inner.push_back(uint32_t(items.size()));
    }
    items.push_back({"grid", inner, kOuter, kOuter, grid_descriptor(4, 4, kOuter, kOuter)});
    if (auto f = bw::test::make_heic_items(int(kTile), items, uint32_t(items.size()))) {
      write(dir + (legit ? "/legit-heic-grid-of-grids-16384.heic"
                         : "/10-heic-grid-of-grids-one-tile.heic"),
            *f);
    }
  }
  {
    std::vector<HeicItem> items{{"hvc1", {}, kTile, kTile}};
    std::vector<uint32_t> refs;
    for (uint32_t i = 0; i < 59 * 59; ++i) {
      items.push_back({"iden", {1}, kTile, kTile});
      refs.push_back(uint32_t(items.size()));
    }
    items.push_back({"grid", refs, side, side, grid_descriptor(59, 59, side, side)});
    if (auto f = bw::test::make_heic_items(int(kTile), items, uint32_t(items.size()))) {
      write(dir + "/10-heic-grid-of-3481-idens-one-tile.heic", *f);
    }
  }
  {
    std::vector<HeicItem> items{{"hvc1", {}, kTile, kTile}};
    for (uint32_t i = 1; i <= 10000; ++i) items.push_back({"iden", {i}, kTile, kTile});
    if (auto f = bw::test::make_heic_items(int(kTile), items, uint32_t(items.size()))) {
      write(dir + "/10-heic-chain-of-10000-idens.heic", *f);
    }
  }
}

// HEIC pictures whose alpha plane libheif follows by recursion or decodes many times over: an
// alpha through a chain of 19990 identities, planes each the alpha of the one before 19990 deep,
// an alpha grid of 40 x 40 uses of one tile; a 30000 x 30000 overlay of two tiles; and 19000
// items, which libheif's reading looks up once for each.
void make_heic_planes(const std::string& dir, uint32_t side) {
  using bw::test::grid_descriptor;
  using bw::test::HeicItem;
  constexpr uint32_t kTile = 512;
  auto tile = [](uint32_t copy, uint32_t alpha_of = 0) {
    HeicItem t{"hvc1", {}, kTile, kTile, {}, copy};
    t.alpha_of = alpha_of;
    return t;
  };
  auto put = [&](const char* name, const std::vector<HeicItem>& items, uint32_t primary) {
    if (auto f = bw::test::make_heic_items(int(kTile), items, primary)) write(dir + name, *f);
  };
  {
    std::vector<HeicItem> items{tile(0), tile(1)};
    for (uint32_t i = 0; i < 19990; ++i) {
      items.push_back({"iden", {uint32_t(items.size())}, kTile, kTile});
      if (i + 1 == 19990) items.back().alpha_of = 1;
    }
    put("/11-heic-alpha-through-19990-idens.heic", items, 1);
  }
  {
    std::vector<HeicItem> items{tile(0)};
    for (uint32_t i = 1; i <= 19990; ++i) items.push_back(tile(0, i));
    put("/11-heic-alpha-of-alpha-19990-deep.heic", items, 1);
  }
  {
    std::vector<HeicItem> items{tile(0), tile(1)};
    items.push_back({"grid", std::vector<uint32_t>(1600, 2), 40 * kTile, 40 * kTile,
                     grid_descriptor(40, 40, 40 * kTile, 40 * kTile)});
    items.back().alpha_of = 1;
    put("/11-heic-alpha-grid-one-tile-1600-times.heic", items, 1);
  }
  put("/11-heic-overlay-30000-of-two-tiles.heic",
      {tile(0),
       tile(1),
       {"iovl",
        {1, 2},
        side,
        side,
        bw::test::overlay_descriptor(side, side, {{0, 0}, {int32_t(side - kTile), 0}})}},
      3);
  {
    std::vector<HeicItem> items{tile(0)};
    items.resize(19000, HeicItem{"Exif", {}, kTile, kTile});
    put("/11-heic-19000-items.heic", items, 1);
  }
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
  // The same grid turned a quarter: its rows become the picture's columns.
  std::vector<bw::test::HeicItem> tiles;
  std::vector<uint32_t> refs;
  for (uint32_t i = 0; i < items; ++i) {
    tiles.push_back({"hvc1", {}, 512, 512, {}, i});
    refs.push_back(i + 1);
  }
  tiles.push_back({"grid", refs, side, side, bw::test::grid_descriptor(59, 59, side, side)});
  tiles.back().properties.push_back(bw::test::irot_box(1));
  if (auto f = bw::test::make_heic_items(512, tiles, items + 1)) {
    write(dir + "/legit-30000x30000-turned.heic", *f);
  }
}

// HEIC files that say one thing twice or in two ways, items that the picture is not made of, and
// grids that libheif composes otherwise than they declare: the primary an overlay outside its
// canvas declared again as an unknown type; every earlier HEIC file here (07-11) with its primary
// declared again; a grid with a second association that turns it; unreached items of 32 extents
// over one 1 MiB blob (16 and 8191 of them, with cdsc references to the primary and without) or
// of 32 one-byte extents; a primary of a coding that libheif holds as a picture and the checks
// do not (vvc1), at 32 extents over one 16 MiB blob; a 24 MP grid whose pixi says 10 bits over
// 8-bit tiles; a grid of tiles coded larger than their ispe; and a legitimate 24 MP grid as a phone
// writes it (6000 x 4000 in 512-pixel tiles).
void make_heic_said_twice(const std::string& dir) {
  using bw::test::grid_descriptor;
  using bw::test::HeicItem;
  constexpr uint32_t kSmall = 64, kTile = 512;
  auto tile = [](uint32_t side, uint32_t copy, uint32_t alpha_of = 0) {
    HeicItem t{"hvc1", {}, side, side, {}, copy};
    t.alpha_of = alpha_of;
    return t;
  };
  if (auto f =
          bw::test::make_heic_items(int(kSmall),
                                    {tile(kSmall, 0),
                                     tile(kSmall, 1, 3),
                                     {"iovl",
                                      {1},
                                      kSmall,
                                      kSmall,
                                      bw::test::overlay_descriptor(kSmall, kSmall, {{-512, 0}})}},
                                    3)) {
    write(dir + "/12-heic-primary-overlay-then-unknown.heic",
          bw::test::with_declaration(*f, 3, "unkn"));
  }
  // The files made so far, each with one more declaration of its primary item.
  std::vector<std::filesystem::path> earlier;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.size() > 8 && name[0] >= '0' && name[0] <= '1' && name.substr(2, 6) == "-heic-" &&
        name < "12") {
      earlier.push_back(e.path());
    }
  }
  for (const auto& path : earlier) {
    std::ifstream in(path, std::ios::binary);
    const Buf f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto pitm = bw::test::grid_detail::box_at(f, "pitm");
    if (!pitm) continue;
    const uint32_t primary = uint32_t(f[*pitm + 12] << 8 | f[*pitm + 13]);
    write(dir + "/12-heic-" + path.stem().string().substr(8) + "-declared-twice.heic",
          bw::test::with_declaration(f, primary, "unkn"));
  }
  {
    constexpr uint32_t S = 120;
    const auto items = bw::test::tiled_grid({.rows = 2, .columns = 3, .side = S});
    if (auto f = bw::test::make_heic_items(int(S), items, 7)) {
      write(dir + "/12-heic-grid-second-association-irot.heic",
            bw::test::with_association(*f, 7, bw::test::irot_box(1)));
    }
  }
  constexpr uint32_t kBlob = 1 << 20;
  auto blob_items = [&](uint32_t count, uint32_t extent, bool described) {
    std::vector<HeicItem> items{tile(kSmall, 0)};
    HeicItem extra{"unkn", {}, kSmall, kSmall};
    extra.blob_extents.assign(32, {0, extent});
    extra.describes = described ? 1 : 0;
    items.resize(count + 1, extra);
    return bw::test::make_heic_items(int(kSmall), items, 1, false, kBlob);
  };
  const struct {
    const char* name;
    uint32_t count, extent;
    bool described;
  } unreached[] = {
      {"/12-heic-16-items-32-extents-cdsc.heic", 16, kBlob, true},
      {"/12-heic-8191-items-32-extents-cdsc.heic", 8191, kBlob, true},
      {"/12-heic-8191-items-32-extents.heic", 8191, kBlob, false},
      {"/12-heic-8191-items-32-one-byte-extents.heic", 8191, 1, false},
  };
  for (const auto& u : unreached) {
    if (auto f = blob_items(u.count, u.extent, u.described)) write(dir + u.name, *f);
  }
  // A primary of a coding that libheif holds as a picture and the checks do not (vvc1), located
  // at 32 extents over one 16 MiB blob: libheif reads them all when it opens the file.
  {
    constexpr uint32_t kBig = 16 << 20;
    HeicItem vvc{"vvc1", {}, kSmall, kSmall};
    vvc.blob_extents.assign(32, {0, kBig});
    if (auto f = bw::test::make_heic_items(int(kSmall), {vvc}, 1, false, kBig)) {
      write(dir + "/12-heic-primary-vvc1-32-extents-of-16mb.heic", *f);
    }
  }
  // A phone's 24 MP grid: 12 x 8 tiles of 512, the last column and row overhanging.
  constexpr uint32_t kW = 6000, kH = 4000, kColumns = 12, kRows = 8;
  auto phone_grid = [&](std::vector<Buf> grid_properties) {
    auto items = bw::test::tiled_grid(
        {.rows = kRows, .columns = kColumns, .side = kTile, .width = kW, .height = kH});
    items.back().properties = std::move(grid_properties);
    return bw::test::make_heic_items(int(kTile), items, uint32_t(items.size()));
  };
  if (auto f = phone_grid({})) write(dir + "/legit-heic-24mp-grid.heic", *f);
  if (auto f = phone_grid({bw::test::pixi_box({10, 10, 10})})) {
    write(dir + "/12-heic-24mp-grid-pixi-10-bits.heic", *f);
  }
  // Tiles coded at 1024 under an ispe of 512: libheif pastes each over its neighbours.
  {
    const auto items = bw::test::tiled_grid({.rows = 4, .columns = 4, .side = kTile});
    if (auto f = bw::test::make_heic_items(int(2 * kTile), items, 17)) {
      write(dir + "/12-heic-grid-tiles-coded-larger.heic", *f);
    }
  }
}

// ---- HEIC lists far past their bound

// HEIC pictures whose meta box holds lists far longer than any picture's: 2 and 8 million ids in
// dimg references, the first from an item the picture is not made of and each other from an item
// of its own that the file does not declare, and 8 million in the auxl references of that first
// item (they open); a million item declarations, 4 million properties and 6 million property
// associations (they are refused).
void make_heic_long_lists(const std::string& dir) {
  namespace gd = bw::test::grid_detail;
  const auto base = bw::test::make_heic_items(64, {bw::test::tile(0), bw::test::tile(1)}, 1);
  if (!base) return;
  auto append = [](Buf& to, const Buf& b) { to.insert(to.end(), b.begin(), b.end()); };
  auto references = [&](std::string_view type, uint32_t ids) {
    Buf f = *base;
    const size_t iref = gd::box_at(f, "iref").value();
    f[iref + 8] = 1;  // 32-bit ids: it holds no reference yet
    Buf added;
    for (uint32_t done = 0; done < ids;) {
      const uint32_t n = std::min<uint32_t>(65535, ids - done);
      Buf ref;
      gd::put(ref, done == 0 || type == "auxl" ? 2 : 3000000 + done, 4);
      gd::put(ref, n, 2);
      for (uint32_t i = 0; i < n; ++i) gd::put(ref, 1000000 + done + i, 4);
      append(added, gd::box(type, ref));
      done += n;
    }
    gd::insert_in(f, iref + gd::be32(f, iref), added, {"iref", "meta"});
    return f;
  };
  write(dir + "/13-heic-2m-dimg-ids.heic", references("dimg", 2u << 20));
  write(dir + "/13-heic-8m-dimg-ids.heic", references("dimg", 8u << 20));
  write(dir + "/13-heic-8m-auxl-ids.heic", references("auxl", 8u << 20));
  {
    Buf f = *base, added;
    for (uint32_t i = 0; i < 1000000; ++i) {
      Buf infe;
      gd::put(infe, 1000000 + i, 4);
      gd::put(infe, 0, 2);
      append(infe, {'u', 'n', 'k', 'n', 0});
      append(added, gd::box("infe", infe, 3));
    }
    const size_t iinf = gd::box_at(f, "iinf").value();
    gd::insert_in(f, iinf + gd::be32(f, iinf), added, {"iinf", "meta"});
    write(dir + "/13-heic-1m-infe.heic", f);
  }
  {
    Buf f = *base, added;
    for (uint32_t i = 0; i < (4u << 20); ++i) append(added, {0, 0, 0, 8, 'f', 'r', 'e', 'e'});
    const size_t ipco = gd::box_at(f, "ipco").value();
    gd::insert_in(f, ipco + gd::be32(f, ipco), added, {"ipco", "iprp", "meta"});
    write(dir + "/13-heic-4m-properties.heic", f);
  }
  {
    // Entries of one essential property each (16-bit item ids and indices), for items 3 and on.
    constexpr uint32_t kEntries = 6000000;
    Buf f = *base, added;
    for (uint32_t i = 0; i < kEntries; ++i) {
      gd::put(added, 3 + i % 65000, 2);
      append(added, {1, 0x80, 1});
    }
    const size_t ipma = gd::box_at(f, "ipma").value();
    gd::set32(f, ipma + 12, gd::be32(f, ipma + 12) + kEntries);
    gd::insert_in(f, ipma + gd::be32(f, ipma), added, {"ipma", "iprp", "meta"});
    write(dir + "/13-heic-6m-associations.heic", f);
  }
}

// ---- Tall strips, fax damage, multiplying metadata, interlaced PNG and profile bombs

// Deflates rows made one at a time, never holding the picture.
Buf deflate_rows(uint32_t rows, size_t row_bytes, const std::function<void(uint32_t, Buf&)>& row) {
  z_stream z{};
  deflateInit(&z, 6);
  Buf out, in(row_bytes), chunk(1 << 16);
  for (uint32_t y = 0; y <= rows; ++y) {
    if (y < rows) row(y, in);
    z.next_in = in.data();
    z.avail_in = y < rows ? uInt(row_bytes) : 0;
    int rc;
    do {
      z.next_out = chunk.data();
      z.avail_out = uInt(chunk.size());
      rc = deflate(&z, y < rows ? Z_NO_FLUSH : Z_FINISH);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0 || (y == rows && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return out;
}

// A CMYK picture of soft bands, in strips of `rows_per_strip` deflated rows all pointing at the
// same bytes (one strip when it covers the picture).
Buf cmyk_deflate_tiff(uint32_t side, uint32_t rows_per_strip) {
  const Buf strip = deflate_rows(rows_per_strip, size_t(side) * 4, [&](uint32_t y, Buf& row) {
    for (uint32_t x = 0; x < side; ++x) {
      const uint8_t v = uint8_t(x / 256 * 8 + y / 256 * 4);
      row[4 * x] = v;
      row[4 * x + 1] = uint8_t(255 - v);
      row[4 * x + 2] = uint8_t(x / 512);
      row[4 * x + 3] = 20;
    }
  });
  const uint32_t strips = (side + rows_per_strip - 1) / rows_per_strip;
  return tiff(
      [&](uint32_t at) {
        Buf bps;
        for (int i = 0; i < 4; ++i) put(bps, 8, 2, false);
        return std::vector<Entry>{u32e(256, side),
                                  u32e(257, side),
                                  {258, 3, 4, bps},
                                  u16e(259, 8),
                                  u16e(262, 5),
                                  u32s(273, std::vector<uint32_t>(strips, at)),
                                  u16e(277, 4),
                                  u32e(278, rows_per_strip),
                                  u32s(279, std::vector<uint32_t>(strips, uint32_t(strip.size()))),
                                  u16e(284, 1)};
      },
      strip);
}

// A bilevel picture (rings) written by libtiff with CCITT G4 in strips of `rows_per_strip`.
void write_fax_tiff(const std::string& path, uint32_t side, uint32_t rows_per_strip) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) return;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, side);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip);
  Buf row((side + 7) / 8);
  for (uint32_t y = 0; y < side; ++y) {
    std::fill(row.begin(), row.end(), 0);
    const int64_t dy = int64_t(y) - side / 2;
    for (uint32_t x = 0; x < side; ++x) {
      const int64_t dx = int64_t(x) - side / 2;
      if ((dx * dx + dy * dy) / 4000000 % 2 == 0 && x % 1000 < 900) row[x / 8] |= 0x80 >> (x % 8);
    }
    TIFFWriteScanline(t, row.data(), y, 0);
  }
  TIFFClose(t);
}

// A little-endian TIFF of a 16 x 16 grey picture with `entries` entries from `tag` on, in IFD0 (all
// the same tag) or in an EXIF sub-IFD (consecutive tags), whose values of `shared` bytes all sit
// at one place.
Buf tiff_with_shared_values(uint16_t tag, bool in_exif, uint32_t entries, uint32_t shared) {
  const uint32_t ifd0_n = 8 + (in_exif ? 1 : entries);
  const size_t exif_at = 8 + 2 + 12 * size_t(ifd0_n) + 4;
  const size_t pixels_at = exif_at + (in_exif ? 2 + 12 * size_t(entries) + 4 : 0);
  const size_t value_at = pixels_at + 256;
  Buf f = {'I', 'I', 42, 0};
  put(f, 8, 4, false);
  auto entry = [&](uint16_t t, uint16_t type, uint32_t count, uint32_t v) {
    put(f, t, 2, false);
    put(f, type, 2, false);
    put(f, count, 4, false);
    put(f, v, 4, false);
  };
  put(f, ifd0_n, 2, false);
  entry(256, 3, 1, 16);
  entry(257, 3, 1, 16);
  entry(258, 3, 1, 8);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 1);
  if (!in_exif) {
    for (uint32_t i = 0; i < entries; ++i) entry(tag, 2, shared, uint32_t(value_at));
  }
  entry(273, 4, 1, uint32_t(pixels_at));
  entry(277, 3, 1, 1);
  entry(279, 4, 1, 256);
  if (in_exif) entry(34665, 4, 1, uint32_t(exif_at));
  put(f, 0, 4, false);
  if (in_exif) {
    put(f, entries, 2, false);
    for (uint32_t i = 0; i < entries; ++i) entry(uint16_t(tag + i), 7, shared, uint32_t(value_at));
    put(f, 0, 4, false);
  }
  f.resize(value_at, 0x80);
  f.resize(value_at + shared, 'v');
  f.back() = 0;
  return f;
}

// A 30000 x 30000 RGBA picture, Adam7-interlaced, written by libpng a row at a time.
Buf interlaced_png(uint32_t side) {
  Buf out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) return {};
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t len) {
        auto* o = static_cast<Buf*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + len);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, 0, PNG_FILTER_NONE);
  png_set_compression_level(png, 6);
  png_write_info(png, info);
  const int passes = png_set_interlace_handling(png);
  Buf row(size_t(side) * 4);
  for (int p = 0; p < passes; ++p) {
    for (uint32_t y = 0; y < side; ++y) {
      for (uint32_t x = 0; x < side; ++x) {
        row[4 * x] = uint8_t(x / 256);
        row[4 * x + 1] = uint8_t(y / 256);
        row[4 * x + 2] = 90;
        row[4 * x + 3] = uint8_t(255 - x / 1024 * 4);
      }
      png_write_row(png, row.data());
    }
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

void make_strip_and_metadata_files(const std::string& dir) {
  constexpr uint32_t kSide = 30000;
  // 9. Legitimate TIFFs on libtiff's RGBA path in tall strips: CMYK in one deflate strip, and in
  // eight strips that share their bytes; bilevel G4 in one strip and in 16-row strips.
  write(dir + "/09-cmyk-one-deflate-strip.tif", cmyk_deflate_tiff(kSide, kSide));
  write(dir + "/09-cmyk-strips-sharing-bytes.tif", cmyk_deflate_tiff(kSide, kSide / 8));
  write_fax_tiff(dir + "/09-bilevel-g4-one-strip.tif", kSide, kSide);
  write_fax_tiff(dir + "/09-bilevel-g4-16-row-strips.tif", kSide, 16);
  // Damaged: separate planes in one deflate strip each, holding 16 bytes of garbage.
  {
    const Buf garbage = {0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    write(dir + "/09-planar-tall-strips-no-data.tif",
          tiff(
              [&](uint32_t at) {
                Buf bps;
                for (int i = 0; i < 3; ++i) put(bps, 8, 2, false);
                return std::vector<Entry>{
                    u32e(256, kSide), u32e(257, kSide), {258, 3, 3, bps},
                    u16e(259, 8),     u16e(262, 2),     u32s(273, {at, at, at}),
                    u16e(277, 3),     u32e(278, kSide), u32s(279, {16, 16, 16}),
                    u16e(284, 2)};
              },
              garbage));
  }
  // 10. 186 bytes of garbage as the one G4 strip of a 30000 x 30000 picture.
  {
    Buf garbage(186);
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 2654435761u >> 13);
    write(dir + "/10-fax-garbage.tif",
          tiff(
              [&](uint32_t at) {
                return std::vector<Entry>{u32e(256, kSide), u32e(257, kSide), u16e(258, 1),
                                          u16e(259, 4),     u16e(262, 0),     u32e(273, at),
                                          u16e(277, 1),     u32e(278, kSide), u32e(279, 186)};
              },
              garbage));
  }
  // 11. A 16 x 16 picture with 4000 descriptions all pointing at one 256 KiB value, and one with
  // 256 EXIF entries of 1 MiB each, all the same bytes.
  write(dir + "/11-exif-4000-descriptions.tif",
        tiff_with_shared_values(270, false, 4000, 256 << 10));
  write(dir + "/11-exif-256-entries-of-1mib.tif",
        tiff_with_shared_values(40000, true, 256, 1 << 20));
  // 12. An interlaced 30000 x 30000 RGBA PNG, whole and cut at 55 %.
  {
    const Buf f = interlaced_png(kSide);
    write(dir + "/12-interlaced-rgba.png", f);
    write(dir + "/12-interlaced-rgba-cut-at-55.png",
          Buf(f.begin(), f.begin() + long(f.size() * 55 / 100)));
  }
  // 13. An iCCP chunk whose profile of zeros declares 63 MiB.
  write(dir + "/13-iccp-bomb.png", png(1, 1, {iccp_bomb()}, {0, 1, 2, 3}));
}

// ---- Interlaced PNGs cut after their first pass, turned ones, and profiles behind a bad CRC or
// behind a first one

// `f` with `chunk` put right after its IHDR chunk.
Buf after_ihdr(const Buf& f, const Buf& chunk) {
  Buf out(f.begin(), f.begin() + 33);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), f.begin() + 33, f.end());
  return out;
}

void make_interlaced_and_profile_files(const std::string& dir) {
  constexpr uint32_t kSide = 30000, kPass = kSide / 8;
  Buf exif = exif_orientation(6);
  exif.erase(exif.begin(), exif.begin() + 6);
  const Buf rotated = png_chunk("eXIf", exif);
  // 14. RGB, interlaced: the data ends after the first pass (upright and turned); and the
  // legitimate RGBA picture of 12, turned.
  {
    Buf first;
    for (uint32_t y = 0; y < kPass; ++y) {
      first.push_back(0);
      first.insert(first.end(), size_t(kPass) * 3, uint8_t(y / 64));
    }
    Buf ihdr;
    put(ihdr, kSide, 4);
    put(ihdr, kSide, 4);
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 1});
    Buf f = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const Buf& c : {png_chunk("IHDR", ihdr), png_chunk("IDAT", deflate_unended(first)),
                         png_chunk("IEND", {})}) {
      f.insert(f.end(), c.begin(), c.end());
    }
    write(dir + "/14-interlaced-cut-after-first-pass.png", f);
    write(dir + "/14-interlaced-cut-after-first-pass-orientation6.png", after_ihdr(f, rotated));
    write(dir + "/14-interlaced-rgba-orientation6.png", after_ihdr(interlaced_png(kSide), rotated));
  }
  // 15. The iCCP chunk of 13 (a profile declaring 63 MiB) with a bad CRC.
  {
    Buf chunk = iccp_bomb();
    chunk.back() ^= 1;
    write(dir + "/15-iccp-bomb-bad-crc.png", png(1, 1, {chunk}, {0, 1, 2, 3}));
  }
  // A small valid profile, then 10 or 100 more declaring 60 MB each: libpng reads them all.
  {
    Buf small = {'I', 'C', 'C', 0, 0}, big = small;
    const Buf small_packed = deflate(icc_profile(4096)),
              big_packed = deflate(icc_profile(60u << 20));
    small.insert(small.end(), small_packed.begin(), small_packed.end());
    big.insert(big.end(), big_packed.begin(), big_packed.end());
    for (size_t n : {10, 100}) {
      std::vector<Buf> chunks(n + 1, png_chunk("iCCP", big));
      chunks[0] = png_chunk("iCCP", small);
      write(dir + "/15-iccp-small-then-" + std::to_string(n) + "-of-60mb.png",
            png(1, 1, chunks, {0, 1, 2, 3}));
    }
  }
}

// ---- TIFF layouts held twice, decoded many times or refused

// An old-style JPEG TIFF (compression 6) holding a whole JPEG stream as its one strip, pointed at
// by JPEGInterchangeFormat as well; grey, or YCbCr 2 x 2 from RGB.
Buf ojpeg_tiff(const Buf& jpeg, uint32_t width, uint32_t height, bool grey) {
  return tiff(
      [&](uint32_t at) {
        Buf bps;
        for (int i = 0; i < (grey ? 1 : 3); ++i) put(bps, 8, 2, false);
        Buf sub;
        put(sub, 2, 2, false);
        put(sub, 2, 2, false);
        std::vector<Entry> e{u32e(256, width), u32e(257, height)};
        e.push_back(grey ? u16e(258, 8) : Entry{258, 3, 3, bps});
        e.push_back(u16e(259, 6));
        e.push_back(u16e(262, grey ? 1 : 6));
        e.push_back(u32e(273, at));
        e.push_back(u16e(277, grey ? 1 : 3));
        e.push_back(u32e(278, height));
        e.push_back(u32e(279, uint32_t(jpeg.size())));
        e.push_back(u16e(284, 1));
        e.push_back(u32e(513, at));
        e.push_back(u32e(514, uint32_t(jpeg.size())));
        if (!grey) e.push_back({530, 3, 2, sub});
        return e;
      },
      jpeg);
}

// One strip of `rows` deflated rows of `row_bytes` each.
Buf one_strip_tiff(uint32_t width, uint32_t height, uint16_t spp, uint16_t photometric,
                   uint32_t rows, size_t row_bytes, const std::function<void(uint32_t, Buf&)>& row,
                   bool subsampled = false) {
  const Buf strip = deflate_rows(rows, row_bytes, row);
  return tiff(
      [&](uint32_t at) {
        Buf bps;
        for (int i = 0; i < spp; ++i) put(bps, 8, 2, false);
        Buf sub;
        put(sub, 2, 2, false);
        put(sub, 2, 2, false);
        std::vector<Entry> e{u32e(256, width), u32e(257, height)};
        e.push_back(spp == 1 ? u16e(258, 8) : Entry{258, 3, spp, bps});
        e.push_back(u16e(259, 8));
        e.push_back(u16e(262, photometric));
        e.push_back(u32e(273, at));
        e.push_back(u16e(277, spp));
        e.push_back(u32e(278, height));
        e.push_back(u32e(279, uint32_t(strip.size())));
        e.push_back(u16e(284, 1));
        if (subsampled) e.push_back({530, 3, 2, sub});
        return e;
      },
      strip);
}

void make_tiff_layout_files(const std::string& dir) {
  constexpr uint32_t kSide = 30000;
  // 14. Grey in one deflate strip, of fine noise that deflates to a strip of about 200 MB.
  write(dir + "/14-tiff-grey-deflate-one-strip.tif",
        one_strip_tiff(kSide, kSide, 1, 1, kSide, kSide, [](uint32_t y, Buf& row) {
          for (uint32_t x = 0; x < row.size(); ++x) {
            uint32_t v = (x + y * kSide) * 2654435761u;
            v ^= v >> 15;
            v *= 0x2C1B3C6Du;
            row[x] = uint8_t((v >> 31) * 64 + (x / 97 + y / 89) % 64);
          }
        }));
  // 15. YCbCr 2 x 2 (deflate, not JPEG) in one strip: rows of sampling blocks of four Y, Cb, Cr.
  write(dir + "/15-tiff-ycbcr22-one-strip.tif",
        one_strip_tiff(
            kSide, kSide, 3, 6, kSide / 2, size_t(kSide / 2) * 6,
            [](uint32_t by, Buf& row) {
              for (uint32_t bx = 0; bx < row.size() / 6; ++bx) {
                for (int i = 0; i < 4; ++i) row[6 * bx + i] = uint8_t(bx / 64 + by / 64 + i);
                row[6 * bx + 4] = uint8_t(128 + bx / 256);
                row[6 * bx + 5] = uint8_t(128 - by / 256);
              }
            },
            true));
  // 16. Old-style JPEG, one strip: RGB 30000 x 30000; the same cut after its first 16 rows; grey
  // 512 x 512.
  {
    const Buf jpeg =
        make_jpeg({.width = kSide, .height = kSide, .sample = [](uint32_t x, uint32_t y) {
                     return uint8_t((x / 64 + y / 64) * 9);
                   }});
    write(dir + "/16-tiff-ojpeg-rgb-one-strip.tif", ojpeg_tiff(jpeg, kSide, kSide, false));
    // What libjpeg needs for 16 rows (the first row of MCUs), then the end marker.
    const Buf first =
        make_jpeg({.width = kSide, .height = 16, .sample = [](uint32_t x, uint32_t y) {
                     return uint8_t((x / 64 + y / 64) * 9);
                   }});
    Buf cut(first.begin(), first.end() - 2);
    set_sides(cut, 0xC0, kSide, kSide);
    cut.insert(cut.end(), {0xFF, 0xD9});
    write(dir + "/16-tiff-ojpeg-rgb-16-rows.tif", ojpeg_tiff(cut, kSide, kSide, false));
    const Buf grey = make_jpeg(
        {.width = 512, .height = 512, .components = 1, .sample = [](uint32_t x, uint32_t y) {
           return uint8_t(x ^ y);
         }});
    write(dir + "/16-tiff-ojpeg-grey.tif", ojpeg_tiff(grey, 512, 512, true));
  }
  // 17. RGB 22000 x 22000 in deflated tiles of 4096 x 4096.
  {
    constexpr uint32_t kWide = 22000, kTile = 4096, kAcross = (kWide + kTile - 1) / kTile;
    const Buf tile = deflate_rows(kTile, size_t(kTile) * 3, [](uint32_t y, Buf& row) {
      for (uint32_t x = 0; x < row.size(); ++x) row[x] = uint8_t(x / 3 / 64 + y / 64 + x % 3 * 60);
    });
    // Each tile its own copy of the bytes.
    Buf tiles;
    for (uint32_t i = 0; i < kAcross * kAcross; ++i)
      tiles.insert(tiles.end(), tile.begin(), tile.end());
    write(dir + "/17-tiff-tiles-4096-22000-wide.tif",
          tiff(
              [&](uint32_t at) {
                Buf bps;
                for (int i = 0; i < 3; ++i) put(bps, 8, 2, false);
                const uint32_t n = kAcross * kAcross;
                std::vector<uint32_t> offsets(n);
                for (uint32_t i = 0; i < n; ++i) offsets[i] = at + i * uint32_t(tile.size());
                return std::vector<Entry>{
                    u32e(256, kWide),
                    u32e(257, kWide),
                    {258, 3, 3, bps},
                    u16e(259, 8),
                    u16e(262, 2),
                    u16e(277, 3),
                    u16e(284, 1),
                    u32e(322, kTile),
                    u32e(323, kTile),
                    u32s(324, offsets),
                    u32s(325, std::vector<uint32_t>(n, uint32_t(tile.size())))};
              },
              tiles));
  }
}

// RGB (8-bit) or CMYK (16-bit, host order) of soft bands in deflated strips of `rows_per_strip`,
// each strip its own bytes; with `premultiplied`, RGBA whose colour is white times alpha.
Buf striped_tiff(uint32_t side, uint32_t rows_per_strip, uint16_t photometric, bool premultiplied) {
  const bool cmyk = photometric == 5;
  const uint16_t spp = cmyk || premultiplied ? 4 : 3, bps = cmyk ? 16 : 8;
  const size_t row_bytes = size_t(side) * spp * bps / 8;
  const uint32_t strips = (side + rows_per_strip - 1) / rows_per_strip;
  Buf data;
  std::vector<uint32_t> sizes;
  for (uint32_t s = 0; s < strips; ++s) {
    const uint32_t y0 = s * rows_per_strip, rows = std::min(rows_per_strip, side - y0);
    const Buf strip = deflate_rows(rows, row_bytes, [&](uint32_t r, Buf& row) {
      const uint32_t y = y0 + r;
      for (uint32_t x = 0; x < side; ++x) {
        const uint8_t v = uint8_t(x / 256 * 8 + y / 256 * 4);
        if (cmyk) {
          const uint16_t inks[4] = {uint16_t(v * 257), uint16_t((255 - v) * 257),
                                    uint16_t(x / 512 * 257), uint16_t(20 * 257)};
          std::memcpy(&row[8 * size_t(x)], inks, 8);
        } else if (premultiplied) {
          const uint8_t a = uint8_t(x / 128 + y / 128);
          for (int c = 0; c < 4; ++c) row[4 * size_t(x) + c] = a;
        } else {
          row[3 * size_t(x)] = v;
          row[3 * size_t(x) + 1] = uint8_t(255 - v);
          row[3 * size_t(x) + 2] = uint8_t(x / 512);
        }
      }
    });
    sizes.push_back(uint32_t(strip.size()));
    data.insert(data.end(), strip.begin(), strip.end());
  }
  return tiff(
      [&](uint32_t at) {
        Buf bits;
        for (int i = 0; i < spp; ++i) put(bits, bps, 2, false);
        std::vector<uint32_t> where;
        for (uint32_t n : sizes) {
          where.push_back(at);
          at += n;
        }
        std::vector<Entry> e{u32e(256, side),
                             u32e(257, side),
                             {258, 3, spp, bits},
                             u16e(259, 8),
                             u16e(262, photometric)};
        e.push_back(u32s(273, where));
        e.push_back(u16e(277, spp));
        e.push_back(u32e(278, rows_per_strip));
        e.push_back(u32s(279, sizes));
        e.push_back(u16e(284, 1));
        if (premultiplied) e.push_back(u16e(338, 1));
        return e;
      },
      data);
}

void make_strip_and_segment_files(const std::string& dir) {
  // 18. RGB 30000 x 30000 in deflated strips of 16 rows; 16-bit CMYK in strips of 32 rows; RGBA
  // with premultiplied alpha.
  write(dir + "/18-tiff-rgb-deflate-16-row-strips.tif", striped_tiff(30000, 16, 2, false));
  write(dir + "/18-tiff-cmyk16-deflate-32-row-strips.tif", striped_tiff(10000, 32, 5, false));
  write(dir + "/18-tiff-rgba-premultiplied.tif", striped_tiff(10000, 16, 2, true));
  // 19. 200000 empty APP1 and APP2 segments before a small picture (measured against djpeg).
  std::vector<std::pair<int, Buf>> markers;
  for (int i = 0; i < 200000; ++i) markers.push_back({i % 2 ? 0xE2 : 0xE1, {}});
  write(dir + "/19-jpeg-200000-empty-app-segments-markers.jpg",
        make_jpeg({.width = 64, .height = 64, .markers = markers}));
}

// ---- Deflate streams that go on past their strip

// A zlib stream of `rows` then about `bytes` of compressed zeros (a GiB for each MB), with its
// right check value: one compressed MiB of zeros repeated, since after a full flush the same input
// compresses to the same bytes.
Buf zlib_running_on(const Buf& rows, size_t bytes) {
  z_stream z{};
  deflateInit(&z, 9);
  auto run = [&](const Buf& in, int flush) {
    Buf out, chunk(1 << 16);
    z.next_in = const_cast<uint8_t*>(in.data());
    z.avail_in = uInt(in.size());
    do {
      z.next_out = chunk.data();
      z.avail_out = uInt(chunk.size());
      deflate(&z, flush);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0);
    return out;
  };
  const Buf zeros(size_t(1) << 20, 0);
  Buf stream = run(rows, Z_FULL_FLUSH);
  const Buf first = run(zeros, Z_FULL_FLUSH), block = run(zeros, Z_FULL_FLUSH);
  if (run(zeros, Z_FULL_FLUSH) != block) std::fprintf(stderr, "zlib_running_on: blocks differ\n");
  const size_t repeats = std::max<size_t>(1, bytes / block.size());
  stream.insert(stream.end(), first.begin(), first.end());
  uLong check = adler32(1, rows.data(), uInt(rows.size()));
  const uLong zero_check = adler32(1, zeros.data(), uInt(zeros.size()));
  check = adler32_combine(check, zero_check, z_off_t(zeros.size()));
  for (size_t i = 1; i < repeats; ++i) {
    stream.insert(stream.end(), block.begin(), block.end());
    check = adler32_combine(check, zero_check, z_off_t(zeros.size()));
  }
  const Buf end = run({}, Z_FINISH);
  deflateEnd(&z);
  stream.insert(stream.end(), end.begin(), end.end() - 4);
  put(stream, check, 4);
  return stream;
}

// A 64 x 64 picture (RGB, or CMYK read through libtiff's conversion) in `units` deflate strips, or
// one tile, each stream made by `stream_of` from its rows; with `planar`, each sample in a plane of
// its own, read through libtiff's conversion.
Buf tiff_of_streams(uint32_t units, uint16_t spp, uint16_t predictor, bool tiled,
                    const std::function<Buf(const Buf&)>& stream_of, bool planar = false) {
  constexpr uint32_t kSide = 64;
  const uint32_t rows = kSide / units, stored = planar ? units * spp : units;
  Buf data;
  std::vector<uint32_t> counts;
  for (uint32_t u = 0; u < stored; ++u) {
    Buf px(size_t(kSide) * rows * (planar ? 1 : spp));
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + u * 13 + i / 191);
    const Buf stream = stream_of(px);
    counts.push_back(uint32_t(stream.size()));
    data.insert(data.end(), stream.begin(), stream.end());
  }
  return tiff(
      [&](uint32_t at) {
        Buf bps;
        for (uint16_t i = 0; i < spp; ++i) put(bps, 8, 2, false);
        std::vector<uint32_t> offsets;
        for (uint32_t c : counts) offsets.push_back(std::exchange(at, at + c));
        std::vector<Entry> e = {u32e(256, kSide),
                                u32e(257, kSide),
                                {258, 3, spp, bps},
                                u16e(259, 8),
                                u16e(262, spp == 4 ? 5 : 2)};
        if (!tiled) e.push_back(u32s(273, offsets));
        e.push_back(u16e(277, spp));
        if (!tiled) e.insert(e.end(), {u32e(278, rows), u32s(279, counts)});
        e.push_back(u16e(284, planar ? 2 : 1));
        if (predictor != 1) e.push_back(u16e(317, predictor));
        if (tiled) {
          e.insert(e.end(),
                   {u32e(322, kSide), u32e(323, kSide), u32s(324, offsets), u32s(325, counts)});
        }
        return e;
      },
      data);
}

// The same, each stream going on past its rows for about `bytes` / (the streams) of file.
Buf tiff_running_on(size_t bytes, uint32_t units, uint16_t spp, uint16_t predictor, bool tiled,
                    bool planar = false) {
  const uint32_t stored = planar ? units * spp : units;
  return tiff_of_streams(
      units, spp, predictor, tiled,
      [&](const Buf& px) { return zlib_running_on(px, bytes / stored); }, planar);
}

// A zlib stream of `rows` then `extra` bytes more of the same, its check value spoilt: damage that
// lengthens the stream.
Buf zlib_lengthened(const Buf& rows, size_t extra) {
  Buf all = rows;
  while (all.size() < rows.size() + extra) {
    all.insert(all.end(), rows.begin(),
               rows.begin() + long(std::min(rows.size(), rows.size() + extra - all.size())));
  }
  uLongf n = compressBound(uLong(all.size()));
  Buf out(n);
  compress2(out.data(), &n, all.data(), uLong(all.size()), 6);
  out.resize(n);
  out.back() ^= 0x5A;
  return out;
}

// RGB `side` x `side` of soft bands in deflate strips of `rows_per_strip`, each stream going on
// for as many rows again past its strip, as far as the check value is still read; the last
// strip's check value spoilt when `damaged`.
Buf tiff_lengthened_strips(uint32_t side, uint32_t rows_per_strip, bool damaged) {
  const size_t row_bytes = size_t(side) * 3;
  const uint32_t strips = (side + rows_per_strip - 1) / rows_per_strip;
  Buf data;
  std::vector<uint32_t> sizes;
  for (uint32_t s = 0; s < strips; ++s) {
    const uint32_t y0 = s * rows_per_strip;
    Buf strip = deflate_rows(2 * rows_per_strip, row_bytes, [&](uint32_t r, Buf& row) {
      const uint32_t y = y0 + r;
      for (uint32_t x = 0; x < side; ++x) {
        const uint8_t v = uint8_t(x / 256 * 8 + y / 256 * 4);
        row[3 * size_t(x)] = v;
        row[3 * size_t(x) + 1] = uint8_t(255 - v);
        row[3 * size_t(x) + 2] = uint8_t(x / 512);
      }
    });
    if (damaged && s + 1 == strips) strip.back() ^= 0x5A;
    sizes.push_back(uint32_t(strip.size()));
    data.insert(data.end(), strip.begin(), strip.end());
  }
  return tiff(
      [&](uint32_t at) {
        Buf bits;
        for (int i = 0; i < 3; ++i) put(bits, 8, 2, false);
        std::vector<uint32_t> where;
        for (uint32_t n : sizes) where.push_back(std::exchange(at, at + n));
        return std::vector<Entry>{
            u32e(256, side),  u32e(257, side),  {258, 3, 3, bits}, u16e(259, 8),
            u16e(262, 2),     u32s(273, where), u16e(277, 3),      u32e(278, rows_per_strip),
            u32s(279, sizes), u16e(284, 1)};
      },
      data);
}

void make_deflate_running_on_files(const std::string& dir) {
  // 20. Strips and tiles whose valid streams go on for GiBs of zeros past the picture's rows.
  constexpr size_t kMb = 1000000;
  const std::string at = dir + "/20-tiff-deflate-runs-on-";
  write(at + "1mb.tif", tiff_running_on(kMb, 1, 3, 1, false));
  write(at + "4mb.tif", tiff_running_on(4 * kMb, 1, 3, 1, false));
  write(at + "17mb.tif", tiff_running_on(17 * kMb, 1, 3, 1, false));
  write(at + "16-strips-17mb.tif", tiff_running_on(17 * kMb, 16, 3, 1, false));
  write(at + "differences-4mb.tif", tiff_running_on(4 * kMb, 1, 3, 2, false));
  write(at + "cmyk-4mb.tif", tiff_running_on(4 * kMb, 1, 4, 1, false));
  write(at + "cmyk-tile-4mb.tif", tiff_running_on(4 * kMb, 1, 4, 1, true));
  write(at + "planar-tiles-4mb.tif", tiff_running_on(4 * kMb, 1, 3, 1, true, true));
  // 21. Damaged streams that go on past their strip or tile: 565 bytes and as far again as the
  // strip or tile (the most that is read for the check value), refused; a byte further, opened
  // unchecked. Legitimate 4000 x 4000 pictures whose streams go on as far again as their strips
  // (a strip read a scanline at a time, and 64-row strips decoded whole), costing the most that
  // checking costs, and one of them damaged in its last strip.
  const std::string damaged = dir + "/21-tiff-deflate-runs-on-damaged-";
  constexpr size_t kUnit = 64 * 64 * 3, kCmykUnit = 64 * 64 * 4;
  struct {
    const char* name;
    uint16_t spp, predictor;
    bool tiled;
    size_t unit;
  } const kinds[] = {{"", 3, 1, false, kUnit},
                     {"differences-", 3, 2, false, kUnit},
                     {"tile-", 3, 1, true, kUnit},
                     {"cmyk-", 4, 1, false, kCmykUnit},
                     {"cmyk-tile-", 4, 1, true, kCmykUnit}};
  for (const auto& k : kinds) {
    for (const auto& [extra, how] :
         {std::pair{size_t(565), "565-bytes-refused"}, std::pair{k.unit, "by-its-size-refused"},
          std::pair{k.unit + 1, "past-its-size"}}) {
      write(damaged + k.name + how + ".tif",
            tiff_of_streams(1, k.spp, k.predictor, k.tiled,
                            [&](const Buf& px) { return zlib_lengthened(px, extra); }));
    }
  }
  const std::string big = dir + "/21-tiff-deflate-runs-on-by-its-size-4000-";
  write(big + "one-strip.tif", tiff_lengthened_strips(4000, 4000, false));
  write(big + "64-row-strips.tif", tiff_lengthened_strips(4000, 64, false));
  write(damaged + "4000-one-strip-refused.tif", tiff_lengthened_strips(4000, 4000, true));
  write(damaged + "4000-64-row-strips-refused.tif", tiff_lengthened_strips(4000, 64, true));
}

// 21. A layout read through libtiff's conversion from tiles read here: signed 16-bit grey in
// deflate tiles of 256 whose last column overhangs the picture. 22. A file of 166 bytes claiming
// 61816 samples a pixel over 1282 x 2050, in strips of 2 rows.
void make_tiled_conversion_files(const std::string& dir) {
  constexpr uint32_t kSide = 6000;
  Buf grey(size_t(kSide) * kSide * 2);
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      const size_t i = size_t(y) * kSide + x;
      const int16_t v = int16_t((x * 7 + y * 3) % 4000 * 8 - 16000);
      std::memcpy(grey.data() + 2 * i, &v, 2);
    }
  }
  const bw::test::TiffSpec tiles{.width = kSide,
                                 .height = kSide,
                                 .spp = 1,
                                 .bps = 16,
                                 .photometric = 1,
                                 .sample_format = 2,
                                 .data = grey,
                                 .tiled = true,
                                 .tile_side = 256,
                                 .compression = 8};
  write(dir + "/21-tiff-int16-grey-deflate-tiles.tif", bw::test::make_tiff(tiles));
  write(dir + "/22-tiff-61816-samples-in-166-bytes.tif", bw::test::many_samples_tiff());
}

// 22. Layouts whose strips or tiles decode to far more than their picture: 65535 samples a pixel
// over 30000 x 1 in one zstd strip (8 and 16 bits) or LZMA strip (as libtiff writes it), tiles of
// 4 Mi x 16 over 16 x 16 (grey zstd, refused; bilevel, 8 MiB, opened) and down 16 x 30000 (grey
// zstd and deflate, separate RGBA planes, bilevel); and a legitimate 4200 x 3000 CMYK picture in
// one deflate tile of 4208 x 4208 (held to the goal of a legitimate file); 20 samples of 16 bits a
// pixel over 5000 x 5000 in one LZMA strip (refused for its samples); tiles as large as common
// writers make over smaller pictures, one or a row of them (opened), and units within a common
// unit each but not cut as common writers cut a row (refused).
void make_layout_cost_files(const std::string& dir) {
  using bw::test::same_units_tiff;
  using bw::test::zstd_zeros;
  constexpr uint32_t kWide = 30000, kTileW = 4u << 20;
  const std::string at = dir + "/22-tiff-layout-";
  write(at + "65535-samples-zstd-strip.tif",
        same_units_tiff(
            {.width = kWide, .height = 1, .spp = 65535, .photometric = 2, .compression = 50000},
            zstd_zeros(uint64_t(kWide) * 65535)));
  write(at + "65535-samples-16-bit-zstd-strip.tif",
        same_units_tiff({.width = kWide,
                         .height = 1,
                         .spp = 65535,
                         .bps = 16,
                         .photometric = 2,
                         .compression = 50000},
                        zstd_zeros(uint64_t(kWide) * 65535 * 2)));
  {
    const std::string path = at + "65535-samples-lzma-strip.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWide);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 1);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 65535);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZMA);
    TIFFSetField(t, TIFFTAG_LZMAPRESET, 0);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 1);
    const size_t bytes = size_t(kWide) * 65535;
    // Zero pages, never touched: the encoder only reads them.
    std::unique_ptr<uint8_t, decltype(&std::free)> zeros(
        static_cast<uint8_t*>(std::calloc(bytes, 1)), &std::free);
    TIFFWriteEncodedStrip(t, 0, zeros.get(), tmsize_t(bytes));
    TIFFClose(t);
  }
  const bw::test::TiffLayout over{.compression = 50000, .tile_width = kTileW, .tile_length = 16};
  write(at + "tiles-4mi-over-16x16-zstd.tif",
        same_units_tiff(over, zstd_zeros(uint64_t(kTileW) * 16)));
  bw::test::TiffLayout bilevel = over;
  bilevel.bps = 1;
  bilevel.photometric = 0;
  write(at + "tiles-4mi-over-16x16-bilevel-opens.tif",
        same_units_tiff(bilevel, zstd_zeros(uint64_t(kTileW) * 2)));
  bw::test::TiffLayout down = over;
  down.height = kWide;
  write(at + "tiles-4mi-down-16x30000-zstd.tif",
        same_units_tiff(down, zstd_zeros(uint64_t(kTileW) * 16)));
  bw::test::TiffLayout deflated = down;
  deflated.compression = 8;
  write(at + "tiles-4mi-down-16x30000-deflate.tif",
        same_units_tiff(deflated, deflate_rows(16, kTileW, [](uint32_t, Buf&) {})));
  bw::test::TiffLayout planes = down;
  planes.spp = 4;
  planes.photometric = 2;
  planes.planar = 2;
  write(at + "tiles-4mi-down-16x30000-rgba-planes-zstd.tif",
        same_units_tiff(planes, zstd_zeros(uint64_t(kTileW) * 16)));
  bilevel.height = kWide;
  write(at + "tiles-4mi-down-16x30000-bilevel.tif",
        same_units_tiff(bilevel, zstd_zeros(uint64_t(kTileW) * 2)));
  write(at + "20-samples-16-bit-5000x5000-lzma.tif",
        same_units_tiff({.width = 5000,
                         .height = 5000,
                         .spp = 20,
                         .bps = 16,
                         .photometric = 1,
                         .compression = COMPRESSION_LZMA},
                        Buf(64, 0)));
  // Units each within a common unit's pixels and bytes, but not as common writers cut a row of
  // them: tiles of 16 x 1 Mi, and tiles of 16 samples of 16 bits, across 30000 x 16 (refused).
  write(at + "tiles-16x1mi-across-30000x16-zstd.tif",
        same_units_tiff(
            {.width = kWide, .compression = 50000, .tile_width = 16, .tile_length = 1u << 20},
            zstd_zeros(uint64_t(16) << 20)));
  write(at + "tiles-4096x1024-16-samples-across-30000x16-zstd.tif",
        same_units_tiff({.width = kWide,
                         .spp = 16,
                         .bps = 16,
                         .compression = 50000,
                         .tile_width = 4096,
                         .tile_length = 1024},
                        zstd_zeros(uint64_t(128) << 20)));
  // The widest row of common tiles: 16-bit RGBA in tiles of 4096 x 4096 across 30000 x 16, eight
  // tiles of 128 MiB each (zstd and deflate; opened).
  bw::test::TiffLayout row{.width = kWide,
                           .spp = 4,
                           .bps = 16,
                           .photometric = 2,
                           .compression = 50000,
                           .tile_width = 4096,
                           .tile_length = 4096};
  write(at + "rgba16-30000x16-row-of-4096-tiles-zstd-opens.tif",
        same_units_tiff(row, zstd_zeros(uint64_t(128) << 20)));
  row.compression = 8;
  write(at + "rgba16-30000x16-row-of-4096-tiles-deflate-opens.tif",
        same_units_tiff(row, deflate_rows(4096, size_t(4096) * 8, [](uint32_t, Buf&) {})));
  // Tiles as large as common writers make over a smaller picture, as `vips tiffsave --tile`
  // writes them (deflate): one tile, and (held to the goal of a legitimate file) a row of them over
  // a picture a little wider than a tile or three tiles wide.
  const std::string legit = dir + "/legit-tiff-";
  const struct {
    uint32_t width, height, tile;
    uint16_t spp, bps;
    std::string path;
  } common[] = {{1200, 900, 4096, 3, 8, at + "rgb-1200x900-one-4096-tile-opens.tif"},
                {200, 200, 4096, 3, 8, at + "rgb-200x200-one-4096-tile-opens.tif"},
                {1000, 1000, 2048, 4, 16, at + "rgba16-1000x1000-one-2048-tile-opens.tif"},
                {5000, 300, 4096, 3, 16, legit + "rgb16-5000x300-4096-tiles.tif"},
                {5000, 300, 4096, 4, 16, legit + "rgba16-5000x300-4096-tiles.tif"},
                {12000, 200, 4096, 4, 16, legit + "rgba16-12000x200-4096-tiles.tif"}};
  for (const auto& c : common) {
    Buf px(size_t(c.width) * c.height * c.spp * c.bps / 8);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i / 7 % 251 + i % 3 * 40);
    write(c.path, bw::test::make_tiff({.width = c.width,
                                       .height = c.height,
                                       .spp = c.spp,
                                       .bps = c.bps,
                                       .data = px,
                                       .tiled = true,
                                       .tile_side = c.tile,
                                       .compression = COMPRESSION_ADOBE_DEFLATE,
                                       .extra_alpha = uint16_t(c.spp == 4 ? 2 : 0)}));
  }
  constexpr uint32_t kW = 4200, kH = 3000;
  Buf cmyk(size_t(kW) * kH * 4);
  for (size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = uint8_t(i / 4 % kW / 33 * 5 + i % 4 * 40);
  write(dir + "/legit-tiff-cmyk-4200x3000-one-4208-tile.tif",
        bw::test::make_tiff({.width = kW,
                             .height = kH,
                             .spp = 4,
                             .photometric = PHOTOMETRIC_SEPARATED,
                             .data = cmyk,
                             .tiled = true,
                             .tile_side = 4208,
                             .compression = COMPRESSION_ADOBE_DEFLATE}));
}

// 23. TIFFs refused in words: JPEG tiles and strips whose streams code less than the picture shows
// of them (grey and YCbCr), and files whose failures libtiff reports in its own texts (damaged
// LZW, zstd and LZMA data, a compression not read, byte counts too large or zero, an old-style
// JPEG libtiff cannot read, 64-bit samples, JPEG data of too many scans, a first directory or
// values it cannot read, a predictor or samples of sizes it does not read).
void make_tiff_text_files(const std::string& dir) {
  using bw::test::same_units_tiff;
  const std::string at = dir + "/23-tiff-text-";
  // 32 x 32 in tiles of 16 or strips of 16 rows, each its own JPEG stream; one codes 8 rows (and
  // 8 columns, for a tile).
  auto jpeg_units = [](bool grey, bool tiled, uint32_t bad) {
    constexpr uint32_t kSide = 32, kUnit = 16;
    Buf data;
    std::vector<uint32_t> offsets, counts;
    const uint32_t tw = tiled ? kUnit : kSide;
    for (uint32_t y0 = 0; y0 < kSide; y0 += kUnit) {
      for (uint32_t x0 = 0; x0 < kSide; x0 += tw) {
        const bool short_one = offsets.size() == bad;
        const Buf s = make_jpeg({.width = short_one && tiled ? 8 : tw,
                                 .height = short_one ? 8 : kUnit,
                                 .components = grey ? 1 : 3,
                                 .sample = [&](uint32_t x, uint32_t y) {
                                   return uint8_t((x0 + x) * 7 + (y0 + y) * 3);
                                 }});
        offsets.push_back(uint32_t(data.size()));
        counts.push_back(uint32_t(s.size()));
        data.insert(data.end(), s.begin(), s.end());
      }
    }
    return tiff(
        [&](uint32_t base) {
          std::vector<uint32_t> o = offsets;
          for (uint32_t& v : o) v += base;
          Buf bps;
          for (int i = 0; i < (grey ? 1 : 3); ++i) put(bps, 8, 2, false);
          std::vector<Entry> e = {u32e(256, kSide),
                                  u32e(257, kSide),
                                  {258, 3, uint32_t(grey ? 1 : 3), bps},
                                  u16e(259, 7),
                                  u16e(262, grey ? 1 : 6)};
          if (!tiled) e.push_back(u32s(273, o));
          e.push_back(u16e(277, grey ? 1 : 3));
          if (!tiled) e.push_back(u32e(278, kUnit));
          if (!tiled) e.push_back(u32s(279, counts));
          e.push_back(u16e(284, 1));
          if (tiled) {
            e.push_back(u32e(322, kUnit));
            e.push_back(u32e(323, kUnit));
            e.push_back(u32s(324, o));
            e.push_back(u32s(325, counts));
          }
          if (!grey) e.push_back({530, 3, 2, {2, 0, 2, 0}});
          return e;
        },
        data);
  };
  write(at + "jpeg-grey-tile-1-codes-8x8.tif", jpeg_units(true, true, 1));
  write(at + "jpeg-ycbcr-tile-0-codes-8x8.tif", jpeg_units(false, true, 0));
  write(at + "jpeg-grey-strip-0-codes-8-rows.tif", jpeg_units(true, false, 0));
  write(at + "jpeg-ycbcr-strip-1-codes-8-rows.tif", jpeg_units(false, false, 1));
  // Clear, then a code not yet in the table.
  write(at + "lzw-code-not-in-table.tif",
        same_units_tiff({.compression = COMPRESSION_LZW}, Buf{0x80, 0x4B, 0x00, 0x00}));
  write(at + "compression-12345.tif", same_units_tiff({.compression = 12345}, Buf(64, 0)));
  write(at + "zstd-damaged.tif", same_units_tiff({.compression = COMPRESSION_ZSTD}, Buf(64, 0x55)));
  write(at + "lzma-damaged.tif",
        same_units_tiff({.height = 64, .compression = COMPRESSION_LZMA, .rows_per_strip = 16},
                        Buf(64, 0)));
  {
    Buf f = same_units_tiff({.compression = COMPRESSION_LZMA}, Buf(64, 0));
    // The strip's byte count (the last value of the file's one directory that says 64).
    for (size_t i = f.size() - 64; i-- > 8;) {
      if (f[i] == 64 && f[i + 1] == 0 && f[i + 2] == 0 && f[i + 3] == 0 && f[i - 8] == 0x17 &&
          f[i - 7] == 0x01) {
        f[i] = 0xF0, f[i + 1] = 0xFF, f[i + 2] = 0xFF, f[i + 3] = 0x7F;
        break;
      }
    }
    write(at + "strip-byte-count-too-large.tif", f);
  }
  write(at + "tile-byte-count-0.tif",
        same_units_tiff({.compression = COMPRESSION_LZMA, .tile_width = 16, .tile_length = 16},
                        Buf{}));
  write(at + "ojpeg-progressive.tif",
        ojpeg_tiff(make_jpeg({.width = 64, .height = 64, .progressive = true}), 64, 64, false));
  write(at + "64-bit-samples.tif", same_units_tiff({.bps = 64}, Buf(16 * 16 * 8, 0)));
  {
    Buf f = make_jpeg({.width = 16, .height = 16, .components = 1, .progressive = true});
    const size_t sos = find_marker(f, 0xDA, true);
    const Buf scan(f.begin() + long(sos), f.end() - 2);
    f.resize(f.size() - 2);
    for (int i = 0; i < 200; ++i) f.insert(f.end(), scan.begin(), scan.end());
    f.insert(f.end(), {0xFF, 0xD9});
    write(at + "jpeg-200-scans.tif", same_units_tiff({.compression = COMPRESSION_JPEG}, f));
  }
  // Refused by the first directory or its values: one of no fields, 0 samples a pixel, samples of
  // 8, 8 and 16 bits, predictor 7 and 16-bit floating point.
  write(at + "directory-of-no-fields.tif", Buf{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  write(at + "0-samples-a-pixel.tif", same_units_tiff({.spp = 0}, Buf(256, 0)));
  auto rgb = [](std::vector<Entry> more) {
    return tiff(
        [&](uint32_t at) {
          std::vector<Entry> e = {u32e(256, 16), u32e(257, 16), u16e(262, 2),
                                  u32e(273, at), u32e(278, 16), u32e(279, 1024)};
          e.insert(e.end(), more.begin(), more.end());
          std::ranges::sort(e, {}, &Entry::tag);
          return e;
        },
        Buf(1024, 0));
  };
  write(at + "samples-of-8-8-16-bits.tif", rgb({{258, 3, 3, {8, 0, 8, 0, 16, 0}}, u16e(277, 3)}));
  write(at + "predictor-7.tif", rgb({{258, 3, 3, {8, 0, 8, 0, 8, 0}},
                                     u16e(259, COMPRESSION_LZW),
                                     u16e(277, 3),
                                     u16e(317, 7)}));
  write(at + "16-bit-floating-point.tif",
        rgb({{258, 3, 3, {16, 0, 16, 0, 16, 0}}, u16e(277, 3), {339, 3, 3, {3, 0, 3, 0, 3, 0}}}));
}

// ---- HEIC coded pictures whose sides their ispe does not declare, or cannot be known

namespace sides {

using bw::test::grid_detail::be32;
using bw::test::grid_detail::box;
using bw::test::grid_detail::box_at;
using bw::test::grid_detail::find_box;

Buf operator+(Buf a, const Buf& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A HEIC of these coded pictures, the first the primary (in a file of the HEIC brand).
Buf coded_items(const std::vector<bw::test::HeicItem>& items) {
  return bw::test::make_heic_items(64, items, 1).value();
}

// A HEVC picture of side x side as make_heic codes it, declared `declared` pixels square.
bw::test::HeicItem hevc(uint32_t side, uint32_t declared, uint32_t alpha_of = 0) {
  const Buf f = bw::test::make_heic(int(side), int(side)).value();
  const Buf mdat = find_box(f, "mdat").value();
  bw::test::HeicItem it{"hvc1", {}, declared, declared, Buf(mdat.begin() + 8, mdat.end())};
  it.config = find_box(f, "hvcC").value();
  it.alpha_of = alpha_of;
  return it;
}

// The file with its first hvcC's NAL unit lengths declared as 2 bytes.
Buf with_nal_length_2(Buf f) {
  const size_t at = box_at(f, "hvcC").value() + 8 + 21;
  f[at] = uint8_t((f[at] & ~3u) | 1);
  return f;
}

// The file with `sps` put before the SPS of its first hvcC's SPS array.
Buf with_sps_first(Buf f, const Buf& sps) {
  const size_t hvcc = box_at(f, "hvcC").value();
  size_t p = hvcc + 8 + 23;
  for (uint32_t a = 0; a < f[hvcc + 8 + 22]; ++a) {
    const uint32_t units = uint32_t(f[p + 1] << 8 | f[p + 2]);
    if ((f[p] & 0x3F) == 33) {
      f[p + 1] = uint8_t((units + 1) >> 8);
      f[p + 2] = uint8_t(units + 1);
      Buf unit;
      put(unit, sps.size(), 2);
      unit = unit + sps;
      bw::test::grid_detail::insert_in(f, p + 3, unit, {"meta", "iprp", "ipco", "hvcC"});
      return f;
    }
    p += 3;
    for (uint32_t u = 0; u < units; ++u) p += 2 + size_t(f[p] << 8 | f[p + 1]);
  }
  return f;
}

// The first SPS unit of an hvcC box.
Buf first_sps(const Buf& hvcc) {
  size_t p = 8 + 23;
  for (uint32_t a = 0; a < hvcc[8 + 22]; ++a) {
    const uint32_t units = uint32_t(hvcc[p + 1] << 8 | hvcc[p + 2]);
    const bool is_sps = (hvcc[p] & 0x3F) == 33;
    p += 3;
    for (uint32_t u = 0; u < units; ++u) {
      const size_t size = size_t(hvcc[p] << 8 | hvcc[p + 1]);
      if (is_sps) return Buf(hvcc.begin() + long(p + 2), hvcc.begin() + long(p + 2 + size));
      p += 2 + size;
    }
  }
  return {};
}

// A grid of rows x columns tiles, each its own copy of one coded picture of `coded` pixels
// declared `declared`.
std::optional<Buf> grid_of(uint32_t rows, uint32_t columns, uint32_t coded, uint32_t declared) {
  const auto items = bw::test::tiled_grid({.rows = rows, .columns = columns, .side = declared});
  return bw::test::make_heic_items(int(coded), items, uint32_t(items.size()));
}

std::optional<Buf> av1_data(uint32_t side) {
  auto f = bw::test::encode_heif(int(side), int(side), heif_compression_AV1, 60,
                                 [&](uint8_t* px, int stride) {
                                   for (uint32_t y = 0; y < side; ++y) {
                                     for (uint32_t x = 0; x < side * 3; ++x) {
                                       px[y * size_t(stride) + x] = uint8_t(x / 7 + y / 5);
                                     }
                                   }
                                 });
  if (!f) return std::nullopt;
  const Buf mdat = find_box(*f, "mdat").value();
  return Buf(mdat.begin() + 8, mdat.end());
}

// A grid of rows x columns AV1 tiles declared `side` pixels square, each its own copy of
// `picture`.
Buf av1_grid(uint32_t rows, uint32_t columns, uint32_t side, const bw::test::Av1Picture& picture) {
  auto items = bw::test::tiled_grid({.rows = rows, .columns = columns, .side = side});
  for (uint32_t i = 0; i < rows * columns; ++i) {
    items[i] = bw::test::av1_item(picture, side, side);
    items[i].hidden = true;
  }
  return bw::test::make_heic_items(64, items, uint32_t(items.size())).value();
}

// The OBU of one frame header: a redundant copy of the first frame's (an OBU_FRAME) in `data`, its
// first bytes holding every field up to the frame's sides.
Buf redundant_header(const Buf& data) {
  for (const bw::test::Obu& o : bw::test::obus_of(data)) {
    if (o.type != 6) continue;
    const size_t n = std::min<size_t>(o.end - o.payload, 24);
    return Buf{uint8_t(7 << 3 | 2), uint8_t(n)} +
           Buf(data.begin() + long(o.payload), data.begin() + long(o.payload + n));
  }
  return {};
}

}  // namespace sides

// 20. Coded pictures decoded at other sides than their ispe declares, past the checks' reading
// of their parameter sets: a 4 x 4 grid of tiles coded 1024 under an ispe of 512 whose hvcC
// declares 2-byte NAL unit lengths (libheif splits the data at 4 bytes whatever it says), and
// one whose hvcC holds an SPS of 512 before the one of 1024 (the decoder takes the later); a grid
// of four tiles coded 8192 under 64 with 2-byte lengths; a primary coded 8192 under 64; an alpha
// plane coded 8192 under the 64 of its picture; and an AV1 primary coded 2048 under 64 whose av1C
// holds the sequence header of a 64-pixel picture before the data's own.
// 21. AV1 frames coded (libaom's resize mode) at half the sides their sequence header and ispe
// declare: a primary of 64, a 2 x 2 grid of 64-pixel tiles (the tester's file), an 8 x 8 grid of
// 512-pixel tiles, an alpha plane of 2048; a primary whose frame is followed by a million
// redundant copies of its header, the last from a frame coded at half, and its twin without that
// last (which libheif's decoder refuses); and a legitimate 8 x 8 grid whose frames' width superres
// codes at half.
void make_heic_coded_sides(const std::string& dir) {
  if (auto f = sides::grid_of(4, 4, 1024, 512)) {
    write(dir + "/20-heic-grid-tiles-coded-larger-nal-length-2.heic", sides::with_nal_length_2(*f));
    const Buf small = sides::first_sps(sides::hevc(512, 512).config);
    write(dir + "/20-heic-grid-tiles-coded-larger-two-sps.heic", sides::with_sps_first(*f, small));
  }
  if (auto f = sides::grid_of(2, 2, 8192, 64)) {
    write(dir + "/20-heic-grid-four-tiles-8192-under-64-nal-length-2.heic",
          sides::with_nal_length_2(*f));
  }
  write(dir + "/20-heic-primary-coded-8192-under-64.heic",
        sides::coded_items({sides::hevc(8192, 64)}));
  write(dir + "/20-heic-alpha-coded-8192-under-64.heic",
        sides::coded_items({sides::hevc(64, 64), sides::hevc(8192, 64, 1)}));
  const auto small = sides::av1_data(64), large = sides::av1_data(2048);
  if (small && large) {
    using sides::operator+;
    const Buf av1c =
        sides::box("av1C", Buf{0x81, 0x00, 0x0C, 0x00} + bw::test::first_sequence_header(*small));
    bw::test::HeicItem item{"av01", {}, 64, 64, *large};
    item.config = av1c;
    write(dir + "/20-heic-av01-coded-2048-under-64-av1c-of-64.heic", sides::coded_items({item}));
  }

  using bw::test::av1_item;
  using bw::test::encode_av1;
  const auto plain = encode_av1(64, 64), half = encode_av1(64, 64, 16);
  const auto tile = encode_av1(512, 512), half_tile = encode_av1(512, 512, 16);
  const auto narrow_tile = encode_av1(512, 512, 8, 16), half_plane = encode_av1(2048, 2048, 16);
  if (!plain || !half || !tile || !half_tile || !narrow_tile || !half_plane) return;
  write(dir + "/21-heic-av01-primary-frame-32-under-64.heic",
        sides::coded_items({av1_item(*half, 64, 64)}));
  write(dir + "/21-heic-av01-grid-2x2-frames-32-under-64.heic", sides::av1_grid(2, 2, 64, *half));
  write(dir + "/21-heic-av01-grid-8x8-frames-256-under-512.heic",
        sides::av1_grid(8, 8, 512, *half_tile));
  auto plane = av1_item(*half_plane, 2048, 2048);
  plane.alpha_of = 1;
  write(dir + "/21-heic-av01-alpha-frame-1024-under-2048.heic",
        sides::coded_items({av1_item(*plain, 64, 64), plane}));
  // The copies are read under the plain picture's sequence header, which the resized one's
  // matches.
  if (bw::test::first_sequence_header(plain->data) == bw::test::first_sequence_header(half->data)) {
    using sides::operator+;
    const Buf same = sides::redundant_header(plain->data);
    Buf copies = plain->data;
    for (uint32_t i = 0; i < 1000000; ++i) copies.insert(copies.end(), same.begin(), same.end());
    auto item = av1_item(*plain, 64, 64);
    item.data = copies;
    write(dir + "/21-heic-av01-million-frame-headers.heic", sides::coded_items({item}));
    item.data = copies + sides::redundant_header(half->data);
    write(dir + "/21-heic-av01-million-frame-headers-last-32-under-64.heic",
          sides::coded_items({item}));
  }
  write(dir + "/legit-heic-av01-grid-8x8-superres.heic", sides::av1_grid(8, 8, 512, *narrow_tile));
}

// 21. EXIF blocks for the export (`export` mode), in PNGs whose eXIf is longer than a JPEG segment
// carries and in JPEGs: one value too long (an ImageDescription, a UserComment, a
// GPSProcessingMethod), 500 entries sharing one value beside a long maker note, a maker note whose
// owner's name lies where the block is cut, a chain of 2.2 million IFDs (66 MB) behind IFD0, and
// the layouts that cost an export work growing with the square of the block when it is not
// bounded, of 1,000 to 64,000 directories or entries.
void make_long_exif_files(const std::string& dir) {
  using bw::test::LongParts;
  Buf rows;
  for (int y = 0; y < 48; ++y) {
    rows.push_back(0);  // no filter
    rows.resize(rows.size() + 3 * 64, 90);
  }
  auto exif_png = [&](const std::string& name, const Buf& block) {
    write(dir + "/21-exif-" + name + ".png", png(64, 48, {png_chunk("eXIf", block)}, rows));
  };
  const struct {
    const char* name;
    LongParts parts;
  } kinds[] = {
      {"long-description", {.big = 70000}},
      {"long-usercomment", {.big = 70000, .big_tag = 37510, .big_type = 7, .big_dir = 1}},
      {"long-gps-method", {.big = 70000, .big_tag = 27, .big_type = 7, .big_dir = 2}},
      {"500-shared-values", {.maker_note = 70000, .shared = 500}},
  };
  for (const auto& k : kinds) exif_png(k.name, bw::test::long_block(false, k.parts).block);
  {
    // The note's text where the thumbnail begins, which is where the block is cut.
    auto b = bw::test::long_block(false, {.thumbnail = 70000, .maker_note = 2000, .make = "Canon"});
    const size_t ifd1 = bw::get_u32(b.block, 8 + 2 + 12 * bw::get_u16(b.block, 8, false), false);
    const size_t thumb = bw::get_u32(b.block, ifd1 + 2 + 12 + 8, false);
    std::copy(bw::test::kNoteText.begin(), bw::test::kNoteText.end(),
              b.block.begin() + long(thumb));
    bw::put_u32(b.block, b.note_at + 2 + 8, uint32_t(thumb), false);
    exif_png("note-at-cut", b.block);
  }
  {
    // IFD0 (Make, a date), then 2.2 million IFDs of one 12-byte value each, chained.
    bw::test::TiffBuilder t(false);
    Buf b = t.build({{t.ascii(271, "Cam"), t.ascii(306, "2024:01:02 03:04:05")}});
    const size_t next0 = 8 + 2 + 2 * 12;
    constexpr uint32_t kIfds = 2200000;
    b.reserve(b.size() + size_t(kIfds) * 30);
    bw::put_u32(b, next0, uint32_t(b.size()), false);
    for (uint32_t i = 0; i < kIfds; ++i) {
      const size_t at = b.size();
      b.resize(at + 30, 'c');
      bw::put_u16(b, at, 1, false);
      bw::put_u16(b, at + 2, 270, false);
      bw::put_u16(b, at + 4, 2, false);
      bw::put_u32(b, at + 6, 12, false);
      bw::put_u32(b, at + 10, uint32_t(at + 18), false);
      bw::put_u32(b, at + 14, i + 1 < kIfds ? uint32_t(at + 30) : 0, false);
    }
    exif_png("chain-2m-ifds", b);
  }
  // What the export's work must not grow with the square of: values each lying over the next
  // directory (every drop rewrites one more), chains behind the EXIF IFD, maker notes of many
  // directories, wide values over many directories, chains of IFDs whose strips all read one
  // array, a maker note shared by many entries, SubIFDs at starts a hash table would collide
  // (beside their evenly spaced twins), and 900 such SubIFDs beside a 40 x 40 note.
  for (const uint32_t n : {1000u, 4000u, 16000u, 64000u}) {
    const std::string dirs = std::to_string(n);
    exif_png("over-next-" + dirs, bw::test::values_over_next_directory(n));
    exif_png("note-dirs-" + dirs, bw::test::note_of_many_directories(n));
    exif_png("wide-values-" + dirs, bw::test::wide_values_over_directories(n));
    exif_png("chain-" + dirs, bw::test::sub_ifd_chain(n));
    exif_png("strips-" + dirs, bw::test::strips_shared_by_chains(n, n));
    exif_png("shared-note-" + dirs, bw::test::note_shared_by_entries(n));
    exif_png("colliding-starts-" + dirs, bw::test::subifds_at_colliding_starts(n));
    exif_png("colliding-twin-" + dirs, bw::test::subifds_at_colliding_starts(n, false));
  }
  exif_png("colliding-starts-240000", bw::test::subifds_at_colliding_starts(240000));
  exif_png("colliding-twin-240000", bw::test::subifds_at_colliding_starts(240000, false));
  exif_png("cascade-900-note-40x40", bw::test::cascade_and_note(900, 40));
  exif_png("note-dirs-200000", bw::test::note_of_many_directories(200000));
  // The same layouts in blocks a JPEG segment carries, the Orientation and dimensions to set.
  const auto exif_jpeg = [&](const std::string& name, const Buf& block) {
    Buf app1 = {'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), block.begin(), block.end());
    write(dir + "/21-exif-" + name + ".jpg", make_jpeg({.markers = {{JPEG_APP0 + 1, app1}}}));
  };
  exif_jpeg("strips-600x8000", bw::test::strips_shared_by_chains(600, 8000));
  exif_jpeg("shared-note-2000", bw::test::note_shared_by_entries(2000));
  // A Sony-style maker note whose preview lies past the block (kept byte for byte).
  for (const uint32_t preview : {100000u, 20000u}) {
    exif_png("sony-preview-" + std::to_string(preview),
             bw::test::sony_preview_block(false, preview).block);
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
  make_heic_derived(dir, kSide);
  make_heic_planes(dir, kSide);
  make_heic_said_twice(dir);
  make_heic_long_lists(dir);
  make_heic_coded_sides(dir);
  make_strip_and_metadata_files(dir);
  make_interlaced_and_profile_files(dir);
  make_tiff_layout_files(dir);
  make_strip_and_segment_files(dir);
  make_deflate_running_on_files(dir);
  make_tiled_conversion_files(dir);
  make_layout_cost_files(dir);
  make_tiff_text_files(dir);
  make_long_exif_files(dir);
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
  if (argc == 3 && std::strcmp(argv[1], "export") == 0) return export_metadata(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "make") == 0) return make_files(argv[2]);
  std::fprintf(stderr, "usage: hostile_open open FILE | export FILE | make DIR\n");
  return 2;
}
