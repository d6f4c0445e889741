#include "formats/tiff_patch.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>

namespace bw {
namespace {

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
  put_u16(b, 10, kTagOrientation, false);
  put_u16(b, 12, kTiffShort, false);
  put_u32(b, 14, 1, false);
  put_u16(b, 18, 1, false);
  put_u16(b, 22, kTagSoftware, false);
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
                   [](const IfdEntry& e) { return e.tag == kTagExifIfd && e.type == kTiffLong; });
  if (ptr == ifd0->table.entries.end() || !range_inside(ptr->value_pos, 4, block.size())) {
    return false;
  }
  const auto sub = parse_ifd(block, be, get_u32(block, ptr->value_pos, be));
  if (!sub) return false;

  bool wrote = false;
  for (const IfdEntry& e : sub->entries) {
    if ((e.tag != kTagPixelXDimension && e.tag != kTagPixelYDimension) || e.count != 1) continue;
    const uint32_t v = e.tag == kTagPixelXDimension ? width : height;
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

// Entries whose values hold offsets into the block that are not followed here: a maker note's
// own structure, and the strips, tiles or JPEG stream of an IFD. The bytes they lead to may lie
// anywhere, behind the last IFD too.
bool points_unseen(uint16_t tag) {
  switch (tag) {
    case kTagStripOffsets:
    case kTagFreeOffsets:
    case kTagTileOffsets:
    case kTagJpegOffset:
    case kTagMakerNote:
      return true;
    default:
      return false;
  }
}

// The offset and byte-count entries of an IFD's strips, tiles, free space or JPEG stream: the
// data they describe lies wherever their offsets lead.
constexpr uint16_t kDataTags[4][2] = {{kTagStripOffsets, kTagStripByteCounts},
                                      {kTagTileOffsets, kTagTileByteCounts},
                                      {kTagJpegOffset, kTagJpegLength},
                                      {kTagFreeOffsets, kTagFreeByteCounts}};

bool describes_data(uint16_t tag) {
  return std::ranges::any_of(kDataTags,
                             [tag](const auto& pair) { return pair[0] == tag || pair[1] == tag; });
}

bool is_pointer_tag(uint16_t tag) {
  return tag == kTagExifIfd || tag == kTagGpsIfd || tag == kTagInteropIfd || tag == kTagSubIfds;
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
    case kTagExifIfd:
    case kTagInteropIfd:
      return e.count == 1 ? std::optional(Kind::Sub) : std::nullopt;
    case kTagGpsIfd:
      return e.count == 1 ? std::optional(Kind::Gps) : std::nullopt;
    case kTagSubIfds:
      return Kind::Sub;
    default:
      return std::nullopt;
  }
}

// A set of the block's bytes, a bit for each: it takes an eighth of the block however many
// ranges go in, where a map of ranges took some 50 bytes for each IFD of a long chain.
struct ByteSet {
  std::vector<uint64_t> words;

  explicit ByteSet(size_t size) : words(size / 64 + 1, 0) {}

  bool has(uint64_t at) const { return words[at >> 6] >> (at & 63) & 1; }

  // Whether a byte of [start, end) is in the set; with `add`, puts them all in.
  bool any(uint64_t start, uint64_t end, bool add = false) {
    bool found = false;
    while (start < end) {
      const uint64_t w = start >> 6, lo = start & 63;
      const uint64_t hi = std::min<uint64_t>(64, lo + (end - start));
      const uint64_t mask =
          (hi == 64 ? ~uint64_t(0) : (uint64_t(1) << hi) - 1) & ~((uint64_t(1) << lo) - 1);
      found = found || (words[w] & mask) != 0;
      if (add) words[w] |= mask;
      start += hi - lo;
    }
    return found;
  }
  void add(uint64_t start, uint64_t end) { any(start, end, true); }

