#include "formats/tiff_patch.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

namespace bw {
namespace {

constexpr uint16_t kExifPointer = 34665;
constexpr uint16_t kPixelX = 40962;
constexpr uint16_t kPixelY = 40963;
constexpr size_t kMaxEntries = 512;

bool seven_bit(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return uint8_t(c) >= 0x80; });
}

struct Ifd0 {
  TiffHeader header;
  IfdTable table;
};

std::optional<Ifd0> read_ifd0(std::span<const uint8_t> block) {
  const auto h = tiff_header(block);
  if (!h) return std::nullopt;
  auto t = parse_ifd(block, h->big_endian, h->ifd0);
  if (!t) return std::nullopt;
  return Ifd0{*h, std::move(*t)};
}

}  // namespace

ByteVec minimal_exif(std::string_view software) {
  ByteVec value(software.begin(), software.end());
  for (uint8_t& c : value) {
    if (c == 0 || c >= 0x80) c = '?';
  }
  value.push_back(0);
  const auto len = uint32_t(value.size());

  ByteVec b(len > 4 ? 38 + len : 38, 0);
  const uint8_t head[] = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 2, 0};
  std::memcpy(b.data(), head, sizeof head);
  put_u16(b, 10, 274, false);
  put_u16(b, 12, kTiffShort, false);
  put_u32(b, 14, 1, false);
  put_u16(b, 18, 1, false);
  put_u16(b, 22, 305, false);
  put_u16(b, 24, kTiffAscii, false);
  put_u32(b, 26, len, false);
  if (len > 4) {
    put_u32(b, 30, 38, false);
    std::memcpy(b.data() + 38, value.data(), len);
  } else {
    std::memcpy(b.data() + 30, value.data(), len);
  }
  return b;
}

bool patch_pixel_dimensions(std::span<uint8_t> block, uint32_t width, uint32_t height) {
  const auto ifd0 = read_ifd0(block);
  if (!ifd0) return false;
  const bool be = ifd0->header.big_endian;
  const auto ptr =
      std::find_if(ifd0->table.entries.begin(), ifd0->table.entries.end(),
                   [](const IfdEntry& e) { return e.tag == kExifPointer && e.type == kTiffLong; });
  if (ptr == ifd0->table.entries.end() || !range_inside(ptr->value_pos, 4, block.size())) {
    return false;
  }
  const auto sub = parse_ifd(block, be, get_u32(block, ptr->value_pos, be));
  if (!sub) return false;

  bool wrote = false;
  for (const IfdEntry& e : sub->entries) {
    if ((e.tag != kPixelX && e.tag != kPixelY) || e.count != 1) continue;
    const uint32_t v = e.tag == kPixelX ? width : height;
    if (e.type == kTiffShort && v <= 0xFFFF && range_inside(e.value_pos, 2, block.size())) {
      put_u16(block, e.value_pos, uint16_t(v), be);
      wrote = true;
    } else if (e.type == kTiffLong && range_inside(e.value_pos, 4, block.size())) {
      put_u32(block, e.value_pos, v, be);
      wrote = true;
    }
  }
  return wrote;
}

