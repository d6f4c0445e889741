#include "formats/exif/carry.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "formats/exif/block.hpp"
#include "formats/exif/patch.hpp"

namespace bw::exif {
namespace {

bool seven_bit(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return uint8_t(c) >= 0x80; });
}

ByteVec number(uint32_t v, size_t size, bool be) {
  ByteVec b(size);
  if (size == 1) {
    b[0] = uint8_t(v);
  } else if (size == 2) {
    put_u16(b, 0, uint16_t(v), be);
  } else {
    put_u32(b, 0, v, be);
  }
  return b;
}

// The first IFD0 entry of `tag` with `type` (any type when 0).
uint32_t ifd0_entry(const Index& x, uint16_t tag, uint16_t type) {
  const Dir& d = x.dirs[0];
  for (uint32_t k = d.first; k < d.first + d.count; ++k) {
    if (x.entries[k].e.tag == tag && (type == 0 || x.entries[k].e.type == type)) return k;
  }
  return kNone;
}

// The EXIF IFDs that IFD0's EXIF pointers (LONG or IFD) lead to, where the walk follows them,
// each once: a reader may read any of them.
std::vector<uint32_t> exif_dirs(const Index& x) {
  std::vector<uint32_t> dirs;
  const Dir& d = x.dirs[0];
  for (uint32_t k = d.first; k < d.first + d.count; ++k) {
    const Entry& en = x.entries[k];
    if (en.e.tag != kTagExifIfd || en.role != Role::Pointer) continue;
    const uint32_t t = x.targets[en.link];
    if (std::ranges::find(dirs, t) == dirs.end()) dirs.push_back(t);
  }
  return dirs;
}

// An IFD0 entry a reader follows to an EXIF IFD.
bool exif_pointer(const IfdEntry& e) {
  return e.tag == kTagExifIfd && (e.type == kTiffLong || e.type == kTiffIfd) && e.count == 1;
}

// Every Orientation made to read 1 (orientations_to_reset): the 10 bytes of its own entry behind
// its tag.
Patch upright_patch(const Index& x) {
  Patch patch;
  for (const size_t field : orientations_to_reset(x.block, x.be, x.ifd0)) {
    const uint32_t k = x.dirs[0].first + uint32_t((field - x.ifd0 - 2) / 12);
    patch.needed = true;
    patch.writes.push_back({field - 6, upright_orientation(x.be), k, 0});
  }
  return patch;
}

// PixelXDimension and PixelYDimension of EXIF IFD `t`, added to `patch`.
void dimensions_in(const Index& x, const Plan& p, uint32_t t, uint32_t width, uint32_t height,
                   Patch& patch) {
  const Dir& d = x.dirs[t];
  for (uint32_t j = d.first; j < d.first + d.count; ++j) {
    const IfdEntry& e = x.entries[j].e;
    if ((e.tag != kTagPixelXDimension && e.tag != kTagPixelYDimension) || e.count != 1 ||
        p.dropped[j]) {
      continue;
    }
    const uint32_t v = e.tag == kTagPixelXDimension ? width : height;
    const size_t size = e.type == kTiffShort && v <= 0xFFFF ? 2 : e.type == kTiffLong ? 4 : 0;
    if (size == 0) continue;
    ByteVec b = number(v, size, x.be);
    if (std::equal(b.begin(), b.end(), x.block.begin() + long(e.value_pos))) continue;
    patch.needed = true;
    patch.writes.push_back({e.value_pos, std::move(b), j, t});
  }
}

// PixelXDimension and PixelYDimension of every EXIF IFD that the walk follows.
Patch dimensions_patch(const Index& x, const Plan& p, uint32_t width, uint32_t height) {
  Patch patch;
  for (const uint32_t t : exif_dirs(x)) {
    if (p.reached[t]) dimensions_in(x, p, t, width, height, patch);
  }
  return patch;
}

