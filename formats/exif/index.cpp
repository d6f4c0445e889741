#include "formats/exif/index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "formats/exif/notes.hpp"

namespace bw::exif {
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

bool leads_to_data(uint16_t tag) {
  return std::ranges::any_of(kDataTags, [tag](const auto& pair) { return pair[0] == tag; });
}

// Bytes an element of the type takes (a sub-IFD pointer's type too); 0 for a type we don't know.
uint64_t element_size(uint16_t type) { return type == kTiffIfd ? 4 : tiff_type_size(type); }

// For each pair of kDataTags, which of `n` entries (by `tag_of(i)`) is the first of its offsets
// and the first of its byte counts; n where there is none.
template <class TagOf>
std::array<std::array<size_t, 2>, std::size(kDataTags)> data_entries(size_t n, TagOf tag_of) {
  std::array<std::array<size_t, 2>, std::size(kDataTags)> found;
  for (auto& f : found) f = {n, n};
  for (size_t i = 0; i < n; ++i) {
    for (size_t p = 0; p < std::size(kDataTags); ++p) {
      for (size_t w = 0; w < 2; ++w) {
        if (tag_of(i) == kDataTags[p][w] && found[p][w] == n) found[p][w] = i;
      }
    }
  }
  return found;
}

// Where element 0 of a SHORT or LONG entry lies, and its type, as one number.
uint64_t array_of(std::span<const uint8_t> block, bool be, const IfdEntry& e) {
  const uint64_t at =
      element_size(e.type) * e.count > 4 ? get_u32(block, e.value_pos, be) : e.value_pos;
  return at << 16 | e.type;
}

// Element i of a SHORT or LONG entry, when it lies inside the block.
std::optional<uint32_t> element(std::span<const uint8_t> block, bool be, const IfdEntry& e,
                                uint32_t i) {
  const uint64_t size = e.type == kTiffShort ? 2 : e.type == kTiffLong ? 4 : 0;
  if (size == 0 || i >= e.count) return std::nullopt;
  uint64_t at = e.value_pos + size * i;
  if (size * e.count > 4) at = uint64_t(get_u32(block, e.value_pos, be)) + size * i;
  if (!range_inside(at, size, block.size())) return std::nullopt;
  return size == 2 ? get_u16(block, size_t(at), be) : get_u32(block, size_t(at), be);
}

// The pieces of strips, tiles, JPEG streams or free space that offsets and byte counts list: each
// array listed once however many entries lead to it, all arrays within one allowance, since a
// legitimate piece takes at least 8 bytes of the block for its offset, its byte count and its
// data.
struct Pieces {
  std::span<const uint8_t> block;
  bool be = false;
  Budget& budget;
  uint64_t left = block.size() / 8;
  // The arrays listed so far: their offsets' and counts' places and types, and how many.
  std::set<std::array<uint64_t, 3>> arrays;

  // Calls add(offset, length) for each piece of an array not listed before; false when the
  // allowance or the budget ended before the last.
  template <class Add>
  bool list(const IfdEntry& offsets, const IfdEntry& counts, Add&& add) {
    const uint32_t n = std::min(offsets.count, counts.count);
    if (!budget.take(1)) return false;
    if (!arrays.insert({array_of(block, be, offsets), array_of(block, be, counts), n}).second) {
      return true;
    }
    for (uint32_t i = 0; i < n; ++i) {
      if (left == 0 || !budget.take(1)) return false;
      --left;
      const auto o = element(block, be, offsets, i), len = element(block, be, counts, i);
      if (!o || !len) break;
      add(*o, *len);
    }
    return true;
  }
};

// A sound block nests three deep (IFD0, EXIF, interoperability); a pointer nested far deeper is
// not followed, which keeps the walk's recursion short.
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

// ---- the walk ----

struct Walker {
  Index& x;
  Budget& budget;
  // The strips and tiles the chains list, all chains together.
  Pieces pieces;

  enum class Met : uint8_t { No, Same, Overlap };