namespace {

constexpr uint16_t kGpsPointer = 34853;
constexpr uint16_t kInteropPointer = 40965;
constexpr uint16_t kSubIfdsPointer = 330;
constexpr uint16_t kMakerNote = 37500;

// Entries whose values hold offsets into the block that are not followed here: a maker note's
// own structure, and the strips, tiles or JPEG stream of an IFD. The bytes they lead to may lie
// anywhere, behind the last IFD too.
bool points_unseen(uint16_t tag) {
  switch (tag) {
    case 273:  // StripOffsets
    case 288:  // FreeOffsets
    case 324:  // TileOffsets
    case 513:  // JPEGInterchangeFormat
    case kMakerNote:
      return true;
    default:
      return false;
  }
}

// The offset and byte-count entries of an IFD's strips, tiles, free space or JPEG stream: the
// data they describe lies wherever their offsets lead.
bool describes_data(uint16_t tag) {
  switch (tag) {
    case 273:  // StripOffsets
    case 279:  // StripByteCounts
    case 288:  // FreeOffsets
    case 289:  // FreeByteCounts
    case 324:  // TileOffsets
    case 325:  // TileByteCounts
    case 513:  // JPEGInterchangeFormat
    case 514:  // JPEGInterchangeFormatLength
      return true;
    default:
      return false;
  }
}

bool is_pointer_tag(uint16_t tag) {
  return tag == kExifPointer || tag == kGpsPointer || tag == kInteropPointer ||
         tag == kSubIfdsPointer;
}

// Bytes an element of the type takes (a sub-IFD pointer's type too); 0 for a type we don't know.
uint64_t element_size(uint16_t type) { return type == kTiffIfd ? 4 : tiff_type_size(type); }

// Readers take the GPS IFD's tags as GPS fields, never as pointers; every other IFD's pointers
// are followed, wherever they stand.
enum class Kind : uint8_t { Ifd0, Sub, Gps };

// A sound block nests three deep (IFD0, EXIF, interoperability); a pointer nested far deeper is
// dropped, which keeps the walk's recursion short.
constexpr int kMaxDepth = 8;

// The IFDs a sub-IFD pointer entry leads to: one for the EXIF, GPS and interoperability
// pointers, one or more for SubIFDs.
std::optional<Kind> pointer_kind(const IfdEntry& e) {
  if (e.count == 0 || (e.type != kTiffLong && e.type != kTiffIfd)) return std::nullopt;
  switch (e.tag) {
    case kExifPointer:
    case kInteropPointer:
      return e.count == 1 ? std::optional(Kind::Sub) : std::nullopt;
    case kGpsPointer:
      return e.count == 1 ? std::optional(Kind::Gps) : std::nullopt;
    case kSubIfdsPointer:
      return Kind::Sub;
    default:
      return std::nullopt;
  }
}

// Whether [start, end) overlaps one of the ranges (start to end), which never overlap each other:
// only the last one starting before `end` can reach `start`.
bool overlaps(const std::map<uint64_t, uint64_t>& ranges, uint64_t start, uint64_t end) {
  auto it = ranges.lower_bound(end);
  return it != ranges.begin() && std::prev(it)->second > start;
}

struct Unfollowable {
  std::span<uint8_t> block;
  bool be = false;
  std::map<uint64_t, uint64_t> met;  // the byte ranges of the IFDs and lists met, start to end
  bool dropped = false;
  bool chain_cut = false;
  uint64_t reach = 8;   // where the bytes a reader still reaches end
  bool opaque = false;  // a kept value may lead anywhere: the block keeps its length
  // Walks that make a block fit also drop the pointer tags that are not followed as pointers (a
  // reader may still follow them), and the entries of strips, tiles and JPEG streams.
  bool drop_stray_pointers = false;
  bool drop_data = false;
  std::vector<uint32_t> unlinked;  // the IFDs whose chains were cut from a sub-IFD

  bool overlaps_met(uint64_t start, uint64_t end) const { return overlaps(met, start, end); }

  // Cleans every IFD a pointer entry leads to; false when one of them cannot be read or
  // overlaps one met before, so that the entry goes.
  bool follow(const IfdEntry& e, Kind target, int depth) {
    if (depth >= kMaxDepth) return false;
    uint64_t at = e.value_pos;
    if (e.count > 1) {
      at = get_u32(block, e.value_pos, be);
      const uint64_t end = at + uint64_t(e.count) * 4;
      // The list is kept apart from the IFDs, whose cleaning would rewrite it.
      if (!range_inside(at, end - at, block.size()) || overlaps_met(at, end)) return false;
      met.emplace(at, end);
      reach = std::max(reach, end);
    }
    for (uint32_t i = 0; i < e.count; ++i, at += 4) {
      if (!clean(get_u32(block, at, be), target, depth + 1)) return false;
    }
    return true;
  }

