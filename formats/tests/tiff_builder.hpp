#pragma once

// Builds small TIFF-structured blocks for tests: IFD0 (with optional EXIF/GPS sub-IFDs and a
// chained IFD1), each entry given as tag, type, count and its value bytes in the block's order.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "formats/exif/block.hpp"

namespace bw::test {

using Buf = std::vector<uint8_t>;

struct TEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::vector<uint8_t> value;  // already in the block's byte order
};

struct TIfd {
  std::vector<TEntry> entries;
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool big_endian) : be_(big_endian) {}

  std::vector<uint8_t> u16(uint16_t v) const {
    return be_ ? std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)}
               : std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)};
  }
  std::vector<uint8_t> u32(uint32_t v) const {
    std::vector<uint8_t> out(4);
    for (int i = 0; i < 4; ++i) out[size_t(i)] = uint8_t(v >> (be_ ? 24 - 8 * i : 8 * i));
    return out;
  }
  TEntry ascii(uint16_t tag, const std::string& s) const {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return {tag, 2, uint32_t(v.size()), v};
  }
  TEntry raw(uint16_t tag, uint16_t type, const std::string& s) const {
    std::vector<uint8_t> v(s.begin(), s.end());
    return {tag, type, uint32_t(v.size()), v};
  }
  TEntry short_(uint16_t tag, uint16_t v) const { return {tag, 3, 1, u16(v)}; }
  TEntry long_(uint16_t tag, uint32_t v) const { return {tag, 4, 1, u32(v)}; }

  // Lays out IFD0, then the EXIF and GPS sub-IFDs (pointer entries added to IFD0 when they are
  // not empty), then IFD1 linked from IFD0's next pointer.
  std::vector<uint8_t> build(TIfd ifd0, const TIfd& exif = {}, const TIfd& gps = {},
                             const TIfd& ifd1 = {}) const {
    std::vector<uint8_t> out =
        be_ ? std::vector<uint8_t>{'M', 'M', 0, 42} : std::vector<uint8_t>{'I', 'I', 42, 0};
    append(out, u32(8));
    size_t exif_ptr = SIZE_MAX, gps_ptr = SIZE_MAX;
    if (!exif.entries.empty()) ifd0.entries.push_back(long_(34665, 0));
    if (!gps.entries.empty()) ifd0.entries.push_back(long_(34853, 0));
    size_t next0 = write_ifd(out, ifd0, &exif_ptr, &gps_ptr);
    if (!exif.entries.empty()) {
      patch32(out, exif_ptr, uint32_t(out.size()));
      write_ifd(out, exif, nullptr, nullptr);
    }
    if (!gps.entries.empty()) {
      patch32(out, gps_ptr, uint32_t(out.size()));
      write_ifd(out, gps, nullptr, nullptr);
    }
    if (!ifd1.entries.empty()) {
      patch32(out, next0, uint32_t(out.size()));
      write_ifd(out, ifd1, nullptr, nullptr);
    }
    return out;
  }

 private:
  static void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& v) {
    out.insert(out.end(), v.begin(), v.end());
  }
  void patch32(std::vector<uint8_t>& out, size_t at, uint32_t v) const {
    auto b = u32(v);
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = b[size_t(i)];
  }
  // Writes one IFD with its out-of-line values after it; returns the next pointer's position.
  size_t write_ifd(std::vector<uint8_t>& out, const TIfd& ifd, size_t* exif_ptr,
                   size_t* gps_ptr) const {
    size_t start = out.size();
    size_t n = ifd.entries.size();
    append(out, u16(uint16_t(n)));
    size_t data = start + 2 + 12 * n + 4;
    std::vector<uint8_t> tail;
    for (const TEntry& e : ifd.entries) {
      append(out, u16(e.tag));
      append(out, u16(e.type));
      append(out, u32(e.count));
      if (e.tag == 34665 && exif_ptr) *exif_ptr = out.size();
      if (e.tag == 34853 && gps_ptr) *gps_ptr = out.size();
      if (e.value.size() <= 4) {
        std::vector<uint8_t> v = e.value;
        v.resize(4, 0);
        append(out, v);
      } else {
        append(out, u32(uint32_t(data + tail.size())));
        append(tail, e.value);
        if (tail.size() % 2) tail.push_back(0);
      }
    }
    size_t next = out.size();
    append(out, u32(0));
    append(out, tail);
    return next;
  }

  bool be_;
};

// A camera-like block (Make "Cam", DateTimeOriginal, a GPS IFD) with the parts that make blocks
// long: an IFD1 JPEG thumbnail, last in the block; a maker note, an IFD of one ASCII entry (tag 9)
// whose text lies behind the directories (its offset counting from the block's start, as most
// maker notes count); a SubIFD whose next IFD has a strip of data; one long value of any entry;
// entries of the EXIF IFD whose values are the same bytes.
struct LongParts {
  uint32_t thumbnail = 0;
  uint32_t maker_note = 0;      // at least 18 bytes
  bool note_text_last = false;  // the note's text behind the thumbnail, else before the SubIFD
  uint32_t chained_strip = 0;
  uint32_t big = 0;  // bytes of the long value
  uint16_t big_tag = kTagImageDescription;
  uint16_t big_type = kTiffAscii;
  int big_dir = 0;      // 0: IFD0, 1: EXIF, 2: GPS
  uint32_t shared = 0;  // entries (tags 50000 on) sharing one value of `shared_bytes`
  uint32_t shared_bytes = 1024;
  std::string_view make = "Cam";
};
struct LongBlock {
  std::vector<uint8_t> block;
  size_t note_at = 0, text_at = 0;  // where the maker note and its text lie
};
inline constexpr std::string_view kNoteText{"Lens and serial, behind the directories", 40};