  // Whether [start, end) overlaps a directory or list met before; Same when it is that one
  // exactly, whose id goes to `which`. A directory spans at most a few kilobytes, so its bits are
  // read a word at a time.
  Met met(uint64_t start, uint64_t end, uint32_t& which) {
    bool any = false;
    for (uint64_t at = start; at < end && !any;) {
      const uint64_t w = at >> 6, lo = at & 63, hi = std::min<uint64_t>(64, lo + (end - at));
      if (!budget.take(1)) return Met::Overlap;
      const uint64_t mask =
          (hi == 64 ? ~uint64_t(0) : (uint64_t(1) << hi) - 1) & ~((uint64_t(1) << lo) - 1);
      any = (x.met_bits[w] & mask) != 0;
      at += hi - lo;
    }
    if (!any) return Met::No;
    if (!budget.take(1)) return Met::Overlap;
    const uint32_t s = x.met_at[size_t(start >> 3)];
    if (s == kNone || x.spans[s].start != start) return Met::Overlap;
    which = x.spans[s].id;
    return x.spans[s].end == end ? Met::Same : Met::Overlap;
  }

  void mark(uint64_t start, uint64_t end, std::optional<uint32_t> id) {
    for (uint64_t at = start; at < end;) {
      const uint64_t w = at >> 6, lo = at & 63, hi = std::min<uint64_t>(64, lo + (end - at));
      x.met_bits[w] |=
          (hi == 64 ? ~uint64_t(0) : (uint64_t(1) << hi) - 1) & ~((uint64_t(1) << lo) - 1);
      at += hi - lo;
    }
    if (id) {
      x.met_at[size_t(start >> 3)] = uint32_t(x.spans.size());
      x.spans.push_back({uint32_t(start), uint32_t(end), *id});
    }
  }

  // The IFD at `at`, when it can be read and the budget allows.
  std::optional<IfdTable> table(uint64_t at) { return table(at, x.be); }
  std::optional<IfdTable> table(uint64_t at, bool be) {
    if (budget.over()) return std::nullopt;
    auto t = parse_ifd(x.block, be, at);
    if (t && !budget.take(t->entries.size() + 1)) return std::nullopt;
    return t;
  }

  uint32_t add_dir(uint64_t at, const IfdTable& t, Kind kind, uint32_t from, bool entries) {
    const auto id = uint32_t(x.dirs.size());
    Dir d;
    d.start = uint32_t(at);
    d.end = uint32_t(t.end);
    d.kind = kind;
    d.first = uint32_t(x.entries.size());
    d.count = entries ? uint32_t(t.entries.size()) : 0;
    d.from = from;
    d.next = t.next;
    d.next_pos = uint32_t(t.next_pos);
    x.dirs.push_back(d);
    mark(at, d.end, id);
    if (entries) {
      for (const IfdEntry& e : t.entries) {
        x.entries.push_back({.e = {e.tag, e.type, e.count, uint32_t(e.value_pos)}, .dir = id});
      }
    }
    return id;
  }

  // The value of entry k: its range, or what keeps a reader from it.
  void value(uint32_t k) {
    Entry& en = x.entries[k];
    en.data = describes_data(en.e.tag);
    en.leads_to_data = leads_to_data(en.e.tag);
    const uint64_t size = element_size(en.e.type), bytes = size * en.e.count;
    if (size == 0) {
      en.role = Role::UnknownType;
    } else if (bytes <= 4) {
      en.role = Role::Inline;
    } else {
      const uint64_t at = get_u32(x.block, en.e.value_pos, x.be);
      en.role = range_inside(at, bytes, x.block.size()) ? Role::Value : Role::Past;
      en.start = uint32_t(at);
      en.end = offset32(at + bytes);
    }
  }

  // Visits the IFD at `offset` and the IFDs its pointers lead to; its dir, or kNone when it
  // cannot be read or overlaps one met before.
  uint32_t visit(uint64_t offset, Kind kind, int depth, uint32_t from) {
    const auto t = table(offset);
    uint32_t which = 0;
    if (!t || met(offset, t->end, which) != Met::No) return kNone;
    const uint32_t id = add_dir(offset, *t, kind, from, true);
    const uint32_t first = x.dirs[id].first;
    for (uint32_t i = 0; i < t->entries.size(); ++i) {
      const uint32_t k = first + i;
      const IfdEntry e = x.entries[k].e;
      const auto target = kind == Kind::Gps ? std::nullopt : pointer_kind(e);
      if (target) {
        follow(k, *target, depth);
        continue;
      }
      value(k);
      x.entries[k].stray = kind != Kind::Gps && is_pointer_tag(e.tag);
      if (e.tag == kTagMakerNote) {
        x.entries[k].link = uint32_t(x.notes.size());
        x.notes.push_back({.entry = k});
      }
    }
    return id;
  }