  // Cleans the IFD at `offset` and the sub-IFDs it points to; false when it cannot be read or
  // overlaps one met before, so that its pointer goes. IFD0 alone has a next IFD, so a
  // sub-IFD's chain is cut.
  bool clean(uint64_t offset, Kind kind, int depth) {
    auto table = parse_ifd(block, be, offset);
    if (!table) return false;
    const uint64_t end = table->next_pos + 4;
    if (overlaps_met(offset, end)) return false;
    met.emplace(offset, end);
    reach = std::max(reach, end);
    if (kind != Kind::Ifd0 && get_u32(block, table->next_pos, be) != 0) {
      unlinked.push_back(get_u32(block, table->next_pos, be));
      put_u32(block, table->next_pos, 0, be);
      dropped = chain_cut = true;
    }
    std::vector<const IfdEntry*> kept;
    for (const IfdEntry& e : table->entries) {
      const auto target = kind == Kind::Gps ? std::nullopt : pointer_kind(e);
      bool keep = true;
      if ((drop_stray_pointers && kind != Kind::Gps && !target && is_pointer_tag(e.tag)) ||
          (drop_data && describes_data(e.tag))) {
        keep = false;
      } else if (target) {
        keep = follow(e, *target, depth);
      } else if (const uint64_t size = element_size(e.type); size != 0) {
        const uint64_t bytes = size * e.count;
        keep = bytes <= 4 || range_inside(get_u32(block, e.value_pos, be), bytes, block.size());
        if (keep && bytes > 4) reach = std::max(reach, get_u32(block, e.value_pos, be) + bytes);
      } else {
        opaque = true;
      }
      if (keep && points_unseen(e.tag)) opaque = true;
      if (keep) kept.push_back(&e);
    }
    if (kept.size() == table->entries.size()) return true;
    if (kept.empty() && kind != Kind::Ifd0) return false;  // nothing left to point to
    dropped = true;
    uint8_t next[4];
    std::memcpy(next, block.data() + table->next_pos, 4);
    size_t at = size_t(offset) + 2;
    for (const IfdEntry* e : kept) {
      std::memmove(block.data() + at, block.data() + e->value_pos - 8, 12);
      at += 12;
    }
    std::memcpy(block.data() + at, next, 4);
    std::memset(block.data() + at + 4, 0, size_t(end) - at - 4);
    put_u16(block, size_t(offset), uint16_t(kept.size()), be);
    return true;
  }
};

// drop_unfollowable on a block that may shrink, with what the walk found.
struct Cleaned {
  bool dropped = false;
  std::vector<uint32_t> unlinked;
};

Cleaned clean_block(ByteVec& block) {
  const auto h = tiff_header(block);
  if (!h) return {};
  Unfollowable u{block, h->big_endian};
  u.clean(h->ifd0, Kind::Ifd0, 0);
  Cleaned c{u.dropped, std::move(u.unlinked)};
  const auto ifd0 = read_ifd0(block);
  if (u.chain_cut && !u.opaque && u.reach < block.size() && ifd0 &&
      get_u32(block, ifd0->table.next_pos, h->big_endian) == 0) {
    block.resize(size_t(u.reach));
  }
  return c;
}

// Element i of a SHORT or LONG entry, when it lies inside the block.
std::optional<uint32_t> element(std::span<const uint8_t> b, bool be, const IfdEntry& e,
                                uint32_t i) {
  const uint64_t size = e.type == kTiffShort ? 2 : e.type == kTiffLong ? 4 : 0;
  if (size == 0 || i >= e.count) return std::nullopt;
  uint64_t at = e.value_pos + size * i;
  if (size * e.count > 4) at = uint64_t(get_u32(b, e.value_pos, be)) + size * i;
  if (!range_inside(at, size, b.size())) return std::nullopt;
  return size == 2 ? get_u16(b, size_t(at), be) : get_u32(b, size_t(at), be);
}

// The bytes of IFDs that no kept entry leads to: each IFD of a cut chain, its values, and the
// thumbnail, strips or tiles it describes.
struct DeadBytes {
  std::span<const uint8_t> block;
  bool be = false;
  uint64_t budget = 0;  // strips and tiles read over all chains
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  std::map<uint64_t, uint64_t> tables;

  void add(uint64_t at, uint64_t len) {
    if (len != 0 && range_inside(at, len, block.size())) ranges.emplace_back(at, at + len);
  }

  void add_chain(uint64_t at) {
    while (at != 0) {
      const auto t = parse_ifd(block, be, at);
      if (!t) return;
      const uint64_t end = t->next_pos + 4;
      if (overlaps(tables, at, end)) return;  // a loop, or an IFD met before
      tables.emplace(at, end);
      add(at, end - at);
      // Offsets and byte counts of the strips, the tiles and the JPEG thumbnail.
      constexpr uint16_t kPieceTags[3][2] = {{273, 279}, {324, 325}, {513, 514}};
      const IfdEntry* pieces[3][2] = {};
      for (const IfdEntry& e : t->entries) {
        const uint64_t bytes = element_size(e.type) * e.count;
        if (bytes > 4) add(get_u32(block, e.value_pos, be), bytes);
        for (int k = 0; k < 3; ++k) {
          for (int w = 0; w < 2; ++w) {
            if (e.tag == kPieceTags[k][w] && !pieces[k][w]) pieces[k][w] = &e;
          }
        }
      }
      for (const auto& [offsets, counts] : pieces) {
        if (!offsets || !counts) continue;
        for (uint32_t i = 0; i < std::min(offsets->count, counts->count) && budget != 0; ++i) {
          --budget;
          const auto o = element(block, be, *offsets, i), n = element(block, be, *counts, i);
          if (!o || !n) break;
          add(*o, *n);
        }
      }
      at = get_u32(block, t->next_pos, be);
    }
  }