inline LongBlock long_block(bool be, const LongParts& p) {
  TiffBuilder b(be);
  TIfd ifd0{{b.ascii(271, std::string(p.make))}};
  if (p.chained_strip) ifd0.entries.push_back(b.long_(330, 0));
  TIfd exif{{b.ascii(36867, "2024:01:02 03:04:05")}};
  TIfd gps{{b.ascii(1, "N")}};
  if (p.big) {
    TEntry big{p.big_tag, p.big_type, p.big / tiff_type_size(p.big_type), Buf(p.big, 'd')};
    if (p.big_type == kTiffAscii) big.value.back() = 0;
    (p.big_dir == 0 ? ifd0 : p.big_dir == 1 ? exif : gps).entries.push_back(big);
  }
  if (p.maker_note) {
    Buf note;
    for (const auto& part :
         {b.u16(1), b.u16(9), b.u16(2), b.u32(uint32_t(kNoteText.size())), b.u32(0), b.u32(0)}) {
      note.insert(note.end(), part.begin(), part.end());
    }
    note.resize(p.maker_note, 'n');
    exif.entries.push_back({37500, 7, uint32_t(note.size()), note});
  }
  // The shared value is placed once the block is laid out; each entry holds its own until then.
  for (uint32_t i = 0; i < p.shared; ++i) {
    exif.entries.push_back({uint16_t(50000 + i), kTiffUndefined, p.shared_bytes, Buf(8, 0)});
  }
  TIfd ifd1;
  if (p.thumbnail) ifd1.entries = {b.short_(259, 6), b.long_(513, 0), b.long_(514, p.thumbnail)};
  LongBlock out{b.build(ifd0, exif, gps, ifd1)};
  Buf& v = out.block;
  // The value field of the entry of `tag` in the IFD at `ifd`.
  auto value_of = [&](size_t ifd, uint16_t tag) {
    const auto table = parse_ifd(v, be, ifd);
    for (const IfdEntry& e : table->entries) {
      if (e.tag == tag) return e.value_pos;
    }
    return size_t(0);
  };
  auto append_text = [&] {
    out.text_at = v.size();
    v.insert(v.end(), kNoteText.begin(), kNoteText.end());
  };
  if (p.maker_note) {
    const size_t exif_at = get_u32(v, value_of(8, 34665), be);
    out.note_at = get_u32(v, value_of(exif_at, 37500), be);
    if (!p.note_text_last) append_text();
  }
  if (p.shared) {
    const size_t exif_at = get_u32(v, value_of(8, 34665), be), value_at = v.size();
    v.resize(v.size() + p.shared_bytes, 'v');
    for (uint32_t i = 0; i < p.shared; ++i) {
      put_u32(v, value_of(exif_at, uint16_t(50000 + i)), uint32_t(value_at), be);
    }
  }
  if (p.chained_strip) {
    const Buf sub = TiffBuilder(be).build({{b.ascii(305, "Sub")}});
    const Buf chained = TiffBuilder(be).build({{b.long_(273, 0), b.long_(279, p.chained_strip)}});
    const size_t sub_at = v.size(), chained_at = sub_at + sub.size() - 8;
    v.insert(v.end(), sub.begin() + 8, sub.end());
    v.insert(v.end(), chained.begin() + 8, chained.end());
    put_u32(v, value_of(8, 330), uint32_t(sub_at), be);
    put_u32(v, sub_at + 2 + 12, uint32_t(chained_at), be);
    put_u32(v, value_of(chained_at, 273), uint32_t(v.size()), be);
    v.resize(v.size() + p.chained_strip, 's');
  }
  if (p.thumbnail) {
    const size_t ifd1_at = get_u32(v, 8 + 2 + 12 * size_t(get_u16(v, 8, be)), be);
    put_u32(v, value_of(ifd1_at, 513), uint32_t(v.size()), be);
    v.push_back(0xFF);
    v.push_back(0xD8);
    v.resize(v.size() + p.thumbnail - 4, 't');
    v.push_back(0xFF);
    v.push_back(0xD9);
  }
  if (p.maker_note) {
    if (p.note_text_last) append_text();
    put_u32(v, out.note_at + 2 + 8, uint32_t(out.text_at), be);
  }
  return out;
}