// Software in place: the old value's bytes and, where it changes, the entry's count.
Patch software_patch(const Index& x, std::string_view text) {
  Patch patch{.needed = true};
  const uint32_t k = ifd0_entry(x, kTagSoftware, kTiffAscii);
  if (k == kNone) return patch;
  const IfdEntry& e = x.entries[k].e;
  const uint64_t len = uint64_t(text.size()) + 1;
  if (e.count < len) return patch;
  // The old value's bytes are cleared; a text of up to 4 bytes with its NUL lies in the value
  // field, a longer one where the old value lay.
  const bool inline_value = e.count <= 4;
  const uint64_t place = inline_value ? e.value_pos : get_u32(x.block, e.value_pos, x.be);
  if (!range_inside(place, e.count, x.block.size())) return patch;
  ByteVec old(inline_value ? 4 : e.count, 0);
  ByteVec field(4, 0);
  std::memcpy(len > 4 ? old.data() : field.data(), text.data(), text.size());
  if (!inline_value) patch.writes.push_back({place, std::move(old), k, kNone});
  if (inline_value || len <= 4) patch.writes.push_back({e.value_pos, std::move(field), k, 0});
  if (e.count != len)
    patch.writes.push_back({e.value_pos - 4, number(uint32_t(len), 4, x.be), k, 0});
  return patch;
}

// The one rule for what a maker note of a layout we don't know may read: any byte of the block
// but the header's, a directory's or a list's, since its offsets lead to values, as cameras write
// them, not into the block's structure. So a write into an entry's value field or count is not
// read by it; a write where a value lies may be.
bool unknown_note_may_read(const Write& w) { return w.dir == kNone; }

// No kept value, directory or list reads the patch's bytes but their own, nor the header, nor,
// by the rule above, a kept maker note we cannot follow.
bool free_for(const Index& x, const Plan& p, const Patch& patch) {
  return std::ranges::none_of(patch.writes, [&](const Write& w) {
    return (p.unknown_use && unknown_note_may_read(w)) ||
           read_by_other(x, p, w.at, w.at + w.bytes.size(), w.entry, w.dir);
  });
}

// Whether plan `p` keeps every entry that `base` keeps, but IFD0's Software where a new one
// replaces it.
bool keeps_all(const Index& x, const Plan& base, const Plan& p, bool software) {
  if (!x.budget->take(x.entries.size())) return false;
  for (uint32_t k = 0; k < x.entries.size(); ++k) {
    const Entry& en = x.entries[k];
    if (software && en.dir == 0 && en.e.tag == kTagSoftware) continue;
    if (base.kept(x, k) && !p.kept(x, k)) return false;
  }
  return true;
}

void write_in_place(ByteVec& out, const Patch& patch) {
  for (const Write& w : patch.writes) {
    std::memcpy(out.data() + w.at, w.bytes.data(), w.bytes.size());
  }
}

// The dir holding byte `at`, or kNone.
uint32_t dir_at(const Index& x, uint64_t at) {
  auto it = std::ranges::upper_bound(x.spans, at, {}, &Span::start);
  if (it == x.spans.begin()) return kNone;
  --it;
  return at < it->end && it->id < x.dirs.size() ? it->id : kNone;
}