  void follow(uint32_t k, Kind target, int depth) {
    const IfdEntry e = x.entries[k].e;
    x.entries[k].role = Role::Unfollowable;
    if (depth >= kMaxDepth) return;
    uint64_t at = e.value_pos;
    if (e.count > 1) {
      at = get_u32(x.block, e.value_pos, x.be);
      const uint64_t end = at + uint64_t(e.count) * 4;
      uint32_t which = 0;
      if (!range_inside(at, end - at, x.block.size()) || met(at, end, which) != Met::No) return;
      x.entries[k].start = uint32_t(at);
      x.entries[k].end = uint32_t(end);
      mark(at, end, kNone - 1 - k);
    }
    std::vector<uint32_t> found;
    for (uint32_t i = 0; i < e.count; ++i, at += 4) {
      const uint32_t d = visit(get_u32(x.block, at, x.be), target, depth + 1, k);
      if (d == kNone) return;
      found.push_back(d);
    }
    x.entries[k].role = Role::Pointer;
    x.entries[k].link = uint32_t(x.targets.size());
    x.targets.insert(x.targets.end(), found.begin(), found.end());
  }

  // A chain of IFDs from a next pointer, as far as it reads and meets nothing met before; only
  // the bytes it holds are kept.
  void chain(uint64_t at) {
    Chain c{uint32_t(at), uint32_t(x.dead.size()), 0};
    // Ranges that follow on each other, as a chain's IFDs and values are written, are joined.
    const auto add = [&](uint64_t from, uint64_t len) {
      if (len == 0 || !range_inside(from, len, x.block.size())) return;
      if (x.dead.size() > c.first && x.dead.back().second == from) {
        x.dead.back().second = uint32_t(from + len);
      } else {
        x.dead.emplace_back(uint32_t(from), uint32_t(from + len));
      }
    };
    while (at != 0 && !budget.over()) {
      const auto t = table(at);
      uint32_t which = 0;
      if (!t || met(at, t->end, which) != Met::No) break;
      mark(at, t->end, std::nullopt);
      add(at, t->end - at);
      for (const IfdEntry& e : t->entries) {
        const uint64_t bytes = element_size(e.type) * e.count;
        if (bytes > 4) add(get_u32(x.block, e.value_pos, x.be), bytes);
      }
      // Offsets and byte counts of the strips, the tiles, the JPEG thumbnail and free space.
      const auto& es = t->entries;
      for (const auto& [o, c] : data_entries(es.size(), [&](size_t i) { return es[i].tag; })) {
        if (o != es.size() && c != es.size()) pieces.list(es[o], es[c], add);
      }
      at = t->next;
    }
    c.count = uint32_t(x.dead.size() - c.first);
    x.chains.push_back(c);
  }
};

// What a reader reads following a maker note of a layout we know: the note itself, its IFDs,
// their values and the previews they point to. Its IFDs go by the walk's one loop rule: one met
// again exactly is the same IFD; one overlapping another directory makes the note one whose
// reach cannot be told.
struct NoteWalk {
  Walker& w;
  Note& note;
  NoteLayout layout;
  bool clash = false;

  void add(uint64_t start, uint64_t len, uint64_t entry_pos) {
    if (len == 0) return;
    note.ranges.push_back({offset32(start), offset32(start + len), uint32_t(entry_pos)});
  }

  std::optional<uint32_t> small_value(const IfdEntry& e) const {
    if (e.count != 1) return std::nullopt;
    if (e.type == kTiffLong || e.type == kTiffIfd)
      return get_u32(w.x.block, e.value_pos, layout.be);
    if (e.type == kTiffShort) return get_u16(w.x.block, e.value_pos, layout.be);
    return std::nullopt;
  }