// A zstd frame of `bytes` zero bytes in blocks of 128 KiB that each repeat one byte: 4 bytes of
// file for every 128 KiB it decodes to.
inline Buf zstd_zeros(uint64_t bytes) {
  Buf out = {0x28, 0xB5, 0x2F, 0xFD, 0x00, 0x38};  // no content size; a window of 128 KiB
  constexpr uint64_t kBlock = uint64_t(1) << 17;
  do {
    const uint64_t n = std::min(bytes, kBlock);
    bytes -= n;
    const uint32_t header = uint32_t(n) << 3 | 1u << 1 | (bytes == 0 ? 1u : 0u);  // RLE
    out.insert(out.end(), {uint8_t(header), uint8_t(header >> 8), uint8_t(header >> 16), 0});
  } while (bytes > 0);
  return out;
}

// A picture's layout as a TIFF declares it, for hostile files.
struct TiffLayout {
  uint32_t width = 16, height = 16;
  uint16_t spp = 1, bps = 8, photometric = 1, planar = 1, compression = 1;
  uint32_t tile_width = 0, tile_length = 0;  // 0: strips
  uint32_t rows_per_strip = 0;               // 0: one strip
  uint32_t units_present = UINT32_MAX;       // strips or tiles after these lie past the file's end
};

// A classic little-endian TIFF of that layout whose strips or tiles (of every plane) are all the
// same stored bytes `unit`, held once. BitsPerSample is given once, as many writers give it.
inline Buf same_units_tiff(const TiffLayout& l, const Buf& unit) {
  const TiffBuilder b(false);
  const bool tiled = l.tile_width != 0;
  const uint32_t rows = l.rows_per_strip != 0 ? l.rows_per_strip : l.height;
  const uint64_t across = tiled ? (uint64_t(l.width) + l.tile_width - 1) / l.tile_width : 1;
  const uint64_t down =
      (uint64_t(l.height) + (tiled ? l.tile_length : rows) - 1) / (tiled ? l.tile_length : rows);
  const uint32_t units = uint32_t(across * down * (l.planar == 2 ? l.spp : 1));
  auto ifd = [&](uint32_t at) {
    Buf offsets, counts;
    for (uint32_t i = 0; i < units; ++i) {
      const Buf o = b.u32(i < l.units_present ? at : 0x7FFFFFF0u);
      const Buf c = b.u32(uint32_t(unit.size()));
      offsets.insert(offsets.end(), o.begin(), o.end());
      counts.insert(counts.end(), c.begin(), c.end());
    }
    TIfd d{{b.long_(256, l.width), b.long_(257, l.height), b.short_(258, l.bps),
            b.short_(259, l.compression), b.short_(262, l.photometric)}};
    if (!tiled) d.entries.push_back({273, 4, units, offsets});
    d.entries.push_back(b.short_(277, l.spp));
    if (!tiled) {
      d.entries.push_back(b.long_(278, rows));
      d.entries.push_back({279, 4, units, counts});
    }
    d.entries.push_back(b.short_(284, l.planar));
    if (tiled) {
      d.entries.push_back(b.long_(322, l.tile_width));
      d.entries.push_back(b.long_(323, l.tile_length));
      d.entries.push_back({324, 4, units, offsets});
      d.entries.push_back({325, 4, units, counts});
    }
    return d;
  };
  Buf file = b.build(ifd(uint32_t(b.build(ifd(0)).size())));
  file.insert(file.end(), unit.begin(), unit.end());
  return file;
}

// Maker notes in the layouts cameras write: each a header as its maker writes it and an IFD of a
// few entries whose longer values follow the IFD inside the note, their offsets counting from the
// block's start, from the note's start or from a TIFF header of the note's own.
struct NoteStyle {
  const char* name;
  const char* make;   // the Make that readers take the layout from
  const char* group;  // the tag group exiftool gives the note's tags
  std::string header;
  enum Base : uint8_t { Block, Note, OwnHeader } base;
  enum Order : uint8_t { Blocks, Little, Big } order;
  std::vector<TEntry> (*entries)(const TiffBuilder& b);
};