  // Where the block's trailing run of dead bytes begins, the zero bytes that pad them to a
  // word included; never before `floor`.
  uint64_t tail_start(uint64_t floor) {
    std::sort(ranges.begin(), ranges.end());
    std::map<uint64_t, uint64_t> merged;  // end to start
    for (auto [start, end] : ranges) {
      if (!merged.empty() && start <= std::prev(merged.end())->first) {
        const auto last = std::prev(merged.end());
        start = last->second;
        end = std::max(end, last->first);
        merged.erase(last);
      }
      merged.emplace(end, start);
    }
    uint64_t c = block.size();
    for (bool moved = true; moved && c > floor;) {
      moved = false;
      uint64_t z = c;
      for (int pad = 0; pad < 4 && z > floor; ++pad) {
        const auto r = merged.lower_bound(z);  // the first range ending at or after z
        if (r != merged.end() && r->second < z) {
          c = r->second;
          moved = true;
          break;
        }
        if (block[size_t(z - 1)] != 0) break;
        --z;
      }
    }
    return std::max(c, floor);
  }
};

// The block's directories written anew, one after another: the IFDs reached from IFD0 with their
// values, less the entries whose offsets are not followed (a maker note; strips, tiles or a JPEG
// stream) or whose type we don't know, since their bytes would lose their places.
struct Packer {
  std::span<const uint8_t> src;
  bool be = false;
  ByteVec out;
  bool over = false;  // the block outgrew an APP1 segment
  std::set<uint64_t> written;

  // Appends `n` zero bytes at a word boundary; their offset, or nothing once the block would
  // outgrow the segment.
  std::optional<size_t> append(size_t n) {
    const size_t at = out.size() + out.size() % 2;
    if (at + n > kMaxExifBlock) {
      over = true;
      return std::nullopt;
    }
    out.resize(at + n, 0);
    return at;
  }

  // Writes the IFD at `offset`, then its values, then its sub-IFDs; its new offset, or nothing
  // when it keeps no entry.
  std::optional<uint32_t> write(uint64_t offset, Kind kind, int depth) {
    const auto table = parse_ifd(src, be, offset);
    if (over || depth >= kMaxDepth || !table || !written.insert(offset).second) {
      return std::nullopt;
    }
    std::vector<const IfdEntry*> kept;
    for (const IfdEntry& e : table->entries) {
      if (points_unseen(e.tag) || describes_data(e.tag)) continue;
      if (kind != Kind::Gps && is_pointer_tag(e.tag)) {
        if (pointer_kind(e)) kept.push_back(&e);
        continue;
      }
      if (tiff_type_size(e.type) == 0) continue;  // a type we don't know
      const uint64_t bytes = uint64_t(tiff_type_size(e.type)) * e.count;
      if (bytes > 4 && !range_inside(get_u32(src, e.value_pos, be), bytes, src.size())) continue;
      kept.push_back(&e);
    }
    if (kept.empty()) return std::nullopt;
    const auto at = append(2 + 12 * kept.size() + 4);
    if (!at) return std::nullopt;
    auto entry_pos = [&](size_t i) { return *at + 2 + 12 * i; };
    for (size_t i = 0; i < kept.size(); ++i) {
      const IfdEntry& e = *kept[i];
      std::memcpy(out.data() + entry_pos(i), src.data() + e.value_pos - 8, 12);
      const uint64_t bytes = uint64_t(tiff_type_size(e.type)) * e.count;
      if ((kind != Kind::Gps && is_pointer_tag(e.tag)) || bytes <= 4) continue;
      const auto value = append(size_t(bytes));
      if (!value) return std::nullopt;
      std::memcpy(out.data() + *value, src.data() + get_u32(src, e.value_pos, be), size_t(bytes));
      put_u32(out, entry_pos(i) + 8, uint32_t(*value), be);
    }
    // The sub-IFDs; a pointer none of whose IFDs keeps an entry goes, the entries behind it
    // closing up.
    size_t n = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
      const IfdEntry& e = *kept[i];
      const auto target = kind == Kind::Gps ? std::nullopt : pointer_kind(e);
      if (target) {
        std::vector<uint32_t> targets;
        for (uint32_t k = 0; k < e.count; ++k) {
          const uint64_t from =
              e.count == 1 ? e.value_pos : uint64_t(get_u32(src, e.value_pos, be)) + 4 * k;
          if (!range_inside(from, 4, src.size())) break;
          if (auto w = write(get_u32(src, size_t(from), be), *target, depth + 1)) {
            targets.push_back(*w);
          }
          if (over) return std::nullopt;
        }
        if (targets.empty()) continue;
        put_u32(out, entry_pos(i) + 4, uint32_t(targets.size()), be);
        if (targets.size() == 1) {
          put_u32(out, entry_pos(i) + 8, targets[0], be);
        } else {
          const auto list = append(4 * targets.size());
          if (!list) return std::nullopt;
          for (size_t k = 0; k < targets.size(); ++k) {
            put_u32(out, *list + 4 * k, targets[k], be);
          }
          put_u32(out, entry_pos(i) + 8, uint32_t(*list), be);
        }
      }
      if (n != i) std::memmove(out.data() + entry_pos(n), out.data() + entry_pos(i), 12);
      ++n;
    }
    put_u16(out, *at, uint16_t(n), be);
    std::memset(out.data() + entry_pos(n), 0, 12 * (kept.size() - n) + 4);
    return uint32_t(*at);
  }
};