  // The start of the run of bytes in the set that holds `at`.
  uint64_t run_start(uint64_t at) const {
    uint64_t w = at >> 6;
    uint64_t gaps = ~words[w] & (((at & 63) == 63 ? 0 : uint64_t(2) << (at & 63)) - 1);
    while (gaps == 0) {
      if (w == 0) return 0;
      gaps = ~words[--w];
    }
    return w * 64 + uint64_t(64 - std::countl_zero(gaps));
  }
};

struct Unfollowable {
  std::span<uint8_t> block;
  bool be = false;
  ByteSet met;  // the bytes of the IFDs and lists met
  bool dropped = false;
  bool chain_cut = false;
  uint64_t reach = 8;   // where the bytes a reader still reaches end
  bool opaque = false;  // a kept value may lead anywhere: the block keeps its length
  // Walks that make a block fit also drop the pointer tags that are not followed as pointers (a
  // reader may still follow them), and the entries of strips, tiles and JPEG streams; before an
  // append behind a cut, the maker note too.
  bool drop_stray_pointers = false;
  bool drop_data = false;
  bool drop_maker_note = false;
  std::vector<uint32_t> unlinked;  // the IFDs whose chains were cut from a sub-IFD

  Unfollowable(std::span<uint8_t> b, bool big_endian) : block(b), be(big_endian), met(b.size()) {}