inline const std::vector<NoteStyle>& note_styles() {
  using namespace std::string_literals;
  static const std::vector<NoteStyle> styles = {
      {"Canon", "Canon", "Canon", "", NoteStyle::Block, NoteStyle::Blocks,
       [](const TiffBuilder& b) {
         return std::vector<TEntry>{b.ascii(0x0006, "Canon EOS TEST"),
                                    b.ascii(0x0007, "Firmware Version 1.0.1"),
                                    b.ascii(0x0009, "Owner of the camera")};
       }},
      {"Nikon", "NIKON CORPORATION", "Nikon", "Nikon\0\x02\x10\0\0"s, NoteStyle::OwnHeader,
       NoteStyle::Big,
       [](const TiffBuilder& b) {
         return std::vector<TEntry>{b.raw(0x0001, 7, "0210"), b.ascii(0x0004, "FINE  "),
                                    b.ascii(0x0005, "AUTO        ")};
       }},
      {"Apple", "Apple", "Apple", "Apple iOS\0\0\x01MM"s, NoteStyle::Note, NoteStyle::Big,
       [](const TiffBuilder& b) {
         TEntry vector{0x0008, 10, 3, {}};
         for (uint32_t v : {1u, 100u, 2u, 100u, 3u, 100u}) {
           const auto bytes = b.u32(v);
           vector.value.insert(vector.value.end(), bytes.begin(), bytes.end());
         }
         return std::vector<TEntry>{{0x0001, 9, 1, b.u32(14)}, vector};
       }},
      {"Olympus", "OLYMPUS IMAGING CORP.", "Olympus", "OLYMPUS\0II\x03\0"s, NoteStyle::Note,
       NoteStyle::Little,
       [](const TiffBuilder& b) {
         return std::vector<TEntry>{
             b.raw(0x0000, 7, "0100"), b.ascii(0x0207, "D4505"),
             b.raw(0x0209, 7, std::string("OLYMPUS DIGITAL CAMERA\0", 23) + std::string(9, ' '))};
       }},
      {"Panasonic", "Panasonic", "Panasonic", "Panasonic\0\0\0"s, NoteStyle::Block,
       NoteStyle::Blocks,
       [](const TiffBuilder& b) {
         return std::vector<TEntry>{b.short_(0x0001, 2), b.raw(0x0002, 7, "0130"),
                                    b.ascii(0x0051, "LUMIX G VARIO 12-32/F3.5-5.6")};
       }},
      {"Sony", "SONY", "Sony", "SONY DSC \0\0\0"s, NoteStyle::Block, NoteStyle::Blocks,
       [](const TiffBuilder& b) {
         return std::vector<TEntry>{b.long_(0x0102, 2), b.ascii(0xb020, "Standard")};
       }},
      {"Pentax", "PENTAX Corporation", "Pentax", "AOC\0"s, NoteStyle::Block, NoteStyle::Blocks,
       [](const TiffBuilder& b) {
         return std::vector<TEntry>{
             {0x0000, 1, 4, {3, 0, 0, 0}}, b.long_(0x0005, 0x12DB6), b.ascii(0x0229, "1234567890")};
       }},
      {"Fuji", "FUJIFILM", "FujiFilm", "FUJIFILM\x0C\0\0\0"s, NoteStyle::Note, NoteStyle::Little,
       [](const TiffBuilder& b) {
         return std::vector<TEntry>{b.raw(0x0000, 7, "0130"), b.ascii(0x1000, "NORMAL "),
                                    b.short_(0x1001, 3)};
       }},
  };
  return styles;
}

// The note's bytes, to lie at `at` in a block of the given order.
inline Buf maker_note(const NoteStyle& s, bool block_be, uint32_t at) {
  const bool be = s.order == NoteStyle::Blocks ? block_be : s.order == NoteStyle::Big;
  const TiffBuilder b(be);
  Buf note(s.header.begin(), s.header.end());
  if (s.header == std::string("AOC\0", 4)) {  // the byte order follows
    note.push_back(be ? 'M' : 'I');
    note.push_back(be ? 'M' : 'I');
  }
  uint32_t origin = 0;  // where in the note its offsets count from
  if (s.base == NoteStyle::OwnHeader) {
    origin = uint32_t(note.size());
    const Buf h = be ? Buf{'M', 'M', 0, 42, 0, 0, 0, 8} : Buf{'I', 'I', 42, 0, 8, 0, 0, 0};
    note.insert(note.end(), h.begin(), h.end());
  }
  const auto entries = s.entries(b);
  const size_t ifd = note.size();
  uint32_t value = uint32_t(ifd + 2 + 12 * entries.size() + 4);
  const auto append = [&](const Buf& v) { note.insert(note.end(), v.begin(), v.end()); };
  append(b.u16(uint16_t(entries.size())));
  Buf values;
  for (const TEntry& e : entries) {
    append(b.u16(e.tag));
    append(b.u16(e.type));
    append(b.u32(e.count));
    if (e.value.size() <= 4) {
      Buf v = e.value;
      v.resize(4, 0);
      append(v);
      continue;
    }
    const uint32_t local = value + uint32_t(values.size());
    append(b.u32(s.base == NoteStyle::Block ? at + local : local - origin));
    values.insert(values.end(), e.value.begin(), e.value.end());
    if (values.size() % 2) values.push_back(0);
  }
  append(b.u32(0));
  append(values);
  return note;
}

// A camera-like block (Make, DateTimeOriginal, a GPS IFD) with a maker note of the style and,
// behind everything, a JPEG thumbnail of `thumbnail` bytes.
inline LongBlock note_block(bool be, const NoteStyle& s, uint32_t thumbnail) {
  TiffBuilder b(be);
  auto build = [&](uint32_t at) {
    const Buf note = maker_note(s, be, at);
    TIfd ifd1;
    if (thumbnail) ifd1.entries = {b.short_(259, 6), b.long_(513, 0), b.long_(514, thumbnail)};
    return b.build(
        {{b.ascii(271, s.make)}},
        {{b.ascii(36867, "2024:01:02 03:04:05"), {37500, 7, uint32_t(note.size()), note}}},
        {{b.ascii(1, "N")}}, ifd1);
  };
  LongBlock out{build(0)};
  const auto exif = parse_ifd(out.block, be, get_u32(out.block, 8 + 2 + 12 + 8, be));
  out.note_at = get_u32(out.block, exif->entries[1].value_pos, be);
  out.block = build(uint32_t(out.note_at));
  if (thumbnail) {
    const size_t ifd1 = get_u32(out.block, 8 + 2 + 3 * 12, be);
    put_u32(out.block, ifd1 + 2 + 12 + 8, uint32_t(out.block.size()), be);
    out.block.push_back(0xFF);
    out.block.push_back(0xD8);
    out.block.resize(out.block.size() + thumbnail - 4, 't');
    out.block.push_back(0xFF);
    out.block.push_back(0xD9);
  }
  return out;
}