  // False when the IFD cannot be read.
  bool walk(uint64_t at, int depth) {
    if (depth >= kMaxDepth) return false;
    const auto t = w.table(at, layout.be);
    if (!t) return false;
    uint32_t which = 0;
    switch (w.met(at, t->end, which)) {
      case Walker::Met::No:
        break;
      case Walker::Met::Same:
        if (which < w.x.dirs.size() && w.x.dirs[which].kind == Kind::Note &&
            w.x.dirs[which].from == note.entry) {
          return false;
        }
        [[fallthrough]];
      case Walker::Met::Overlap:
        clash = true;
        return false;
    }
    w.add_dir(at, *t, Kind::Note, note.entry, false);
    add(at, t->end - at, 0);
    // The previews: in the note's own IFD as the family writes them, in its sub-IFDs as their
    // JPEG streams.
    const auto pairs = depth > 0 ? sub_ifd_previews() : own_previews(layout.family);
    std::vector<std::array<std::optional<uint32_t>, 2>> found(pairs.size());
    std::vector<uint64_t> starts(pairs.size(), 0);
    for (const IfdEntry& e : t->entries) {
      const uint64_t bytes = element_size(e.type) * e.count;
      if (bytes > 4) {
        add(layout.base + get_u32(w.x.block, e.value_pos, layout.be), bytes, e.value_pos);
      }
      const auto sub = note_sub_ifd(layout.family, e, w.x.block, layout.be);
      if (sub) walk(layout.base + *sub, depth + 1);
      if (clash || w.budget.over()) return false;
      for (size_t p = 0; p < pairs.size(); ++p) {
        for (size_t k = 0; k < 2; ++k) {
          if (e.tag == pairs[p][k] && !found[p][k]) {
            found[p][k] = small_value(e);
            if (k == 0) starts[p] = e.value_pos;
          }
        }
      }
    }
    for (size_t p = 0; p < pairs.size(); ++p) {
      const auto& [start, len] = found[p];
      if (start && len) add(layout.base + *start, *len, starts[p]);
    }
    return true;
  }
};

void walk_note(Walker& w, Note& note) {
  const Entry& en = w.x.entries[note.entry];
  if (en.role != Role::Value) return;
  const uint64_t at = en.start, count = en.end - en.start;
  // Telling a bare IFD reads its table.
  if (!w.budget.take(count >= 2 ? get_u16(w.x.block, size_t(at), w.x.be) % 513 + 1 : 1)) return;
  const auto layout = note_layout(w.x.block.subspan(size_t(at), size_t(count)), at, w.x.be);
  if (!layout) return;
  NoteWalk nw{w, note, *layout};
  nw.add(at, count, 0);
  if (!nw.walk(layout->ifd, 0) || nw.clash || w.budget.over()) {
    note.ranges.clear();
    return;
  }
  note.known = true;
  w.budget.take(note.ranges.size());
  note.movable = layout->base >= at && std::ranges::all_of(note.ranges, [&](const NoteRange& r) {
                   return r.start >= at && r.end <= at + count;
                 });
}

bool main_dir(const Dir& d) { return d.kind != Kind::Chain && d.kind != Kind::Note; }

// Adds the bytes that kept entries of the plan lead a reader to but the values do not list, as
// far as they lie in the block: a value of a type we don't know, taken as up to 8 bytes an element
// (the most any type takes) where its value field leads, and the strips, tiles, JPEG streams and
// free space that kept offsets list. Where the pieces are more than their allowance, the offsets
// are taken to lead anywhere in the block. False where the budget ended.
bool unlisted_reads(const Index& x, const Plan& p, std::vector<RangeTree::Use>& uses) {
  Budget& budget = *x.budget;
  const uint64_t size = x.block.size();
  Pieces pieces{.block = x.block, .be = x.be, .budget = budget};
  for (uint32_t d = 0; d < x.dirs.size(); ++d) {
    const Dir& dir = x.dirs[d];
    if (!main_dir(dir) || !p.reached[d]) continue;
    if (!budget.take(dir.count + 1)) return false;
    const auto add = [&](uint64_t start, uint64_t len, uint32_t owner) {
      if (start < size && len != 0) {
        uses.push_back({uint32_t(start), uint32_t(std::min(start + len, size)), owner});
      }
    };
    for (uint32_t k = dir.first; k < dir.first + dir.count; ++k) {
      const Entry& en = x.entries[k];
      if (en.role == Role::UnknownType && !p.dropped[k]) {
        add(get_u32(x.block, en.e.value_pos, x.be), 8 * uint64_t(en.e.count), k);
      }
    }
    const auto tag = [&](size_t i) { return x.entries[dir.first + i].e.tag; };
    for (const auto& [o, c] : data_entries(dir.count, tag)) {
      if (o == dir.count || c == dir.count) continue;
      const uint32_t offsets = dir.first + uint32_t(o), counts = dir.first + uint32_t(c);
      if (p.dropped[offsets]) continue;
      const bool all = pieces.list(x.entries[offsets].e, x.entries[counts].e,
                                   [&](uint64_t at, uint64_t len) { add(at, len, offsets); });
      if (budget.over()) return false;
      if (!all) add(0, size, offsets);
    }
  }
  return true;
}

}  // namespace