  // Cleans every IFD a pointer entry leads to; false when one of them cannot be read or
  // overlaps one met before, so that the entry goes.
  bool follow(const IfdEntry& e, Kind target, int depth) {
    if (depth >= kMaxDepth) return false;
    uint64_t at = e.value_pos;
    if (e.count > 1) {
      at = get_u32(block, e.value_pos, be);
      const uint64_t end = at + uint64_t(e.count) * 4;
      // The list is kept apart from the IFDs, whose cleaning would rewrite it.
      if (!range_inside(at, end - at, block.size()) || met.any(at, end)) return false;
      met.add(at, end);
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
    if (met.any(offset, end)) return false;
    met.add(offset, end);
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
          (drop_data && describes_data(e.tag)) || (drop_maker_note && e.tag == kTagMakerNote)) {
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
// thumbnail, strips or tiles it describes. Two sets of the block's bytes hold them and the IFDs
// met, so a chain of millions of IFDs costs a quarter of the block; the work on values and
// pieces that overlap is bounded, and what lies past the bounds is not taken for dead.
struct DeadBytes {
  std::span<const uint8_t> block;
  bool be = false;
  ByteSet tables;
  ByteSet dead;
  uint64_t pieces;  // strips and tiles read over all chains
  uint64_t marks;   // bytes marked over all ranges

  DeadBytes(std::span<const uint8_t> b, bool big_endian)
      : block(b),
        be(big_endian),
        tables(b.size()),
        dead(b.size()),
        pieces(b.size() / 4),
        marks(uint64_t(b.size()) * 64) {}

  void add(uint64_t at, uint64_t len) {
    if (len == 0 || !range_inside(at, len, block.size()) || len > marks) return;
    marks -= len;
    dead.add(at, at + len);
  }

  void add_chain(uint64_t at) {
    while (at != 0) {
      const auto t = parse_ifd(block, be, at);
      if (!t) return;
      const uint64_t end = t->next_pos + 4;
      if (tables.any(at, end)) return;  // a loop, or an IFD met before
      tables.add(at, end);
      add(at, end - at);
      // Offsets and byte counts of the strips, the tiles and the JPEG thumbnail.
      const IfdEntry* found[3][2] = {};
      for (const IfdEntry& e : t->entries) {
        const uint64_t bytes = element_size(e.type) * e.count;
        if (bytes > 4) add(get_u32(block, e.value_pos, be), bytes);
        for (int k = 0; k < 3; ++k) {
          for (int w = 0; w < 2; ++w) {
            if (e.tag == kDataTags[k][w] && !found[k][w]) found[k][w] = &e;
          }
        }
      }
      for (const auto& [offsets, counts] : found) {
        if (!offsets || !counts) continue;
        for (uint32_t i = 0; i < std::min(offsets->count, counts->count) && pieces != 0; ++i) {
          --pieces;
          const auto o = element(block, be, *offsets, i), n = element(block, be, *counts, i);
          if (!o || !n) break;
          add(*o, *n);
        }
      }
      at = get_u32(block, t->next_pos, be);
    }
  }

  // Where the block's trailing run of dead bytes begins, the zero bytes (up to 3) that pad them
  // to a word included; never before `floor`.
  uint64_t tail_start(uint64_t floor) const {
    uint64_t c = block.size();
    for (bool moved = true; moved && c > floor;) {
      moved = false;
      uint64_t z = c;
      for (int pad = 0; pad < 4 && z > floor; ++pad) {
        if (dead.has(z - 1)) {
          c = dead.run_start(z - 1);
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

// The entries the packer writes of an IFD: all but those whose offsets are not followed (a
// maker note; strips, tiles or a JPEG stream) or whose type we don't know, since their bytes
// would lose their places, and values outside the block.
std::vector<const IfdEntry*> packed_entries(std::span<const uint8_t> src, bool be,
                                            const IfdTable& table, Kind kind) {
  std::vector<const IfdEntry*> kept;
  for (const IfdEntry& e : table.entries) {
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
  return kept;
}

// Bytes of the value of an entry the packer writes that lie outside its value field; 0 for a
// sub-IFD pointer.
uint64_t outside_bytes(const IfdEntry& e, Kind kind) {
  if (kind != Kind::Gps && is_pointer_tag(e.tag)) return 0;
  const uint64_t bytes = uint64_t(tiff_type_size(e.type)) * e.count;
  return bytes > 4 ? bytes : 0;
}

// Where the i-th IFD offset of a sub-IFD pointer entry stands, when inside the block.
std::optional<uint64_t> target_pos(std::span<const uint8_t> src, bool be, const IfdEntry& e,
                                   uint32_t i) {
  const uint64_t from =
      e.count == 1 ? e.value_pos : uint64_t(get_u32(src, e.value_pos, be)) + 4 * i;
  if (!range_inside(from, 4, src.size())) return std::nullopt;
  return from;
}

// The block's directories written anew, one after another: the IFDs reached from IFD0 with
// their values (packed_entries). With `share`, entries whose values are the same bytes of the
// source share one copy; the entries in `omit` (by value position) are left out.
struct Packer {
  std::span<const uint8_t> src;
  bool be = false;
  ByteVec out;
  bool over = false;  // the block outgrew an APP1 segment
  ByteSet written;
  bool share = false;
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> copies;  // source value to its copy
  std::span<const size_t> omit;                              // sorted

  Packer(std::span<const uint8_t> s, bool big_endian) : src(s), be(big_endian), written(s.size()) {}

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

  // Where the value of `e` (outside its value field) is copied.
  std::optional<size_t> copy_value(const IfdEntry& e, uint64_t bytes) {
    const uint64_t from = get_u32(src, e.value_pos, be);
    if (share) {
      if (const auto c = copies.find({from, bytes}); c != copies.end()) return c->second;
    }
    const auto value = append(size_t(bytes));
    if (!value) return std::nullopt;
    std::memcpy(out.data() + *value, src.data() + from, size_t(bytes));
    if (share) copies.emplace(std::pair{from, bytes}, uint32_t(*value));
    return value;
  }

  // Writes the IFD at `offset`, then its values, then its sub-IFDs; its new offset, or nothing
  // when it keeps no entry.
  std::optional<uint32_t> write(uint64_t offset, Kind kind, int depth) {
    const auto table = parse_ifd(src, be, offset);
    if (over || depth >= kMaxDepth || !table || written.has(offset)) return std::nullopt;
    written.add(offset, offset + 1);
    auto kept = packed_entries(src, be, *table, kind);
    std::erase_if(
        kept, [&](const IfdEntry* e) { return std::ranges::binary_search(omit, e->value_pos); });
    if (kept.empty()) return std::nullopt;
    const auto at = append(2 + 12 * kept.size() + 4);
    if (!at) return std::nullopt;
    auto entry_pos = [&](size_t i) { return *at + 2 + 12 * i; };
    for (size_t i = 0; i < kept.size(); ++i) {
      const IfdEntry& e = *kept[i];
      std::memcpy(out.data() + entry_pos(i), src.data() + e.value_pos - 8, 12);
      const uint64_t bytes = outside_bytes(e, kind);
      if (bytes == 0) continue;
      const auto value = copy_value(e, bytes);
      if (!value) return std::nullopt;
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
          const auto from = target_pos(src, be, e, k);
          if (!from) break;
          if (auto w = write(get_u32(src, size_t(*from), be), *target, depth + 1)) {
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

// Nothing when IFD0 keeps no entry or the directories outgrow an APP1 segment.
std::optional<ByteVec> pack(std::span<const uint8_t> block, bool share = false,
                            std::span<const size_t> omit = {}) {
  const auto h = tiff_header(block);
  if (!h) return std::nullopt;
  Packer p{block, h->big_endian};
  p.share = share;
  p.omit = omit;
  p.out.assign(block.begin(), block.begin() + 8);
  const auto ifd0 = p.write(h->ifd0, Kind::Ifd0, 0);
  if (!ifd0) return std::nullopt;
  put_u32(p.out, 4, *ifd0, h->big_endian);
  return std::move(p.out);
}

// What the packer would write, counted without writing: the bytes of the directories and their
// lists, and each value copied once (the entries that share it listed by value position). The
// count stops once the directories alone outgrow the segment.
struct PackPlan {
  std::span<const uint8_t> src;
  bool be = false;
  ByteSet seen;
  uint64_t directories = 8;
  std::map<std::pair<uint64_t, uint64_t>, std::vector<size_t>> values;  // source value: entries

  PackPlan(std::span<const uint8_t> s, bool big_endian) : src(s), be(big_endian), seen(s.size()) {}

  bool over() const { return directories > kMaxExifBlock; }

  void walk(uint64_t offset, Kind kind, int depth) {
    const auto table = parse_ifd(src, be, offset);
    if (over() || depth >= kMaxDepth || !table || seen.has(offset)) return;
    seen.add(offset, offset + 1);
    const auto kept = packed_entries(src, be, *table, kind);
    if (kept.empty()) return;
    directories += 2 + 12 * kept.size() + 4;
    for (const IfdEntry* e : kept) {
      if (const uint64_t bytes = outside_bytes(*e, kind)) {
        values[{get_u32(src, e->value_pos, be), bytes}].push_back(e->value_pos);
        continue;
      }
      const auto target = kind == Kind::Gps ? std::nullopt : pointer_kind(*e);
      if (!target) continue;
      if (e->count > 1) directories += 4 * uint64_t(e->count);
      for (uint32_t k = 0; k < e->count && !over(); ++k) {
        const auto from = target_pos(src, be, *e, k);
        if (!from) break;
        walk(get_u32(src, size_t(*from), be), *target, depth + 1);
      }
    }
  }
};

// The directories with the fewest entries left out: values that the entries share are written
// once, and the values that keep them from fitting go, the largest first (with it every entry
// that shares it). Nothing when the directories alone do not fit.
std::optional<ByteVec> pack_leaving_out(std::span<const uint8_t> block) {
  const auto h = tiff_header(block);
  if (!h) return std::nullopt;
  PackPlan plan{block, h->big_endian};
  plan.walk(h->ifd0, Kind::Ifd0, 0);
  if (plan.over()) return std::nullopt;
  struct Value {
    uint64_t bytes;
    const std::vector<size_t>* entries;
  };
  std::vector<Value> largest;
  uint64_t total = plan.directories;
  for (const auto& [range, entries] : plan.values) {
    largest.push_back({range.second, &entries});
    total += range.second + range.second % 2;
  }
  std::ranges::stable_sort(largest, [](const Value& a, const Value& b) {
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.entries->size() < b.entries->size();
  });
  // The count is no less than what the pack writes (each value padded to a word), so no more
  // than this many need go; fewer may, where leaving values out empties a directory.
  size_t drop = 0;
  for (; drop < largest.size() && total > kMaxExifBlock; ++drop) {
    total -= largest[drop].bytes + largest[drop].bytes % 2 + 12 * largest[drop].entries->size();
  }
  const auto without = [&](size_t n) {
    std::vector<size_t> omit;
    for (size_t i = 0; i < n; ++i) {
      omit.insert(omit.end(), largest[i].entries->begin(), largest[i].entries->end());
    }
    std::ranges::sort(omit);
    return pack(block, true, omit);
  };
  // A pack that fits on its count fails only where IFD0 is left with no entry, as it is with
  // more left out; then one fewer is the last that may fit.
  auto best = without(drop);
  if (!best) return drop == 0 ? std::nullopt : without(drop - 1);
  // The pack only shrinks as more values go: the fewest that fit.
  size_t lo = 0, hi = drop;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (auto packed = without(mid)) {
      best = std::move(packed);
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return best;
}

// Makes the cleaned block fit an APP1 segment, in turn: what no kept entry leads to, what only
// unfollowed offsets reach, the entries whose offsets are not followed, and last single values.
bool fit(ByteVec& block, std::span<const uint8_t> source) {
  const Cleaned c = clean_block(block);
  const auto ifd0 = read_ifd0(block);
  if (block.size() <= kMaxExifBlock || !ifd0) return c.dropped;
  const bool be = ifd0->header.big_endian;
  const uint32_t ifd0_at = ifd0->header.ifd0;

  // First the bytes no kept entry leads to: the chain unlinked from IFD0 (the thumbnail) and
  // those cut from the sub-IFDs, where they trail the block. Whatever else lies behind the
  // reached bytes stays, since a maker note may lead there. They are found before the walk
  // below closes up the entries it drops; that walk only rewrites bytes before where it reaches.
  uint64_t tail = 0;
  {
    DeadBytes dead{block, be};
    if (const auto source_ifd0 = read_ifd0(source);
        source_ifd0 && range_inside(source_ifd0->table.next_pos, 4, source.size())) {
      dead.add_chain(get_u32(source, source_ifd0->table.next_pos, be));
    }
    for (const uint32_t at : c.unlinked) dead.add_chain(at);
    Unfollowable u{block, be};
    u.drop_stray_pointers = true;
    u.clean(ifd0_at, Kind::Ifd0, 0);
    if (!read_ifd0(block)) return true;
    tail = dead.tail_start(u.reach);
  }
  if (tail <= kMaxExifBlock) {
    block.resize(size_t(tail));
    return true;
  }

  // Then what only unfollowed offsets reach: the block ends where the bytes a reader reaches
  // end, a maker note's own bytes included. The strips, tiles or JPEG stream of a kept IFD,
  // which may lie behind that end, go with their entries.
  uint64_t reach = 0;
  {
    Unfollowable v{block, be};
    v.drop_stray_pointers = v.drop_data = true;
    v.clean(ifd0_at, Kind::Ifd0, 0);
    reach = v.reach;
  }
  if (reach <= kMaxExifBlock && read_ifd0(block)) {
    block.resize(size_t(reach));
    return true;
  }

  // Then the directories alone, written anew one after another; last, without the values that
  // keep them from fitting.
  auto packed = pack(block);
  if (!packed) packed = pack_leaving_out(block);
  if (packed) block = std::move(*packed);
  return true;
}

// Sets Software. A rebuilt IFD0 is appended at the block's end, which after a cut is where the
// source held bytes that a maker note, strips, tiles, a JPEG stream or a pointer tag we do not
// follow may lead to: those entries go first, so that none of them reads the new IFD0.
bool set_software(ByteVec& block, size_t source_size, std::string_view text) {
  if (set_ascii_in_place(block, kTagSoftware, text)) return true;
  if (block.size() >= source_size || block.size() > kMaxExifBlock) {
    return set_ascii_tag(block, kTagSoftware, text);
  }
  const auto h = tiff_header(block);
  if (!h) return false;
  ByteVec out = block;
  Unfollowable u{out, h->big_endian};
  u.drop_stray_pointers = u.drop_data = u.drop_maker_note = true;
  u.clean(h->ifd0, Kind::Ifd0, 0);
  if (!set_ascii_tag(out, kTagSoftware, text)) return false;
  block = std::move(out);
  return true;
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

bool fit_exif_block(ByteVec& block, std::span<const uint8_t> source,
                    std::optional<std::string_view> software) {
  const bool fitted = fit(block, source);
  return (software && set_software(block, source.size(), *software)) || fitted;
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