// A Sony-style maker note (CreativeStyle "Standard", ColorTemperature 5500) whose PreviewImage of
// `preview` bytes lies past the block's end, as previews kept in another part of the file do.
inline LongBlock sony_preview_block(bool be, uint32_t preview) {
  static const NoteStyle style{"Sony",
                               "SONY",
                               "Sony",
                               std::string("SONY DSC \0\0\0", 12),
                               NoteStyle::Block,
                               NoteStyle::Blocks,
                               [](const TiffBuilder& b) {
                                 return std::vector<TEntry>{b.long_(0x0102, 2),
                                                            {0x2001, 7, 4, b.u32(0)},
                                                            b.ascii(0xb020, "Standard"),
                                                            b.long_(0xb021, 5500)};
                               }};
  LongBlock out = note_block(be, style, 0);
  const size_t preview_entry = out.note_at + 12 + 2 + 12;
  put_u32(out.block, preview_entry + 4, preview, be);
  put_u32(out.block, preview_entry + 8, uint32_t(out.block.size()), be);
  return out;
}

// ---- blocks that cost an export much work when it is not bounded ----

// Blocks laid out by hand, to scale; little-endian unless asked.
struct Raw {
  bool be = false;
  std::vector<uint8_t> b;
  explicit Raw(bool big_endian = false)
      : be(big_endian),
        b(big_endian ? std::vector<uint8_t>{'M', 'M', 0, 42, 0, 0, 0, 8}
                     : std::vector<uint8_t>{'I', 'I', 42, 0, 8, 0, 0, 0}) {}
  size_t ifd(uint16_t n) {  // an IFD of n zeroed entries at the end; its offset
    const size_t at = b.size() + b.size() % 2;
    b.resize(at + 2 + 12 * size_t(n) + 4, 0);
    put_u16(b, at, n, be);
    return at;
  }
  void entry(size_t ifd, size_t i, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    const size_t at = ifd + 2 + 12 * i;
    put_u16(b, at, tag, be);
    put_u16(b, at + 2, type, be);
    put_u32(b, at + 4, count, be);
    put_u32(b, at + 8, value, be);
  }
};

// Appends n SubIFDs, listed by IFD0's second entry, each with a value lying over the next one's
// directory; the last one's reaches past the block's end, so that dropping it rewrites its
// directory, which drops the value before it, and so on back to the first.
inline void append_cascade(Raw& r, size_t ifd0, uint32_t n) {
  const size_t list = r.b.size();
  r.b.resize(list + 4 * size_t(n), 0);
  r.entry(ifd0, 1, kTagSubIfds, kTiffLong, n, uint32_t(list));
  std::vector<size_t> dirs;
  for (uint32_t i = 0; i < n; ++i) {
    dirs.push_back(r.ifd(2));
    put_u32(r.b, list + 4 * i, uint32_t(dirs.back()), false);
  }
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t over = i + 1 < n ? uint32_t(dirs[i + 1]) : 0xFFFFFF00u;
    r.entry(dirs[i], 0, kTagImageDescription, kTiffUndefined, 20, over);
    r.entry(dirs[i], 1, kTagOrientation, kTiffShort, 1, 1);
  }
}

// A block of IFD0 and such a cascade of n SubIFDs.
inline std::vector<uint8_t> values_over_next_directory(uint32_t n) {
  Raw r;
  const size_t ifd0 = r.ifd(2);
  r.entry(ifd0, 0, kTagMake, kTiffAscii, 4, 0x006D6143);  // "Cam"
  append_cascade(r, ifd0, n);
  return r.b;
}

// IFD0 and an EXIF IFD whose next pointer starts a chain of n IFDs.
inline std::vector<uint8_t> sub_ifd_chain(uint32_t n) {
  Raw r;
  const size_t ifd0 = r.ifd(2);
  r.entry(ifd0, 0, kTagMake, kTiffAscii, 4, 0x006D6143);
  const size_t exif = r.ifd(1);
  r.entry(ifd0, 1, kTagExifIfd, kTiffLong, 1, uint32_t(exif));
  r.entry(exif, 0, kTagPixelXDimension, kTiffLong, 1, 4000);
  size_t last = exif;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t d = r.ifd(1);
    r.entry(d, 0, kTagOrientation, kTiffShort, 1, 1);
    put_u32(r.b, last + 2 + 12, uint32_t(d), false);  // one entry each
    last = d;
  }
  return r.b;
}