// What goes at the end: a rebuilt IFD0 with the patches not written in place (and Software, when
// `software` is given), and rebuilt EXIF IFDs when their dimensions were not. Appended behind every
// byte a kept value reaches: pointer tags we don't follow as such go first (a reader may follow
// them anywhere), and so does any value lying over the header's IFD0 offset, which changes. Behind
// a cut the bytes that followed were the source's: values whose offsets we don't follow go too
// (maker notes we cannot follow, strips, tiles, JPEG streams), and so does a maker note leading
// into what was cut. A maker note entry leading past the source block's end, where the source
// held nothing, that would read the appended bytes is the one thing that loses its referent: its
// count becomes 0. A sub-IFD's next pointer that the block's end cuts is written as none, since
// the append completes it. False, with the block as it was, where the rebuilt directories do not
// fit a segment, where a kept value reads such a pointer's bytes, or, given `keep`, where the
// append would leave out an entry that plan keeps. Each maker note is judged once for all the
// entries sharing its bytes.
bool append_patches(ByteVec& block, const Index& x, bool cut, uint64_t source_length,
                    const Patch& upright, const Patch& dims, uint32_t width, uint32_t height,
                    const std::string_view* software, const Plan* keep) {
  Budget& budget = *x.budget;
  PlanOptions o{.stray_pointers = true, .data = cut, .unknown_notes = cut, .header = true};
  const uint64_t length = block.size();
  // Calls f(first) for each known maker note a kept entry leads to, the first of its bytes.
  const auto notes_kept = [&](const Plan& plan, auto&& f) {
    if (!budget.take(x.notes.size())) return;
    for (uint32_t i = 0; i < x.notes.size(); ++i) {
      if (x.notes[i].same != i || !x.notes[i].known) continue;
      bool kept = false;
      for (uint32_t j = i; j != kNone && !kept; j = x.notes[j].next) {
        kept = plan.kept(x, x.notes[j].entry);
      }
      if (kept && budget.take(x.notes[i].ranges.size())) f(i);
    }
  };
  const auto leave_out = [&](uint32_t first) {
    for (uint32_t j = first; j != kNone; j = x.notes[j].next) {
      o.leave_out.push_back(x.notes[j].entry);
    }
  };
  // Planned again while notes go: each round leaves more out, and a note once left out is met no
  // more.
  for (;;) {
    const Plan p = make_plan(x, o);
    if (budget.over()) return false;
    const size_t before = o.leave_out.size();
    notes_kept(p, [&](uint32_t first) {
      if (std::ranges::any_of(x.notes[first].ranges, [&](const NoteRange& r) {
            return r.start < source_length && r.end > length;
          })) {
        leave_out(first);
      }
    });
    if (budget.over()) return false;
    if (o.leave_out.size() != before) continue;
    ByteVec out = block;
    apply_plan(x, p, out);

    const auto t0 = parse_ifd(out, x.be, x.ifd0);
    if (!t0 || budget.over()) return false;
    std::vector<IfdEntry> kept = software ? kept_entries(t0->entries, kTagSoftware) : t0->entries;
    const size_t n = kept.size() + (software ? 1 : 0);
    if (n > kMaxIfdEntries) return false;
    // A next pointer the block's end cuts reads as none: the append begins behind where it would
    // end, so that the zeros appended complete it, and its bytes that are there are written as
    // none below.
    size_t start = out.size();
    if (!budget.take(x.dirs.size())) return false;
    for (const Dir& d : x.dirs) start = std::max<size_t>(start, size_t(d.next_pos) + 4);
    start += start % 2;
    const size_t values = start + 2 + 12 * n + 4;
    const size_t len = software ? software->size() + 1 : 0;
    size_t end = values + (len > 4 ? len : 0);
    // The EXIF IFDs as they stand, each once, when their dimensions go with the append: where
    // each lies, its table and where it is appended.
    struct Exif {
      uint32_t from = 0;
      IfdTable table;
      size_t at = 0;
    };
    std::vector<Exif> exifs;
    if (dims.needed && !dims.in_place) {
      for (const IfdEntry& e : kept) {
        if (!exif_pointer(e)) continue;
        const uint32_t from = get_u32(out, e.value_pos, x.be);
        if (std::ranges::find(exifs, from, &Exif::from) != exifs.end()) continue;
        auto table = parse_ifd(out, x.be, from);
        if (!table) continue;
        const size_t at = end + end % 2;
        end = at + 2 + 12 * table->entries.size() + 4;
        exifs.push_back({from, std::move(*table), at});
      }
    }
    if (end > kMaxExifBlock) return false;

    // Maker note entries past the source's end whose bytes the append would now hold.
    std::vector<uint64_t> emptied;
    notes_kept(p, [&](uint32_t first) {
      for (const NoteRange& r : x.notes[first].ranges) {
        if (r.end <= source_length || r.end > end || r.end <= start) continue;
        const uint32_t d = r.entry_pos >= 4 ? dir_at(x, r.entry_pos - 4) : kNone;
        if (d == kNone ||
            read_by_other(x, p, r.entry_pos - 4, r.entry_pos, x.notes[first].entry, d)) {
          leave_out(first);
          return;
        }
        emptied.push_back(r.entry_pos);
      }
    });
    if (budget.over()) return false;
    if (o.leave_out.size() != before) continue;
    if (keep && !keeps_all(x, *keep, p, software != nullptr)) return false;
    // The sub-IFDs a reader still reads whose next pointer the block's end cuts, with bytes other
    // than zeros there: completed by the append, it would read as a next IFD. IFD0 and the EXIF
    // IFDs appended are read no more where they were.
    std::vector<size_t> cut_next;
    if (!budget.take(x.dirs.size())) return false;
    for (uint32_t d = 0; d < x.dirs.size(); ++d) {
      const Dir& dir = x.dirs[d];
      if ((dir.kind != Kind::Sub && dir.kind != Kind::Gps) || !p.reached[d] ||
          size_t(dir.next_pos) + 4 <= out.size() ||
          std::ranges::find(exifs, dir.start, &Exif::from) != exifs.end() ||
          std::all_of(out.begin() + long(dir.next_pos), out.end(),
                      [](uint8_t c) { return c == 0; })) {
        continue;
      }
      if (read_by_other(x, p, dir.next_pos, out.size(), kNone, d)) return false;
      cut_next.push_back(dir.next_pos);
    }

    out.resize(end, 0);
    for (const size_t pos : cut_next) put_u32(out, pos, 0, x.be);
    put_u16(out, start, uint16_t(n), x.be);
    const size_t at =
        size_t(std::ranges::find_if(kept, [](const IfdEntry& e) { return e.tag > kTagSoftware; }) -
               kept.begin());
    for (size_t i = 0, k = 0; i < n; ++i) {
      const size_t pos = start + 2 + 12 * i;
      if (software && i == at) {
        put_u16(out, pos, kTagSoftware, x.be);
        put_u16(out, pos + 2, kTiffAscii, x.be);
        put_u32(out, pos + 4, uint32_t(len), x.be);
        if (len > 4) {
          put_u32(out, pos + 8, uint32_t(values), x.be);
        } else {
          std::memcpy(out.data() + pos + 8, software->data(), software->size());
        }
        continue;
      }
      const IfdEntry& e = kept[k++];
      std::memcpy(out.data() + pos, out.data() + e.value_pos - 8, 12);
      if (upright.needed && e.tag == kTagOrientation) put_upright_orientation(out, pos + 8, x.be);
      if (exif_pointer(e)) {
        const auto to = std::ranges::find(exifs, get_u32(out, pos + 8, x.be), &Exif::from);
        if (to != exifs.end()) put_u32(out, pos + 8, uint32_t(to->at), x.be);
      }
    }
    put_u32(out, values - 4, t0->next, x.be);
    if (len > 4) std::memcpy(out.data() + values, software->data(), software->size());
    for (const Exif& exif : exifs) {
      const size_t exif_at = exif.at;
      const auto& entries = exif.table.entries;
      put_u16(out, exif_at, uint16_t(entries.size()), x.be);
      for (size_t i = 0; i < entries.size(); ++i) {
        const IfdEntry& e = entries[i];
        const size_t pos = exif_at + 2 + 12 * i;
        std::memcpy(out.data() + pos, out.data() + e.value_pos - 8, 12);
        if ((e.tag == kTagPixelXDimension || e.tag == kTagPixelYDimension) && e.count == 1) {
          const uint32_t v = e.tag == kTagPixelXDimension ? width : height;
          if (e.type == kTiffShort && v <= 0xFFFF) put_u16(out, pos + 8, uint16_t(v), x.be);
          if (e.type == kTiffLong) put_u32(out, pos + 8, v, x.be);
        }
      }
      put_u32(out, exif_at + 2 + 12 * entries.size(), exif.table.next, x.be);
    }
    for (const uint64_t pos : emptied) put_u32(out, pos - 4, 0, x.be);
    put_u32(out, 4, uint32_t(start), x.be);
    block = std::move(out);
    return true;
  }
}

}  // namespace