// Nothing when IFD0 keeps no entry or the directories alone outgrow an APP1 segment.
std::optional<ByteVec> pack(std::span<const uint8_t> block) {
  const auto h = tiff_header(block);
  if (!h) return std::nullopt;
  Packer p{block, h->big_endian};
  p.out.assign(block.begin(), block.begin() + 8);
  const auto ifd0 = p.write(h->ifd0, Kind::Ifd0, 0);
  if (!ifd0) return std::nullopt;
  put_u32(p.out, 4, *ifd0, h->big_endian);
  return std::move(p.out);
}
}  // namespace

bool drop_unfollowable(std::span<uint8_t> block) {
  const auto h = tiff_header(block);
  if (!h) return false;
  Unfollowable u{block, h->big_endian};
  u.clean(h->ifd0, Kind::Ifd0, 0);
  return u.dropped;
}

bool drop_unfollowable(ByteVec& block) { return clean_block(block).dropped; }

bool fit_exif_block(ByteVec& block, std::span<const uint8_t> source) {
  const Cleaned c = clean_block(block);
  const auto ifd0 = read_ifd0(block);
  if (block.size() <= kMaxExifBlock || !ifd0) return c.dropped;
  const bool be = ifd0->header.big_endian;
  ByteVec cut = block;
  Unfollowable u{cut, be};
  u.drop_stray_pointers = true;
  u.clean(ifd0->header.ifd0, Kind::Ifd0, 0);
  if (!read_ifd0(cut)) return c.dropped;

  // First the bytes no kept entry leads to: the chain unlinked from IFD0 (the thumbnail) and
  // those cut from the sub-IFDs, where they trail the block. Whatever else lies behind the
  // reached bytes stays, since a maker note may lead there.
  DeadBytes dead{block, be, block.size() / 4};
  if (const auto source_ifd0 = read_ifd0(source);
      source_ifd0 && range_inside(source_ifd0->table.next_pos, 4, source.size())) {
    dead.add_chain(get_u32(source, source_ifd0->table.next_pos, be));
  }
  for (const uint32_t at : c.unlinked) dead.add_chain(at);
  if (const uint64_t tail = dead.tail_start(u.reach); tail <= kMaxExifBlock) {
    cut.resize(size_t(tail));
    block = std::move(cut);
    return true;
  }

  // Then what only unfollowed offsets reach: the block ends where the bytes a reader reaches
  // end, a maker note's own bytes included. The strips, tiles or JPEG stream of a kept IFD,
  // which may lie behind that end, go with their entries.
  Unfollowable v{cut, be};
  v.drop_stray_pointers = v.drop_data = true;
  v.clean(ifd0->header.ifd0, Kind::Ifd0, 0);
  if (v.reach <= kMaxExifBlock && read_ifd0(cut)) {
    cut.resize(size_t(v.reach));
    block = std::move(cut);
    return true;
  }

  // Last, the directories alone, written anew one after another.
  if (auto packed = pack(cut)) {
    block = std::move(*packed);
    return true;
  }
  return c.dropped;
}