// Appends a bare-IFD maker note of `levels` IFDs, each leading to `per` one-entry IFDs; gives its
// offset (it runs to the block's end).
inline size_t note_tree(Raw& r, uint16_t levels, uint16_t per) {
  const size_t note = r.ifd(levels);
  for (uint16_t i = 0; i < levels; ++i) {
    const size_t level = r.ifd(per);
    r.entry(note, i, 0x4000 + i, kTiffIfd, 1, uint32_t(level));
    for (uint16_t j = 0; j < per; ++j) {
      const size_t leaf = r.ifd(1);
      r.entry(leaf, 0, 1, kTiffShort, 1, j);
      r.entry(level, j, 0x100 + j, kTiffIfd, 1, uint32_t(leaf));
    }
  }
  return note;
}

// Such a note made the value of the EXIF IFD's first entry.
inline void append_note_tree(Raw& r, size_t exif, uint16_t levels, uint16_t per) {
  const size_t note = note_tree(r, levels, per);
  r.entry(exif, 0, kTagMakerNote, kTiffUndefined, uint32_t(r.b.size() - note), uint32_t(note));
}

// n SubIFDs whose values lie over the next one's directory (as values_over_next_directory) and
// an EXIF IFD holding a Canon-style maker note of side x side directories.
inline std::vector<uint8_t> cascade_and_note(uint32_t n, uint16_t side) {
  Raw r;
  const size_t ifd0 = r.ifd(3);
  const size_t make = r.b.size();
  r.b.insert(r.b.end(), {'C', 'a', 'n', 'o', 'n', 0});
  r.entry(ifd0, 0, kTagMake, kTiffAscii, 6, uint32_t(make));
  append_cascade(r, ifd0, n);
  const size_t exif = r.ifd(1);
  r.entry(ifd0, 2, kTagExifIfd, kTiffLong, 1, uint32_t(exif));
  append_note_tree(r, exif, side, side);
  return r.b;
}

// A Canon-style maker note, a bare IFD, leading through IFDs of its own to about n more.
inline std::vector<uint8_t> note_of_many_directories(uint32_t n) {
  Raw r;
  const uint16_t a = uint16_t(std::clamp<uint32_t>(uint32_t(std::sqrt(double(n))), 1, 512));
  const uint16_t per = uint16_t(std::clamp<uint32_t>(n / a, 1, 512));
  const size_t ifd0 = r.ifd(2);
  const size_t exif = r.ifd(1);
  r.entry(ifd0, 1, kTagExifIfd, kTiffLong, 1, uint32_t(exif));
  const size_t make = r.b.size();
  r.b.insert(r.b.end(), {'C', 'a', 'n', 'o', 'n', 0});
  r.entry(ifd0, 0, kTagMake, kTiffAscii, 6, uint32_t(make));
  append_note_tree(r, exif, a, per);
  return r.b;
}

// 160 values each spanning most of the block, over n SubIFDs that each lose an entry.
inline std::vector<uint8_t> wide_values_over_directories(uint32_t n) {
  Raw r;
  const size_t ifd0 = r.ifd(162);
  r.entry(ifd0, 0, kTagMake, kTiffAscii, 4, 0x006D6143);
  const size_t list = r.b.size();
  r.b.resize(list + 4 * size_t(n), 0);
  r.entry(ifd0, 1, kTagSubIfds, kTiffLong, n, uint32_t(list));
  for (uint32_t i = 0; i < n; ++i) {
    const size_t d = r.ifd(2);
    put_u32(r.b, list + 4 * i, uint32_t(d), false);
    r.entry(d, 0, kTagImageDescription, kTiffUndefined, 20, 0xFFFFFF00u);
    r.entry(d, 1, kTagOrientation, kTiffShort, 1, 1);
  }
  const size_t from = list, to = r.b.size();
  r.b.resize(r.b.size() + 64, 'x');
  for (uint16_t i = 0; i < 160; ++i) {
    r.entry(ifd0, 2 + i, uint16_t(50000 + i), kTiffUndefined, uint32_t(to - from - i),
            uint32_t(from + i));
  }
  return r.b;
}

// ---- blocks that share what they lead to among many entries, and their twins ----

// IFD0 of a camera, as a Raw block's first IFD: Make "Cam", Orientation 6, an EXIF IFD of
// PixelX/YDimension 4000 x 3000 (and an ImageUniqueID lying past the block's end, which the
// export drops) and, between them, SubIFDs listing `subs` IFDs (at a list whose offset it gives
// in `list`, or inline for one). The SubIFDs' offsets are the caller's to write.
inline size_t camera_ifd0(Raw& r, uint32_t subs, size_t& list) {
  const size_t ifd0 = r.ifd(4);
  r.entry(ifd0, 0, kTagMake, kTiffAscii, 4, 0x006D6143);
  r.entry(ifd0, 1, kTagOrientation, kTiffShort, 1, 6);
  const size_t exif = r.ifd(3);
  r.entry(exif, 0, kTagPixelXDimension, kTiffLong, 1, 4000);
  r.entry(exif, 1, kTagPixelYDimension, kTiffLong, 1, 3000);
  r.entry(exif, 2, 42016, kTiffAscii, 33, 0xFFFFFF00u);
  list = subs > 1 ? r.b.size() : ifd0 + 2 + 2 * 12 + 8;
  if (subs > 1) r.b.resize(r.b.size() + 4 * size_t(subs), 0);
  r.entry(ifd0, 2, kTagSubIfds, kTiffLong, subs, uint32_t(list));
  r.entry(ifd0, 3, kTagExifIfd, kTiffLong, 1, uint32_t(exif));
  return ifd0;
}