uint64_t edits_room(const Index& x) {
  uint64_t room = 1 + 2 + 12 * uint64_t(x.dirs[0].count) + 4;
  for (const uint32_t t : exif_dirs(x)) room += 1 + 2 + 12 * uint64_t(x.dirs[t].count) + 4;
  return room;
}

Carrier::Carrier(const Fitted& f, uint64_t length, const ExifExport& w)
    : fitted(f), source_length(length), want(w), budget{budget_for(f.block.size())} {
  y = build_index(fitted.block, budget);
  if (!y.ok || budget.over()) return;
  p = make_plan(y, {});
  if (budget.over()) return;
  upright = want.upright ? upright_patch(y) : Patch{};
  std::tie(width, height) = want.dimensions.value_or(std::pair<uint32_t, uint32_t>{0, 0});
  dims = want.dimensions ? dimensions_patch(y, *p, width, height) : Patch{};
  const bool text = want.software && seven_bit(*want.software);
  software = text ? software_patch(y, *want.software) : Patch{};
  for (Patch* patch : {&upright, &dims, &software}) {
    patch->in_place = patch->needed && !patch->writes.empty() && free_for(y, *p, *patch);
  }
}

std::optional<ByteVec> Carrier::carry(Carrying how) {
  if (!p || budget.over()) return std::nullopt;
  ByteVec out(fitted.block.begin(), fitted.block.end());
  for (const Patch* patch : {&upright, &dims, &software}) {
    if (patch->in_place) write_in_place(out, *patch);
  }
  const bool required = (upright.needed && !upright.in_place) || (dims.needed && !dims.in_place);
  const bool carried = software.needed && !software.in_place;
  const auto append = [&](const std::string_view* text, const Plan* keep) {
    return append_patches(out, y, fitted.cut, source_length, upright, dims, width, height, text,
                          keep);
  };
  bool done = false;
  switch (how) {
    case Carrying::InPlaceSoftwareKeepingAll:
      done = !required;
      if (done && carried) append(&*want.software, &*p);
      break;
    case Carrying::AppendedDirectories:
      done = carried && append(&*want.software, nullptr);
      break;
    case Carrying::AppendedDirectoriesWithoutSoftware:
      done = append(nullptr, nullptr);
      break;
    case Carrying::OrientationEntriesOnly:
    case Carrying::BuiltIn:
      break;  // not ways of a fitted block
  }
  if (!done || budget.over()) return std::nullopt;
  return out;
}

