#include "formats/exif_fit.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <string_view>
#include <vector>

#include "formats/tiff.hpp"
#include "formats/tiff_patch.hpp"

namespace bw {
namespace {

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

// Entries whose values hold offsets into the block that are not followed here: the strips, tiles
// or JPEG stream of an IFD. The bytes they lead to may lie anywhere, behind the last IFD too.
bool leads_to_data(uint16_t tag) {
  return std::ranges::any_of(kDataTags, [tag](const auto& pair) { return pair[0] == tag; });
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

// ---- maker notes ----

// Where a maker note's IFD starts, what its offsets count from and its byte order, in the layouts
// cameras write. A layout holding an offset in a header of its own is told by that header, as
// readers tell it; a bare IFD counts from the block's start.
struct NoteLayout {
  enum class Family : uint8_t { Plain, Nikon, Olympus, Pentax };
  uint64_t ifd = 0;
  uint64_t base = 0;
  bool be = false;
  Family family = Family::Plain;
};

bool starts_with(std::span<const uint8_t> note, std::string_view sig) {
  return note.size() >= sig.size() && std::memcmp(note.data(), sig.data(), sig.size()) == 0;
}

// The byte order that "II" or "MM" at `at` declares.
std::optional<bool> order_at(std::span<const uint8_t> note, size_t at) {
  if (note.size() < at + 2 || note[at] != note[at + 1]) return std::nullopt;
  if (note[at] == 'M') return true;
  if (note[at] == 'I') return false;
  return std::nullopt;
}

std::optional<NoteLayout> note_layout(std::span<const uint8_t> note, uint64_t at, bool be) {
  using namespace std::string_view_literals;
  using F = NoteLayout::Family;
  // Offsets counting from the block's start, after a header of `skip` bytes.
  const auto after = [&](uint64_t skip, bool order, F f = F::Plain) -> std::optional<NoteLayout> {
    return NoteLayout{at + skip, 0, order, f};
  };
  // Offsets counting from the note's own start (or from a TIFF header inside it).
  const auto own = [&](uint64_t ifd, uint64_t base, bool order,
                       F f = F::Plain) -> std::optional<NoteLayout> {
    return NoteLayout{at + ifd, at + base, order, f};
  };
  if (starts_with(note, "Nikon\0\x02"sv)) {
    const auto h = note.size() > 18 ? tiff_header(note.subspan(10)) : std::nullopt;
    if (!h) return std::nullopt;
    return own(10 + uint64_t(h->ifd0), 10, h->big_endian, F::Nikon);
  }
  if (starts_with(note, "Apple iOS\0"sv)) {
    const auto o = order_at(note, 12);
    return o ? own(14, 0, *o) : std::nullopt;
  }
  if (starts_with(note, "FUJIFILM"sv)) {
    if (note.size() < 12) return std::nullopt;
    return own(get_u32(note, 8, false), 0, false);
  }
  if (starts_with(note, "OLYMPUS\0"sv) || starts_with(note, "OM SYSTEM\0\0\0"sv)) {
    const size_t mark = note[1] == 'L' ? 8 : 12;
    const auto o = order_at(note, mark);
    return o ? own(mark + 4, 0, *o, F::Olympus) : std::nullopt;
  }
  if (starts_with(note, "OLYMP\0"sv) || starts_with(note, "EPSON\0"sv)) {
    return after(8, be, F::Olympus);
  }
  if (starts_with(note, "PENTAX \0"sv)) {
    const auto o = order_at(note, 8);
    return o ? own(10, 0, *o, F::Pentax) : std::nullopt;
  }
  if (starts_with(note, "AOC\0"sv)) {
    const auto o = order_at(note, 4);
    return after(6, o.value_or(be), F::Pentax);
  }
  if (starts_with(note, "SONY DSC \0\0\0"sv) || starts_with(note, "SONY CAM \0\0\0"sv) ||
      starts_with(note, "Panasonic\0\0\0"sv)) {
    return after(12, be);
  }
  // A bare IFD, as Canon writes it: every entry of a type we know.
  const auto t = parse_ifd(note, be, 0);
  if (!t || !std::ranges::all_of(t->entries, [](const IfdEntry& e) {
        return e.type >= kTiffByte && e.type <= kTiffIfd;
      })) {
    return std::nullopt;
  }
  return after(0, be);
}

bool olympus_sub_ifd(uint16_t tag) {
  return tag == 0x2010 || tag == 0x2020 || tag == 0x2030 || tag == 0x2031 || tag == 0x2040 ||
         tag == 0x2050 || tag == 0x3000 || tag == 0x4000 || tag == 0x5000;
}

// Where an entry of a maker note's IFD leads a reader to another IFD of the note: an entry of the
// IFD type, the known pointer tags, and Olympus's sub-IFDs stored as bytes, the IFD at their
// start. Its offset as the note's offsets count.
std::optional<uint32_t> note_sub_ifd(NoteLayout::Family f, const IfdEntry& e,
                                     std::span<const uint8_t> block, bool be) {
  const bool one = e.count == 1 && (e.type == kTiffLong || e.type == kTiffIfd);
  const bool bytes = e.type == kTiffUndefined && e.count > 4;
  if ((e.type == kTiffIfd && e.count == 1) ||
      (one && f == NoteLayout::Family::Nikon && e.tag == 0x0011) ||  // the preview IFD
      ((one || bytes) && f == NoteLayout::Family::Olympus && olympus_sub_ifd(e.tag))) {
    return get_u32(block, e.value_pos, be);
  }
  return std::nullopt;
}

// Pairs of a maker note's entries giving a preview's offset and length.
constexpr uint16_t kSubPreviews[2][2] = {{0x0201, 0x0202}, {0x0101, 0x0102}};
constexpr uint16_t kOlympusPreview[2] = {0x0088, 0x0089};
constexpr uint16_t kPentaxPreview[2] = {0x0004, 0x0003};

// What a reader reads following a maker note of a layout we know: the note itself, its IFDs,
// their values and the previews they point to.
struct NoteReach {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  uint64_t end = 0;      // where the last of them ends, which may lie past the block's end
  bool movable = false;  // its offsets count from within itself and lead only into it
};

// Notes are walked within a budget of entries shared by all the notes of one walk of the block:
// as many as the block has bytes, far more than the directories of any camera's notes hold. A
// note met when it is spent counts as one of a layout we don't know.
struct NoteWalk {
  std::span<const uint8_t> block;
  NoteLayout layout;
  uint64_t& budget;
  NoteReach reach;
  std::vector<uint64_t> met;

  void add(uint64_t start, uint64_t len) {
    if (len == 0) return;
    reach.ranges.emplace_back(start, start + len);
    reach.end = std::max(reach.end, start + len);
  }

  std::optional<uint32_t> small_value(const IfdEntry& e) const {
    if (e.count != 1) return std::nullopt;
    if (e.type == kTiffLong || e.type == kTiffIfd) return get_u32(block, e.value_pos, layout.be);
    if (e.type == kTiffShort) return get_u16(block, e.value_pos, layout.be);
    return std::nullopt;
  }

  // False when the IFD cannot be read.
  bool walk(uint64_t at, int depth) {
    const auto t = parse_ifd(block, layout.be, at);
    if (!t || depth >= kMaxDepth || std::ranges::find(met, at) != met.end()) return false;
    if (t->entries.size() >= budget) {
      budget = 0;
      return false;
    }
    budget -= t->entries.size() + 1;
    met.push_back(at);
    add(at, t->next_pos + 4 - at);
    // The previews: in the note's own IFD as the family writes them, in its sub-IFDs as their
    // JPEG streams.
    std::vector<std::span<const uint16_t, 2>> pairs;
    if (depth > 0) {
      pairs.assign(std::begin(kSubPreviews), std::end(kSubPreviews));
    } else if (layout.family == NoteLayout::Family::Olympus) {
      pairs.emplace_back(kOlympusPreview);
    } else if (layout.family == NoteLayout::Family::Pentax) {
      pairs.emplace_back(kPentaxPreview);
    }
    std::vector<std::array<std::optional<uint32_t>, 2>> found(pairs.size());
    for (const IfdEntry& e : t->entries) {
      const uint64_t bytes = element_size(e.type) * e.count;
      if (bytes > 4) add(layout.base + get_u32(block, e.value_pos, layout.be), bytes);
      const auto sub = note_sub_ifd(layout.family, e, block, layout.be);
      if (sub && !walk(layout.base + *sub, depth + 1) && budget == 0) return false;
      for (size_t p = 0; p < pairs.size(); ++p) {
        for (size_t k = 0; k < 2; ++k) {
          if (e.tag == pairs[p][k] && !found[p][k]) found[p][k] = small_value(e);
        }
      }
    }
    for (const auto& [start, len] : found) {
      if (start && len) add(layout.base + *start, *len);
    }
    return true;
  }
};

// Nothing for a note whose layout we don't know: what it leads to cannot be told.
std::optional<NoteReach> maker_note_reach(std::span<const uint8_t> block, bool be, uint64_t at,
                                          uint64_t count, uint64_t& budget) {
  if (!range_inside(at, count, block.size())) return std::nullopt;
  const auto layout = note_layout(block.subspan(size_t(at), size_t(count)), at, be);
  if (!layout) return std::nullopt;
  NoteWalk w{block, *layout, budget, {}, {}};
  w.add(at, count);
  if (!w.walk(layout->ifd, 0) || budget == 0) return std::nullopt;
  w.reach.movable = layout->base >= at && std::ranges::all_of(w.reach.ranges, [&](const auto& r) {
                      return r.first >= at && r.second <= at + count;
                    });
  return std::move(w.reach);
}

// ---- cleaning ----

// A range of bytes a reader reads: a directory or list (entry 0) or the value of the entry whose
// value field lies at `entry`.
struct Use {
  uint64_t start, end;
  size_t entry;
};

// What cleaning writes into one IFD: its next pointer zeroed, its kept entries closed up.
struct Rewrite {
  uint64_t offset = 0, end = 0;
  size_t next_pos = 0;
  bool zero_next = false;
  std::vector<IfdEntry> entries;
  std::vector<size_t> kept;  // indices into `entries`
  bool close_up = false;
};

// A maker note the walk kept, and what it reaches when its layout is known.
struct KeptNote {
  size_t entry;
  std::optional<NoteReach> reach;
};

// The cleaning walk. It first plans what to drop without writing; a value lying over a directory
// that would be rewritten is dropped too, and the plan made again, so that no kept value changes.
struct Cleaner {
  std::span<const uint8_t> block;
  bool be = false;
  // Options: walks that make a block fit also drop the pointer tags that are not followed as
  // pointers (a reader may still follow them) and the entries of strips, tiles and JPEG streams;
  // before an append behind a cut, maker notes of layouts we don't know too.
  bool drop_stray_pointers = false;
  bool drop_data = false;
  bool drop_unknown_notes = false;
  std::vector<size_t> leave_out;  // further entries to drop, by value position; sorted
  bool header_written = false;    // the header's IFD0 offset changes too

  // The plan.
  ByteSet met;  // the bytes of the IFDs and lists met
  std::vector<Rewrite> rewrites;
  std::vector<Use> uses;
  std::vector<KeptNote> notes;
  std::vector<uint32_t> unlinked;  // the IFDs whose chains were cut from a sub-IFD
  uint64_t reach = 8;              // where the bytes a reader still reaches end, within the block
  uint64_t own_reach = 8;          // the same, of maker notes only their own bytes
  bool opaque = false;             // a kept value may lead anywhere: the block keeps its length
  bool chain_cut = false;
  uint64_t note_budget = 0;

  Cleaner(std::span<const uint8_t> b, bool big_endian) : block(b), be(big_endian), met(b.size()) {}

  void reached(uint64_t start, uint64_t end, size_t entry, bool own = true) {
    uses.push_back({start, end, entry});
    if (start < block.size()) reach = std::max(reach, std::min<uint64_t>(end, block.size()));
    if (own) own_reach = std::max(own_reach, end);
  }

  // Plans every IFD a pointer entry leads to; false when one of them cannot be read or overlaps
  // one met before, so that the entry goes.
  bool follow(const IfdEntry& e, Kind target, int depth) {
    if (depth >= kMaxDepth) return false;
    uint64_t at = e.value_pos;
    if (e.count > 1) {
      at = get_u32(block, e.value_pos, be);
      const uint64_t end = at + uint64_t(e.count) * 4;
      // The list is kept apart from the IFDs, whose cleaning would rewrite it.
      if (!range_inside(at, end - at, block.size()) || met.any(at, end)) return false;
      met.add(at, end);
      reached(at, end, 0);
    }
    for (uint32_t i = 0; i < e.count; ++i, at += 4) {
      if (!visit(get_u32(block, at, be), target, depth + 1)) return false;
    }
    return true;
  }

  // Plans the IFD at `offset` and the sub-IFDs it points to; false when it cannot be read or
  // overlaps one met before, so that its pointer goes. IFD0 alone has a next IFD, so a
  // sub-IFD's chain is cut.
  bool visit(uint64_t offset, Kind kind, int depth) {
    auto table = parse_ifd(block, be, offset);
    if (!table) return false;
    const uint64_t end = table->next_pos + 4;
    if (met.any(offset, end)) return false;
    met.add(offset, end);
    reached(offset, end, 0);
    Rewrite w;
    w.offset = offset;
    w.end = end;
    w.next_pos = table->next_pos;
    if (kind != Kind::Ifd0 && get_u32(block, table->next_pos, be) != 0) {
      unlinked.push_back(get_u32(block, table->next_pos, be));
      w.zero_next = chain_cut = true;
    }
    for (size_t i = 0; i < table->entries.size(); ++i) {
      const IfdEntry& e = table->entries[i];
      const auto target = kind == Kind::Gps ? std::nullopt : pointer_kind(e);
      const uint64_t size = element_size(e.type), bytes = size * e.count;
      const uint64_t at = bytes > 4 ? get_u32(block, e.value_pos, be) : e.value_pos;
      std::optional<NoteReach> note;
      if (e.tag == kTagMakerNote && bytes > 4) {
        note = maker_note_reach(block, be, at, bytes, note_budget);
      }
      bool keep = true;
      if (std::ranges::binary_search(leave_out, e.value_pos) ||
          (drop_stray_pointers && kind != Kind::Gps && !target && is_pointer_tag(e.tag)) ||
          (drop_data && describes_data(e.tag)) ||
          (drop_unknown_notes && e.tag == kTagMakerNote && !note)) {
        keep = false;
      } else if (target) {
        keep = follow(e, *target, depth);
      } else if (size != 0) {
        keep = bytes <= 4 || range_inside(at, bytes, block.size());
        if (keep && bytes > 4) reached(at, at + bytes, e.value_pos);
      } else {
        opaque = true;
      }
      if (keep && e.tag == kTagMakerNote) {
        if (note) {
          for (const auto& [from, to] : note->ranges) reached(from, to, e.value_pos, false);
          notes.push_back({e.value_pos, std::move(note)});
        } else {
          opaque = true;
        }
      } else if (keep && leads_to_data(e.tag)) {
        opaque = true;
      }
      if (keep) w.kept.push_back(i);
    }
    const bool all = w.kept.size() == table->entries.size();
    const bool emptied = w.kept.empty() && kind != Kind::Ifd0;  // nothing left to point to
    w.close_up = !all && !emptied;
    if (w.zero_next || w.close_up) {
      w.entries = std::move(table->entries);
      rewrites.push_back(std::move(w));
    }
    return !emptied;
  }

  // Plans from IFD0 until no kept value lies over a directory that is rewritten.
  void plan(uint32_t ifd0) {
    for (;;) {
      std::ranges::fill(met.words, 0);
      rewrites.clear();
      uses.clear();
      notes.clear();
      unlinked.clear();
      reach = own_reach = 8;
      opaque = chain_cut = false;
      note_budget = block.size();
      visit(ifd0, Kind::Ifd0, 0);
      ByteSet rewritten(block.size());
      for (const Rewrite& w : rewrites) rewritten.add(w.offset, w.end);
      if (header_written) rewritten.add(4, 8);
      const size_t before = leave_out.size();
      for (const Use& u : uses) {
        const uint64_t end = std::min<uint64_t>(u.end, block.size());
        if (u.entry != 0 && u.start < end && rewritten.any(u.start, end)) {
          leave_out.push_back(u.entry);
        }
      }
      if (leave_out.size() == before) return;
      std::ranges::sort(leave_out);
      leave_out.erase(std::ranges::unique(leave_out).begin(), leave_out.end());
    }
  }

  bool changes() const { return !rewrites.empty(); }

  void apply(std::span<uint8_t> out) const {
    for (const Rewrite& w : rewrites) {
      if (w.zero_next) put_u32(out, w.next_pos, 0, be);
      if (!w.close_up) continue;
      uint8_t next[4];
      std::memcpy(next, out.data() + w.next_pos, 4);
      size_t at = size_t(w.offset) + 2;
      for (const size_t k : w.kept) {
        std::memmove(out.data() + at, out.data() + w.entries[k].value_pos - 8, 12);
        at += 12;
      }
      std::memcpy(out.data() + at, next, 4);
      std::memset(out.data() + at + 4, 0, size_t(w.end) - at - 4);
      put_u16(out, size_t(w.offset), uint16_t(w.kept.size()), be);
    }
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
  Cleaner c{block, h->big_endian};
  c.plan(h->ifd0);
  c.apply(block);
  const auto ifd0 = read_ifd0(block);
  if (c.chain_cut && !c.opaque && c.reach < block.size() && ifd0 &&
      get_u32(block, ifd0->table.next_pos, h->big_endian) == 0) {
    block.resize(size_t(c.reach));
  }
  return {c.changes(), std::move(c.unlinked)};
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

// ---- writing the directories anew ----

// The entries the packer writes of an IFD: all but those whose offsets are not followed (a
// maker note that cannot move with its values; strips, tiles or a JPEG stream) or whose type we
// don't know, since their bytes would lose their places, and values outside the block.
std::vector<const IfdEntry*> packed_entries(std::span<const uint8_t> src, bool be,
                                            const IfdTable& table, Kind kind,
                                            uint64_t& note_budget) {
  std::vector<const IfdEntry*> kept;
  for (const IfdEntry& e : table.entries) {
    if (describes_data(e.tag)) continue;
    if (kind != Kind::Gps && is_pointer_tag(e.tag)) {
      if (pointer_kind(e)) kept.push_back(&e);
      continue;
    }
    if (tiff_type_size(e.type) == 0) continue;  // a type we don't know
    const uint64_t bytes = uint64_t(tiff_type_size(e.type)) * e.count;
    if (bytes > 4 && !range_inside(get_u32(src, e.value_pos, be), bytes, src.size())) continue;
    if (e.tag == kTagMakerNote) {
      const auto note =
          bytes > 4 ? maker_note_reach(src, be, get_u32(src, e.value_pos, be), bytes, note_budget)
                    : std::nullopt;
      if (!note || !note->movable) continue;
    }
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
// their values (packed_entries), a value that entries share as the same bytes of the source
// written once; the entries in `omit` (by value position) are left out. Counting, it writes the
// directories alone and lists the values, with the entries that share each.
struct Packer {
  std::span<const uint8_t> src;
  bool be = false;
  bool counting = false;
  std::span<const size_t> omit;  // sorted
  ByteVec out;
  bool over = false;  // the block outgrew an APP1 segment
  ByteSet written;
  uint64_t note_budget;
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> copies;             // source value: its copy
  std::map<std::pair<uint64_t, uint64_t>, std::vector<size_t>> shared;  // counted: the entries

  Packer(std::span<const uint8_t> s, bool big_endian, bool count)
      : src(s), be(big_endian), counting(count), written(s.size()), note_budget(s.size()) {}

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

  // Where the value of `e` (outside its value field) is copied; 0 while counting.
  std::optional<size_t> copy_value(const IfdEntry& e, uint64_t bytes) {
    const std::pair key{uint64_t(get_u32(src, e.value_pos, be)), bytes};
    if (counting) {
      shared[key].push_back(e.value_pos);
      return 0;
    }
    if (const auto c = copies.find(key); c != copies.end()) return c->second;
    const auto value = append(size_t(bytes));
    if (!value) return std::nullopt;
    std::memcpy(out.data() + *value, src.data() + key.first, size_t(bytes));
    copies.emplace(key, uint32_t(*value));
    return value;
  }

  // Writes the IFD at `offset`, then its values, then its sub-IFDs; its new offset, or nothing
  // when it keeps no entry.
  std::optional<uint32_t> write(uint64_t offset, Kind kind, int depth) {
    const auto table = parse_ifd(src, be, offset);
    if (over || depth >= kMaxDepth || !table || written.has(offset)) return std::nullopt;
    written.add(offset, offset + 1);
    auto kept = packed_entries(src, be, *table, kind, note_budget);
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

  // False when IFD0 keeps no entry or the directories outgrow an APP1 segment.
  bool run() {
    const auto h = tiff_header(src);
    if (!h) return false;
    out.assign(src.begin(), src.begin() + 8);
    const auto ifd0 = write(h->ifd0, Kind::Ifd0, 0);
    if (!ifd0) return false;
    put_u32(out, 4, *ifd0, h->big_endian);
    return true;
  }
};

// The directories with the fewest values left out that keep them from fitting.
std::optional<ByteVec> pack(std::span<const uint8_t> block) {
  const auto h = tiff_header(block);
  if (!h) return std::nullopt;
  Packer count{block, h->big_endian, true};
  if (!count.run()) return std::nullopt;
  struct Value {
    SharedValue size;
    const std::vector<size_t>* entries;
  };
  std::vector<Value> values;
  uint64_t total = count.out.size();
  for (const auto& [range, entries] : count.shared) {
    values.push_back({{range.second, entries.size()}, &entries});
    total += range.second + range.second % 2;
  }
  std::ranges::stable_sort(values, goes_before, &Value::size);
  std::vector<SharedValue> largest;
  for (const Value& v : values) largest.push_back(v.size);
  return fit_leaving_out(largest, total, [&](size_t n) -> std::optional<ByteVec> {
    std::vector<size_t> omit;
    for (size_t i = 0; i < n; ++i) {
      omit.insert(omit.end(), values[i].entries->begin(), values[i].entries->end());
    }
    std::ranges::sort(omit);
    Packer p{block, h->big_endian, false};
    p.omit = omit;
    if (!p.run()) return std::nullopt;
    return std::move(p.out);
  });
}

// ---- fitting ----

struct Fitted {
  bool changed = false;
  bool cut = false;  // bytes behind the kept ones went, or the directories were written anew
};

// Makes the cleaned block fit an APP1 segment, in turn: what no kept entry leads to, what only
// unfollowed offsets reach, and last the directories written anew without what keeps them from
// fitting.
Fitted fit(ByteVec& block, std::span<const uint8_t> source) {
  const size_t length = block.size();
  const Cleaned c = clean_block(block);
  const Fitted cleaned{c.dropped || block.size() != length, block.size() < length};
  const auto ifd0 = read_ifd0(block);
  if (block.size() <= kMaxExifBlock || !ifd0) return cleaned;
  const bool be = ifd0->header.big_endian;
  const uint32_t ifd0_at = ifd0->header.ifd0;
  const Fitted cut{true, true};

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
    Cleaner u{block, be};
    u.drop_stray_pointers = true;
    u.plan(ifd0_at);
    u.apply(block);
    if (!read_ifd0(block)) return {true, false};
    tail = dead.tail_start(u.reach);
  }
  if (tail <= kMaxExifBlock) {
    block.resize(size_t(tail));
    return cut;
  }

  // Then what only unfollowed offsets reach: the block ends where the bytes a reader reaches
  // end, or failing that where those of the directories and the maker note's own bytes end. The
  // strips, tiles or JPEG stream of a kept IFD, which may lie behind that end, go with their
  // entries.
  Cleaner v{block, be};
  v.drop_stray_pointers = v.drop_data = true;
  v.plan(ifd0_at);
  v.apply(block);
  if (read_ifd0(block)) {
    if (v.reach <= kMaxExifBlock || v.own_reach <= kMaxExifBlock) {
      block.resize(size_t(v.reach <= kMaxExifBlock ? v.reach : v.own_reach));
      return cut;
    }
  }

  // Last the directories written anew.
  if (auto packed = pack(block)) {
    block = std::move(*packed);
    return cut;
  }
  return {true, false};
}

// Whether setting Software in place writes only over bytes that nothing but its old value reads.
bool software_place_free(std::span<const uint8_t> block) {
  const auto ifd0 = read_ifd0(block);
  if (!ifd0) return false;
  const bool be = ifd0->header.big_endian;
  const auto e = std::ranges::find_if(ifd0->table.entries, [](const IfdEntry& x) {
    return x.tag == kTagSoftware && x.type == kTiffAscii;
  });
  if (e == ifd0->table.entries.end()) return true;  // nothing is written in place
  const bool inline_value = e->count <= 4;
  const uint64_t start = inline_value ? e->value_pos : get_u32(block, e->value_pos, be);
  const uint64_t end = start + (inline_value ? 4 : e->count);
  Cleaner c{block, be};
  c.plan(ifd0->header.ifd0);
  return std::ranges::none_of(c.uses, [&](const Use& u) {
    const bool own = u.entry == e->value_pos || (inline_value && u.start == ifd0->header.ifd0);
    return !own && u.start < end && start < u.end;
  });
}

// Sets Software: in place where nothing else reads its old value's bytes, else by a rebuilt IFD0
// appended behind every byte a kept value reaches. Pointer tags we don't follow as such (a reader
// may, to anywhere) go first. Behind a cut, the bytes after the block were the source's, which
// values whose offsets we don't follow (a maker note of a layout we don't know, strips, tiles,
// JPEG streams) may read: those go too, and so does a maker note leading into what was cut. A maker
// note leading past the end of the block that was not cut is given zero bytes up to where its reach
// ends, so that it reads nothing the export wrote, or goes where those would not fit. A value lying
// over the header's IFD0 offset, which the append changes, goes too.
bool set_software(ByteVec& block, const Fitted& fitted, std::string_view text) {
  if (software_place_free(block) && set_ascii_in_place(block, kTagSoftware, text)) return true;
  const auto h = tiff_header(block);
  if (!h) return false;
  Cleaner c{block, h->big_endian};
  c.drop_data = c.drop_unknown_notes = fitted.cut;
  c.drop_stray_pointers = c.header_written = true;
  c.plan(h->ifd0);
  std::vector<size_t> past;  // the maker notes reaching past the block's end
  uint64_t end = block.size();
  for (const KeptNote& n : c.notes) {
    if (n.reach->end <= block.size()) continue;
    past.push_back(n.entry);
    end = std::max(end, n.reach->end);
  }
  const auto with = [&](const Cleaner& plan, uint64_t pad) -> bool {
    if (pad > kMaxExifBlock) return false;
    ByteVec out = block;
    plan.apply(out);
    out.resize(std::max<size_t>(out.size(), size_t(pad)), 0);
    if (!append_ascii_tag(out, kTagSoftware, text)) return false;
    block = std::move(out);
    return true;
  };
  if (past.empty()) return with(c, 0);
  if (!fitted.cut && with(c, end)) return true;
  c.leave_out.insert(c.leave_out.end(), past.begin(), past.end());
  std::ranges::sort(c.leave_out);
  c.plan(h->ifd0);
  return with(c, 0);
}

}  // namespace

bool goes_before(const SharedValue& a, const SharedValue& b) {
  return a.bytes != b.bytes ? a.bytes > b.bytes : a.entries < b.entries;
}

std::optional<ByteVec> fit_leaving_out(
    std::span<const SharedValue> largest, uint64_t total,
    const std::function<std::optional<ByteVec>(size_t)>& without) {
  // The count is no less than what is written, so no more than this many need go; fewer may,
  // where leaving values out empties a directory.
  size_t drop = 0;
  for (; drop < largest.size() && total > kMaxExifBlock; ++drop) {
    total -= std::min(total, largest[drop].bytes + largest[drop].bytes % 2 +
                                 12 * uint64_t(largest[drop].entries));
  }
  // A block that fits on its count fails only where IFD0 is left with no entry, as it is with
  // more left out; then one fewer is the last that may fit.
  auto best = without(drop);
  if (!best) return drop == 0 ? std::nullopt : without(drop - 1);
  // The block only shrinks as more values go: the fewest that fit.
  size_t lo = 0, hi = drop;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (auto written = without(mid)) {
      best = std::move(written);
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return best;
}

bool drop_unfollowable(std::span<uint8_t> block) {
  const auto h = tiff_header(block);
  if (!h) return false;
  Cleaner c{block, h->big_endian};
  c.plan(h->ifd0);
  c.apply(block);
  return c.changes();
}

bool drop_unfollowable(ByteVec& block) { return clean_block(block).dropped; }

bool fit_exif_block(ByteVec& block, std::span<const uint8_t> source,
                    std::optional<std::string_view> software) {
  const Fitted fitted = fit(block, source);
  return (software && set_software(block, fitted, *software)) || fitted.changed;
}

}  // namespace bw