// A camera's IFD0 and n SubIFDs, each with a next IFD whose strips are the `pieces` pieces of one
// array, their offsets and byte counts both: what one chain's strips read, every chain reads
// again. In the twin (`shared` false) the chains' entries have tags that name no strips, so the
// array is only their value.
inline std::vector<uint8_t> strips_shared_by_chains(uint32_t n, uint32_t pieces,
                                                    bool shared = true) {
  Raw r;
  size_t list = 0;
  camera_ifd0(r, n, list);
  // Pieces of 16 to 526 bytes at as many offsets, none joining the next.
  const size_t array = r.b.size();
  r.b.resize(array + 4 * size_t(pieces), 0);
  for (uint32_t i = 0; i < pieces; ++i) {
    put_u32(r.b, array + 4 * i, 16 + 2 * (i % 256), false);
  }
  for (uint32_t i = 0; i < n; ++i) {
    const size_t sub = r.ifd(1);
    r.entry(sub, 0, kTagImageDescription, kTiffAscii, 4, 0x00627553);  // "Sub"
    put_u32(r.b, list + 4 * i, uint32_t(sub), false);
    const size_t chained = r.ifd(2);
    put_u32(r.b, sub + 2 + 12, uint32_t(chained), false);
    r.entry(chained, 0, shared ? kTagStripOffsets : 50000, kTiffLong, pieces, uint32_t(array));
    r.entry(chained, 1, shared ? kTagStripByteCounts : 50001, kTiffLong, pieces, uint32_t(array));
  }
  return r.b;
}

// A camera's IFD0, a bare-IFD maker note of about n / 2 directories, and n MakerNote entries, in
// SubIFDs of up to 256 entries, all leading to it. In the twin (`shared` false) only the first
// entry is a MakerNote; the others have a tag that makes them values of the same bytes.
inline std::vector<uint8_t> note_shared_by_entries(uint32_t n, bool shared = true) {
  Raw r;
  const uint32_t subs = (n + 255) / 256;
  size_t list = 0;
  camera_ifd0(r, subs, list);
  std::vector<size_t> entries;
  for (uint32_t i = 0; i < subs; ++i) {
    const uint16_t here = uint16_t(std::min<uint32_t>(256, n - 256 * i));
    const size_t sub = r.ifd(here);
    put_u32(r.b, list + 4 * i, uint32_t(sub), false);
    for (uint16_t j = 0; j < here; ++j) entries.push_back(sub + 2 + 12 * size_t(j));
  }
  const uint16_t side = uint16_t(std::clamp<uint32_t>(uint32_t(std::sqrt(n / 2.0)), 1, 512));
  const size_t note = note_tree(r, side, side);
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = entries[i];
    put_u16(r.b, at, shared || i == 0 ? uint16_t(kTagMakerNote) : uint16_t(50000 + i % 256), false);
    put_u16(r.b, at + 2, kTiffUndefined, false);
    put_u32(r.b, at + 4, uint32_t(r.b.size() - note), false);
    put_u32(r.b, at + 8, uint32_t(note), false);
  }
  return r.b;
}

// A camera's IFD0 and n SubIFDs of one entry each, at starts that a table hashing them by
// multiplying with 2^64 / the golden ratio puts all in the first eighth of its slots (a table of
// at least twice as many slots as directories): such a table, probing linearly, spends about n^2
// probes placing them. In the twin (`colliding` false) the SubIFDs lie evenly spaced, as far
// apart on average.
inline std::vector<uint8_t> subifds_at_colliding_starts(uint32_t n, bool colliding = true) {
  Raw r;
  size_t list = 0;
  camera_ifd0(r, n, list);
  size_t slots = 64;
  while (slots < 2 * (size_t(n) + 8)) slots *= 2;
  const auto slot = [&](uint64_t start) {
    return size_t((start * 0x9E3779B97F4A7C15ull) >> 40) & (slots - 1);
  };
  const size_t base = r.b.size() + r.b.size() % 2;
  std::vector<size_t> starts;
  for (size_t at = base; starts.size() < n; at += 2) {
    if (slot(at) < slots / 8) {
      starts.push_back(at);
      at += 16;  // the 18 bytes of a one-entry IFD
    }
  }
  if (!colliding) {
    const size_t gap = n > 1 ? ((starts.back() - base) / (n - 1) + 1) & ~size_t(1) : 18;
    for (uint32_t i = 0; i < n; ++i) starts[i] = base + gap * i;
  }
  r.b.resize(starts.back() + 18, 0);
  for (uint32_t i = 0; i < n; ++i) {
    put_u32(r.b, list + 4 * size_t(i), uint32_t(starts[i]), false);
    put_u16(r.b, starts[i], 1, false);
    r.entry(starts[i], 0, kTagImageDescription, kTiffAscii, 4, 0x00627553);  // "Sub"
  }
  return r.b;
}

// ---- camera blocks with maker notes the export does not walk ----