// A block the index cannot read (its IFD0 holds more entries than a directory the export writes,
// or runs past the block) with what the export asks set. Nothing tells what else reads its
// bytes, so it gets no more than the writes the one rule keeps safe without an index: its
// Orientation entries made to read 1 in their own bytes, where no value of IFD0 lies over them (a
// value of a type we don't know taking up to 8 bytes an element). Nothing where it holds more to
// change: an IFD chained from IFD0 (the thumbnail, whether or not IFD0 holds an entry), with the
// dimensions asked an EXIF pointer (the source's dimensions), or a header no reader agrees on
// (IFD0's offset under 8 or past the block); the export then writes the minimal block. A block a
// reader finds no entry in (an IFD0 of none, and no next IFD) goes as it came.
std::optional<ByteVec> orientation_entries_rewritten(std::span<const uint8_t> block,
                                                     const ExifExport& want) {
  ByteVec out(block.begin(), block.end());
  const auto h = tiff_header(block);
  if (!h) return std::nullopt;
  if (!range_inside(h->ifd0, 2, block.size())) return out;
  const bool be = h->big_endian;
  const uint32_t n = get_u16(block, h->ifd0, be);
  const uint64_t next = h->ifd0 + 2 + 12 * uint64_t(n);
  if (range_inside(next, 4, block.size()) && get_u32(block, size_t(next), be) != 0) {
    return std::nullopt;
  }
  const auto resets =
      want.upright ? orientations_to_reset(block, be, h->ifd0) : std::vector<size_t>();
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t entry = h->ifd0 + 2 + 12 * uint64_t(i);
    if (!range_inside(entry, 12, block.size())) break;
    const IfdEntry e{get_u16(block, size_t(entry), be), get_u16(block, size_t(entry) + 2, be),
                     get_u32(block, size_t(entry) + 4, be), size_t(entry) + 8};
    if (want.dimensions && e.tag == kTagExifIfd) return std::nullopt;
    const uint64_t size = tiff_type_size(e.type), bytes = (size == 0 ? 8 : size) * e.count;
    if (size != 0 && bytes <= 4) continue;
    const uint64_t at = get_u32(block, e.value_pos, be);
    for (const size_t field : resets) {
      if (field != e.value_pos && at < field + 4 && field - 6 < at + bytes) return std::nullopt;
    }
  }
  for (const size_t field : resets) put_upright_orientation(out, field, be);
  return out;
}

}  // namespace bw::exif