bool is_pointer_tag(uint16_t tag) {
  return tag == kTagExifIfd || tag == kTagGpsIfd || tag == kTagInteropIfd || tag == kTagSubIfds;
}

void RangeTree::build(std::vector<Use> u) {
  uses = std::move(u);
  std::ranges::sort(uses, {}, &Use::start);
  leaves = 1;
  while (leaves < uses.size()) leaves *= 2;
  if (uses.empty()) leaves = 0;
  top.assign(2 * leaves, 0);
  for (size_t i = 0; i < uses.size(); ++i) top[leaves + i] = uses[i].end;
  for (size_t i = leaves; i-- > 1;) top[i] = std::max(top[2 * i], top[2 * i + 1]);
}

Index build_index(std::span<const uint8_t> block, Budget& budget) {
  Index x;
  x.block = block;
  x.budget = &budget;
  const auto h = tiff_header(block);
  if (!h) return x;
  x.be = h->big_endian;
  x.ifd0 = h->ifd0;
  x.met_bits.assign(block.size() / 64 + 1, 0);
  x.met_at.assign(block.size() / 8 + 1, kNone);
  Walker w{x, budget, {.block = block, .be = x.be, .budget = budget}};
  // The header is met first: no directory or list lying over it is entered.
  w.mark(0, 8, kNone);
  if (w.visit(h->ifd0, Kind::Ifd0, 0, kNone) != 0) {
    x.met_bits = std::vector<uint64_t>();
    x.met_at = std::vector<uint32_t>();
    return x;
  }
  x.ok = true;
  // The maker notes, once the block's own IFDs are all met, then the chains.
  // Entries sharing a note's bytes share what it reads: the first and the last note of each.
  std::map<std::pair<uint64_t, uint64_t>, std::pair<uint32_t, uint32_t>> walked;
  for (uint32_t i = 0; i < x.notes.size() && budget.take(1); ++i) {
    Note& n = x.notes[i];
    const Entry& en = x.entries[n.entry];
    n.same = i;
    if (en.role == Role::Value) {
      const auto [it, fresh] = walked.try_emplace({en.start, en.end}, std::pair{i, i});
      if (!fresh) {
        const Note& first = x.notes[it->second.first];
        n.same = first.same;
        n.known = first.known;
        n.movable = first.movable;
        x.notes[it->second.second].next = i;
        it->second.second = i;
        continue;
      }
    }
    walk_note(w, n);
  }
  const size_t main = x.dirs.size();
  budget.take(main);
  std::vector<uint64_t> heads;
  for (size_t d = 0; d < main; ++d) {
    if (x.dirs[d].next != 0 && main_dir(x.dirs[d])) heads.push_back(x.dirs[d].next);
  }
  for (const uint64_t head : heads) w.chain(head);
  x.dead.shrink_to_fit();
  // Assigned empty vectors, since `= {}` keeps the capacity.
  x.met_bits = std::vector<uint64_t>();
  x.met_at = std::vector<uint32_t>();
  budget.take(x.spans.size() * std::bit_width(x.spans.size()));
  std::ranges::sort(x.spans, {}, &Span::start);
  return x;
}