// Maker notes in layouts the export does not walk: a header as the maker writes it, then bytes
// whose reach cannot be told.
struct OpaqueNote {
  const char* name;
  const char* make;
  std::string header;
};

inline const std::vector<OpaqueNote>& opaque_notes() {
  using namespace std::string_literals;
  static const std::vector<OpaqueNote> notes = {
      {"Casio", "CASIO COMPUTER CO.,LTD.", "QVC\0\0\0"s},
      {"Leica", "Leica Camera AG", "LEICA\0\0\0"s},
      {"Sigma", "SIGMA", "SIGMA\0\0\0\x01\0"s},
      {"Kodak", "EASTMAN KODAK COMPANY", "KDK INFO"s},
      {"Ricoh", "RICOH", "Ricoh\0\0\0"s},
  };
  return notes;
}

// A camera's block: IFD0 (Make, Model, Orientation 6, resolution, Software, date), an EXIF IFD of
// 30 entries with PixelX/YDimension 4000 x 3000 and a maker note of `note` bytes in the layout
// given, a GPS IFD, and IFD1 with a JPEG thumbnail of `thumbnail` bytes, last in the block.
inline LongBlock camera_block(bool be, const OpaqueNote& layout, uint32_t note,
                              uint32_t thumbnail) {
  TiffBuilder b(be);
  const auto rational = [&](uint16_t tag, uint32_t n, uint32_t d) {
    Buf v = b.u32(n);
    const Buf den = b.u32(d);
    v.insert(v.end(), den.begin(), den.end());
    return TEntry{tag, kTiffRational, 1, v};
  };
  TIfd ifd0{{b.ascii(kTagMake, layout.make), b.ascii(kTagModel, "Model 1"),
             b.short_(kTagOrientation, 6), rational(kTagXResolution, 72, 1),
             rational(kTagYResolution, 72, 1), b.short_(kTagResolutionUnit, 2),
             b.ascii(kTagSoftware, "Ver.1.00"), b.ascii(kTagDateTime, "2024:01:02 03:04:05")}};
  Buf body(layout.header.begin(), layout.header.end());
  body.resize(std::max<size_t>(note, body.size()), 'm');
  // Casio's note holds an IFD behind its header, in the block's byte order: PreviewImageSize
  // 640 x 480 in its value field, so that a reader that knows the layout finds a tag in it.
  if (layout.header.starts_with("QVC") && body.size() >= 6 + 18) {
    put_u16(body, 6, 1, be);
    put_u16(body, 8, 2, be);
    put_u16(body, 10, kTiffShort, be);
    put_u32(body, 12, 2, be);
    put_u16(body, 16, 640, be);
    put_u16(body, 18, 480, be);
    put_u32(body, 20, 0, be);
  }
  TIfd exif{{rational(33434, 1, 250),
             rational(33437, 28, 10),
             b.short_(34850, 2),
             b.short_(34855, 200),
             b.raw(36864, kTiffUndefined, "0230"),
             b.ascii(36867, "2024:01:02 03:04:05"),
             b.ascii(36868, "2024:01:02 03:04:05"),
             b.raw(37121, kTiffUndefined, std::string("\1\2\3\0", 4)),
             rational(37380, 0, 3),
             rational(37381, 30, 10),
             b.short_(37383, 5),
             b.short_(37384, 0),
             b.short_(37385, 16),
             rational(37386, 50, 1),
             {kTagMakerNote, kTiffUndefined, uint32_t(body.size()), body},
             b.raw(37510, kTiffUndefined, std::string(16, ' ')),
             b.raw(40960, kTiffUndefined, "0100"),
             b.short_(40961, 1),
             b.long_(kTagPixelXDimension, 4000),
             b.long_(kTagPixelYDimension, 3000),
             b.short_(41495, 2),
             b.raw(41728, kTiffUndefined, "\3"),
             b.raw(41729, kTiffUndefined, "\1"),
             b.short_(41985, 0),
             b.short_(41986, 0),
             b.short_(41987, 0),
             rational(41988, 1, 1),
             b.short_(41989, 42),
             b.short_(41990, 0),
             b.short_(41992, 0)}};
  TIfd gps{{b.raw(0, kTiffByte, std::string("\2\3\0\0", 4)), b.ascii(1, "N"), b.ascii(3, "E")}};
  TIfd ifd1{{b.short_(259, 6), b.long_(513, 0), b.long_(514, thumbnail)}};
  LongBlock out{b.build(ifd0, exif, gps, ifd1)};
  Buf& v = out.block;
  const auto exif_at = parse_ifd(v, be, get_u32(v, 8 + 2 + 8 * 12 + 8, be));
  out.note_at = get_u32(v, exif_at->entries[14].value_pos, be);
  const size_t ifd1_at = get_u32(v, 8 + 2 + 10 * 12, be);
  put_u32(v, ifd1_at + 2 + 12 + 8, uint32_t(v.size()), be);
  v.push_back(0xFF);
  v.push_back(0xD8);
  v.resize(v.size() + thumbnail - 4, 't');
  v.push_back(0xFF);
  v.push_back(0xD9);
  return out;
}

}  // namespace bw::test