bool cut_ifd_chain(std::span<uint8_t> block) {
  const auto ifd0 = read_ifd0(block);
  if (!ifd0 || !range_inside(ifd0->table.next_pos, 4, block.size())) return false;
  put_u32(block, ifd0->table.next_pos, 0, ifd0->header.big_endian);
  return true;
}

bool set_ascii_in_place(std::span<uint8_t> block, uint16_t tag, std::string_view text) {
  if (!seven_bit(text)) return false;
  const auto ifd0 = read_ifd0(block);
  if (!ifd0) return false;
  const bool be = ifd0->header.big_endian;
  const auto e =
      std::find_if(ifd0->table.entries.begin(), ifd0->table.entries.end(),
                   [tag](const IfdEntry& x) { return x.tag == tag && x.type == kTiffAscii; });
  if (e == ifd0->table.entries.end()) return false;
  const uint64_t len = uint64_t(text.size()) + 1;
  if (e->count < len) return false;

  uint64_t place = e->value_pos;
  if (e->count > 4) {
    if (!range_inside(e->value_pos, 4, block.size())) return false;
    place = get_u32(block, e->value_pos, be);
  }
  if (!range_inside(place, e->count, block.size())) return false;

  std::memset(block.data() + place, 0, e->count);
  if (len > 4) {
    std::memcpy(block.data() + place, text.data(), text.size());
  } else {
    std::memset(block.data() + e->value_pos, 0, 4);
    std::memcpy(block.data() + e->value_pos, text.data(), text.size());
  }
  put_u32(block, e->value_pos - 4, uint32_t(len), be);
  return true;
}

std::vector<IfdEntry> kept_entries(std::span<const IfdEntry> entries, uint16_t tag) {
  std::vector<IfdEntry> out;
  for (const IfdEntry& e : entries) {
    if (e.tag != tag) out.push_back(e);
  }
  return out;
}

bool set_ascii_tag(ByteVec& block, uint16_t tag, std::string_view text) {
  if (set_ascii_in_place(block, tag, text)) return true;
  if (!seven_bit(text)) return false;
  const auto ifd0 = read_ifd0(block);
  if (!ifd0 || !range_inside(ifd0->table.next_pos, 4, block.size())) return false;
  const bool be = ifd0->header.big_endian;
  uint8_t next[4];
  std::memcpy(next, block.data() + ifd0->table.next_pos, 4);

  const auto kept = kept_entries(ifd0->table.entries, tag);
  if (kept.size() >= kMaxEntries) return false;
  const size_t at = size_t(
      std::find_if(kept.begin(), kept.end(), [tag](const IfdEntry& e) { return e.tag > tag; }) -
      kept.begin());

  const size_t len = text.size() + 1;
  const size_t n = kept.size() + 1;
  const size_t pad = block.size() % 2;
  const size_t start = block.size() + pad;
  const size_t values = start + 2 + 12 * n + 4;
  const size_t total = values + (len > 4 ? len : 0);
  if (total > kMaxExifBlock) return false;

  ByteVec out = block;  // built aside, so a failed allocation leaves the block as it was
  out.resize(total, 0);
  put_u16(out, start, uint16_t(n), be);
  for (size_t i = 0, k = 0; i < n; ++i) {
    const size_t pos = start + 2 + 12 * i;
    if (i == at) {
      put_u16(out, pos, tag, be);
      put_u16(out, pos + 2, kTiffAscii, be);
      put_u32(out, pos + 4, uint32_t(len), be);
      if (len > 4) {
        put_u32(out, pos + 8, uint32_t(values), be);
      } else {
        std::memcpy(out.data() + pos + 8, text.data(), text.size());
      }
    } else {
      std::memcpy(out.data() + pos, block.data() + kept[k++].value_pos - 8, 12);
    }
  }
  std::memcpy(out.data() + values - 4, next, 4);
  if (len > 4) std::memcpy(out.data() + values, text.data(), text.size());
  put_u32(out, 4, uint32_t(start), be);
  block = std::move(out);
  return true;
}

}  // namespace bw