Plan make_plan(const Index& x, const PlanOptions& o) {
  Budget& budget = *x.budget;
  Plan p;
  const auto n = uint32_t(x.entries.size());
  p.dropped.assign(n, 0);
  p.reached.assign(x.dirs.size(), 0);
  p.rewritten.assign(x.dirs.size(), 0);
  if (!x.ok || !budget.take(uint64_t(n) + x.dirs.size())) return p;
  std::vector<uint32_t> kept(x.dirs.size(), 0);
  for (size_t d = 0; d < x.dirs.size(); ++d) kept[d] = x.dirs[d].count;
  // The IFDs of a list still met.
  std::vector<uint32_t> live(n, 0);
  for (uint32_t k = 0; k < n; ++k) {
    if (x.entries[k].role == Role::Pointer) live[k] = x.entries[k].e.count;
  }

  const auto known_note = [&](const Entry& en) {
    return en.note() != kNone && x.notes[en.note()].known;
  };
  const auto targets = [&](const Entry& en) {
    return std::span(x.targets).subspan(en.link, en.e.count);
  };
  std::vector<std::pair<uint64_t, uint64_t>> work;
  const auto rewrite = [&](uint32_t d) {
    if (p.rewritten[d] || !p.reached[d]) return;
    p.rewritten[d] = 1;
    work.emplace_back(x.dirs[d].start, x.dirs[d].end);
  };
  // The IFDs given, and what their pointers lead to, are no longer met.
  std::vector<uint32_t> down;
  const auto unlink = [&](std::span<const uint32_t> dirs) {
    down.assign(dirs.begin(), dirs.end());
    while (!down.empty()) {
      const uint32_t t = down.back();
      down.pop_back();
      if (!p.reached[t]) continue;
      p.reached[t] = 0;
      const Dir& td = x.dirs[t];
      if (!budget.take(td.count + 1)) return;
      for (uint32_t j = td.first; j < td.first + td.count; ++j) {
        const Entry& c = x.entries[j];
        if (c.role == Role::Pointer) down.insert(down.end(), targets(c).begin(), targets(c).end());
      }
    }
  };
  // Drops entry k; its directory is rewritten, and one left empty loses its pointer, or its place
  // in a list that still leads to others, in turn.
  std::vector<uint32_t> stack;
  const auto drop = [&](uint32_t k) {
    stack.push_back(k);
    while (!stack.empty() && budget.take(1)) {
      const uint32_t e = stack.back();
      stack.pop_back();
      if (p.dropped[e]) continue;
      p.dropped[e] = 1;
      const Entry& en = x.entries[e];
      const uint32_t d = en.dir;
      rewrite(d);
      if (en.role == Role::Pointer) unlink(targets(en));
      if (--kept[d] != 0 || x.dirs[d].kind == Kind::Ifd0) continue;
      const uint32_t from = x.dirs[d].from;
      const Entry& list = x.entries[from];
      if (list.e.count > 1 && !p.dropped[from] && p.reached[d] && live[from] > 1) {
        unlink(std::span(&d, 1));
        --live[from];
        rewrite(list.dir);
        work.emplace_back(list.start, list.end);
      } else {
        stack.push_back(from);
      }
    }
  };

  // Reached from IFD0 through the pointers; the drops every plan makes, and the options'.
  std::vector<uint32_t> visit{0};
  while (!visit.empty()) {
    const uint32_t d = visit.back();
    visit.pop_back();
    p.reached[d] = 1;
    const Dir& dir = x.dirs[d];
    if (!budget.take(dir.count + 1)) return p;
    for (uint32_t k = dir.first; k < dir.first + dir.count; ++k) {
      const Entry& en = x.entries[k];
      if (en.role == Role::Pointer)
        visit.insert(visit.end(), targets(en).begin(), targets(en).end());
    }
  }
  std::vector<uint8_t> out(n, 0);
  for (uint32_t k = 0; k < n; ++k) {
    const Entry& en = x.entries[k];
    if (!p.reached[en.dir]) continue;
    out[k] = en.role == Role::Past || en.role == Role::Unfollowable ||
             (o.stray_pointers && en.stray) || (o.data && en.data) ||
             (o.unknown_notes && en.e.tag == kTagMakerNote && !known_note(en));
  }
  if (!budget.take(o.leave_out.size() + n)) return p;
  for (const uint32_t k : o.leave_out) out[k] = 1;
  for (uint32_t k = 0; k < n && !budget.over(); ++k) {
    if (out[k]) drop(k);
  }
  if (!budget.take(x.dirs.size())) return p;
  for (size_t d = 0; d < x.dirs.size(); ++d) {
    const Dir& dir = x.dirs[d];
    if (p.reached[d] && dir.kind != Kind::Ifd0 && dir.next != 0 && !p.rewritten[d]) {
      p.rewritten[d] = 1;
      work.emplace_back(dir.start, dir.end);
    }
  }
  if (o.header) work.emplace_back(4, 8);

  // The values a reader reads: each kept entry's value, and the ranges a known maker note reads,
  // listed once for the entries leading to its bytes and owned by the first of them. Counted
  // first, so that they are allocated once; nothing when no tree is wanted.
  const uint64_t size = x.block.size();
  std::vector<uint8_t> listed(x.notes.size(), 0);
  const auto gather = [&](bool wanted) -> std::vector<RangeTree::Use> {
    std::vector<RangeTree::Use> uses;
    if (!wanted) return uses;
    uint64_t count = 0;
    for (int pass = 0; pass < 2; ++pass) {
      if (!budget.take(n + count)) return {};
      if (pass == 1) uses.reserve(count);
      std::ranges::fill(listed, 0);
      for (uint32_t k = 0; k < n; ++k) {
        const Entry& en = x.entries[k];
        if (!p.kept(x, k)) continue;
        if (en.role == Role::Value) {
          ++count;
          if (pass == 1) uses.push_back({en.start, en.end, k});
        }
        if (!known_note(en)) continue;
        const Note& note = x.notes[x.notes[en.note()].same];
        if (listed[note.same]) continue;
        listed[note.same] = 1;
        if (pass == 0) {
          count += note.ranges.size();
          continue;
        }
        for (const NoteRange& r : note.ranges) {
          if (r.start < size)
            uses.push_back({r.start, uint32_t(std::min<uint64_t>(r.end, size)), note.entry});
        }
      }
    }
    budget.take(uses.size() * std::bit_width(uses.size()));
    return uses;
  };
  // A reader of changed bytes goes: an entry, or every entry leading to a maker note's bytes.
  std::vector<uint8_t> note_gone(x.notes.size(), 0);
  const auto drop_reader = [&](uint32_t k) {
    const uint32_t i = x.entries[k].note();
    if (i == kNone || x.notes[i].same != i) {
      if (p.kept(x, k)) drop(k);
      return;
    }
    if (note_gone[i]) return;
    note_gone[i] = 1;
    for (uint32_t j = i; j != kNone && budget.take(1); j = x.notes[j].next) {
      if (p.kept(x, x.notes[j].entry)) drop(x.notes[j].entry);
    }
  };
  // The tree is wanted only where some directory, list or the header changes.
  RangeTree tree;
  tree.build(gather(!work.empty()));
  std::vector<uint32_t> hit;
  while (!work.empty() && !budget.over()) {
    const auto [start, end] = work.back();
    work.pop_back();
    hit.clear();
    tree.visit(
        start, end, true,
        [&](const RangeTree::Use& u) {
          hit.push_back(u.owner);
          return false;
        },
        budget);
    for (const uint32_t k : hit) drop_reader(k);
  }
  if (budget.over()) return p;

  // What the kept bytes reach.
  const auto reached = [&](uint64_t start, uint64_t end, bool own) {
    if (start < size) p.reach = std::max(p.reach, std::min(end, size));
    if (own) p.own_reach = std::max(p.own_reach, end);
  };
  std::ranges::fill(listed, 0);
  if (!budget.take(x.dirs.size())) return p;
  for (size_t d = 0; d < x.dirs.size(); ++d) {
    const Dir& dir = x.dirs[d];
    if (!main_dir(dir) || !p.reached[d]) continue;
    reached(dir.start, dir.end, true);
    if (dir.kind != Kind::Ifd0 && dir.next != 0) {
      p.chain_cut = true;
      p.unlinked.push_back(dir.next);
    }
    if (!budget.take(dir.count)) return p;
    for (uint32_t k = dir.first; k < dir.first + dir.count; ++k) {
      if (p.dropped[k]) continue;
      const Entry& en = x.entries[k];
      if (en.role == Role::Value || (en.role == Role::Pointer && en.end > en.start)) {
        reached(en.start, en.end, true);
      }
      if (en.role == Role::UnknownType || en.leads_to_data) p.opaque = true;
      if (en.e.tag != kTagMakerNote) continue;
      if (!known_note(en)) {
        p.opaque = p.unknown_use = true;
        continue;
      }
      const Note& note = x.notes[x.notes[en.note()].same];
      if (listed[note.same]) continue;
      listed[note.same] = 1;
      if (!budget.take(note.ranges.size())) return p;
      for (const NoteRange& r : note.ranges) reached(r.start, r.end, false);
    }
  }
  for (size_t d = 0; d < x.dirs.size(); ++d) p.rewritten[d] = p.rewritten[d] && p.reached[d];
  tree = {};
  std::vector<RangeTree::Use> uses = gather(o.reads);
  if (o.reads) {
    const size_t listed_values = uses.size();
    if (!unlisted_reads(x, p, uses)) return p;
    const size_t more = uses.size() - listed_values;
    budget.take(more * std::bit_width(uses.size()));
  }
  p.values.build(std::move(uses));
  return p;
}

void apply_plan(const Index& x, const Plan& p, std::span<uint8_t> out) {
  Budget& budget = *x.budget;
  if (!budget.take(x.dirs.size())) return;
  for (size_t d = 0; d < x.dirs.size(); ++d) {
    if (!p.rewritten[d]) continue;
    const Dir& dir = x.dirs[d];
    if (!budget.take(dir.count)) return;
    const size_t next_pos = dir.next_pos;
    if (dir.kind != Kind::Ifd0 && dir.next != 0) put_u32(out, next_pos, 0, x.be);
    uint32_t kept = 0;
    for (uint32_t k = dir.first; k < dir.first + dir.count; ++k) {
      if (p.dropped[k]) continue;
      ++kept;
      // A list of SubIFDs that lost some: the IFDs still met, closed up.
      const Entry& en = x.entries[k];
      if (en.role != Role::Pointer || en.e.count < 2) continue;
      if (!budget.take(en.e.count)) return;
      uint32_t live = 0, first = 0;
      for (uint32_t i = 0; i < en.e.count; ++i) {
        const uint32_t t = x.targets[en.link + i];
        if (!p.reached[t]) continue;
        if (live == 0) first = x.dirs[t].start;
        put_u32(out, en.start + 4 * size_t(live++), x.dirs[t].start, x.be);
      }
      if (live == en.e.count) continue;
      std::memset(out.data() + en.start + 4 * size_t(live), 0, 4 * size_t(en.e.count - live));
      put_u32(out, en.e.value_pos - 4, live, x.be);
      if (live == 1) put_u32(out, en.e.value_pos, first, x.be);
    }
    if (kept == dir.count) continue;
    // A next pointer the block's end cut reads as none, as the whole one written here does.
    uint8_t next[4] = {};
    if (dir.end == next_pos + 4) std::memcpy(next, out.data() + next_pos, 4);
    size_t at = size_t(dir.start) + 2;
    for (uint32_t k = dir.first; k < dir.first + dir.count; ++k) {
      if (p.dropped[k]) continue;
      std::memmove(out.data() + at, out.data() + x.entries[k].e.value_pos - 8, 12);
      at += 12;
    }
    std::memcpy(out.data() + at, next, 4);
    std::memset(out.data() + at + 4, 0, size_t(dir.end) - at - 4);
    put_u16(out, size_t(dir.start), uint16_t(kept), x.be);
  }
}

bool read_by_other(const Index& x, const Plan& p, uint64_t start, uint64_t end, uint32_t own,
                   uint32_t own_dir) {
  if (!x.ok || start >= end) return false;
  Budget& budget = *x.budget;
  if (p.values.leaves != 0 &&
      const_cast<RangeTree&>(p.values).visit(
          start, end, false, [&](const RangeTree::Use& u) { return u.owner != own; }, budget)) {
    return true;
  }
  auto it = std::ranges::upper_bound(x.spans, start, {}, &Span::start);
  if (it != x.spans.begin() && std::prev(it)->end > start) --it;
  for (; it != x.spans.end() && it->start < end; ++it) {
    if (!budget.take(1)) return true;
    const uint32_t id = it->id;
    if (id == kNone) return true;  // the header
    if (id >= x.dirs.size()) {
      if (p.kept(x, kNone - 1 - id)) return true;
      continue;
    }
    const Dir& d = x.dirs[id];
    if (id == own_dir) continue;
    if (d.kind == Kind::Note ? p.kept(x, d.from) : main_dir(d) && p.reached[id]) return true;
  }
  return false;
}

}  // namespace bw::exif
