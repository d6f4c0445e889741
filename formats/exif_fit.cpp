#include "formats/exif_fit.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include "formats/exif_block.hpp"
#include "formats/exif_index.hpp"
#include "formats/exif_patch.hpp"

namespace bw {
namespace {

using namespace exif;

// ---- bytes only the cut chains hold ----

// Where the block's trailing run of bytes that no kept entry leads to begins: what the chains cut
// from IFD0 (the thumbnail) and from the sub-IFDs hold, with the zero bytes (up to 3) that pad
// them to a word; never before `floor`. `out` is the cleaned block.
uint64_t dead_tail(const Index& x, std::span<const uint64_t> heads, std::span<const uint8_t> out,
                   uint64_t floor) {
  Budget& budget = *x.budget;
  if (!budget.take((heads.size() + x.chains.size() + x.dead.size()) * 2 + 1)) return out.size();
  std::set<uint64_t> wanted(heads.begin(), heads.end());
  if (!x.dirs.empty() && x.dirs[0].next != 0) wanted.insert(x.dirs[0].next);
  std::vector<std::pair<uint32_t, uint32_t>> dead;
  for (const Chain& c : x.chains) {
    if (!wanted.contains(c.head)) continue;
    for (size_t i = c.first; i < c.first + c.count; ++i) {
      if (x.dead[i].second <= out.size()) dead.push_back(x.dead[i]);
    }
  }
  if (!budget.take(dead.size() * std::bit_width(dead.size()))) return out.size();
  std::ranges::sort(dead);
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // merged, touching ones too
  for (const auto& r : dead) {
    if (!runs.empty() && r.first <= runs.back().second) {
      runs.back().second = std::max(runs.back().second, r.second);
    } else {
      runs.push_back(r);
    }
  }
  // The run holding byte `at`, if any.
  const auto run_of = [&](uint64_t at) -> const std::pair<uint32_t, uint32_t>* {
    auto it = std::ranges::upper_bound(runs, at, {}, &std::pair<uint32_t, uint32_t>::first);
    if (it == runs.begin()) return nullptr;
    --it;
    return at < it->second ? &*it : nullptr;
  };
  uint64_t c = out.size();
  for (bool moved = true; moved && c > floor;) {
    moved = false;
    uint64_t z = c;
    for (int pad = 0; pad < 4 && z > floor; ++pad) {
      if (!budget.take(1)) return out.size();
      if (const auto* r = run_of(z - 1)) {
        c = r->first;
        moved = true;
        break;
      }
      if (out[size_t(z - 1)] != 0) break;
      --z;
    }
  }
  return std::max(c, floor);
}

// ---- writing the directories anew ----

// The block's directories written anew, one after another, from the index and a plan: the IFDs
// reached from IFD0 with their values, a value that entries share as the same bytes of the source
// written once; the entries in `omit` are left out. Left out too are the entries whose offsets are
// not followed (a maker note that cannot move with its values) or whose type we don't know, since
// their bytes would lose their places. Counting, it writes the directories alone and lists the
// values, with the entries that share each.
struct Packer {
  const Index& x;
  const Plan& p;
  bool counting = false;
  std::span<const uint8_t> omit;  // by entry
  ByteVec out;
  bool over = false;  // the block outgrew an APP1 segment, or the budget ended
  std::map<std::pair<uint64_t, uint64_t>, uint32_t> copies;               // source value: copy
  std::map<std::pair<uint64_t, uint64_t>, std::vector<uint32_t>> shared;  // counted: the entries

  bool packed(uint32_t k) const {
    const Entry& en = x.entries[k];
    if (p.dropped[k] || (!omit.empty() && omit[k]) || en.data) return false;
    if (x.dirs[en.dir].kind != Kind::Gps && is_pointer_tag(en.e.tag)) {
      return en.role == Role::Pointer;
    }
    if (en.role != Role::Inline && en.role != Role::Value) return false;
    if (en.e.tag == kTagMakerNote) {
      return en.role == Role::Value && en.note() != kNone && x.notes[en.note()].movable;
    }
    return true;
  }

  std::optional<size_t> append(size_t n) {
    const size_t at = out.size() + out.size() % 2;
    if (at + n > kMaxExifBlock) {
      over = true;
      return std::nullopt;
    }
    out.resize(at + n, 0);
    return at;
  }

  std::optional<size_t> copy_value(uint32_t k) {
    const Entry& en = x.entries[k];
    const std::pair key{en.start, en.end - en.start};
    if (counting) {
      shared[key].push_back(k);
      return 0;
    }
    if (const auto c = copies.find(key); c != copies.end()) return c->second;
    const auto value = append(size_t(key.second));
    if (!value) return std::nullopt;
    std::memcpy(out.data() + *value, x.block.data() + key.first, size_t(key.second));
    copies.emplace(key, uint32_t(*value));
    return value;
  }

  // Writes dir `d`, then its values, then its sub-IFDs; its new offset, or nothing when it keeps
  // no entry.
  std::optional<uint32_t> write(uint32_t d) {
    const Dir& dir = x.dirs[d];
    if (!x.budget->take(dir.count + 1)) over = true;
    std::vector<uint32_t> kept;
    for (uint32_t k = dir.first; k < dir.first + dir.count; ++k) {
      if (packed(k)) kept.push_back(k);
    }
    if (over || kept.empty()) return std::nullopt;
    const auto at = append(2 + 12 * kept.size() + 4);
    if (!at) return std::nullopt;
    auto entry_pos = [&](size_t i) { return *at + 2 + 12 * i; };
    for (size_t i = 0; i < kept.size(); ++i) {
      const Entry& en = x.entries[kept[i]];
      std::memcpy(out.data() + entry_pos(i), x.block.data() + en.e.value_pos - 8, 12);
      if (en.role != Role::Value) continue;
      const auto value = copy_value(kept[i]);
      if (!value) return std::nullopt;
      put_u32(out, entry_pos(i) + 8, uint32_t(*value), x.be);
    }
    // The sub-IFDs; a pointer none of whose IFDs keeps an entry goes, the entries behind it
    // closing up.
    size_t n = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
      const Entry& en = x.entries[kept[i]];
      if (en.role == Role::Pointer) {
        std::vector<uint32_t> targets;
        for (uint32_t t = en.link; t < en.link + en.e.count; ++t) {
          if (!p.reached[x.targets[t]]) continue;
          if (auto w = write(x.targets[t])) targets.push_back(*w);
          if (over) return std::nullopt;
        }
        if (targets.empty()) continue;
        put_u32(out, entry_pos(i) + 4, uint32_t(targets.size()), x.be);
        if (targets.size() == 1) {
          put_u32(out, entry_pos(i) + 8, targets[0], x.be);
        } else {
          const auto list = append(4 * targets.size());
          if (!list) return std::nullopt;
          for (size_t k = 0; k < targets.size(); ++k) {
            put_u32(out, *list + 4 * k, targets[k], x.be);
          }
          put_u32(out, entry_pos(i) + 8, uint32_t(*list), x.be);
        }
      }
      if (n != i) std::memmove(out.data() + entry_pos(n), out.data() + entry_pos(i), 12);
      ++n;
    }
    put_u16(out, *at, uint16_t(n), x.be);
    std::memset(out.data() + entry_pos(n), 0, 12 * (kept.size() - n) + 4);
    return uint32_t(*at);
  }

  // False when IFD0 keeps no entry or the directories outgrow an APP1 segment.
  bool run() {
    out.assign(x.block.begin(), x.block.begin() + 8);
    const auto ifd0 = write(0);
    if (!ifd0) return false;
    put_u32(out, 4, *ifd0, x.be);
    return true;
  }
};

// The directories with the fewest values left out that keep them from fitting.
std::optional<ByteVec> pack(const Index& x, const Plan& p) {
  Packer count{x, p, true};
  if (!count.run()) return std::nullopt;
  struct Value {
    SharedValue size;
    const std::vector<uint32_t>* entries;
  };
  std::vector<Value> values;
  uint64_t total = count.out.size();
  for (const auto& [range, entries] : count.shared) {
    values.push_back({{range.second, entries.size()}, &entries});
    total += range.second + range.second % 2;
  }
  if (!x.budget->take(values.size() * std::bit_width(values.size()))) return std::nullopt;
  std::ranges::stable_sort(values, goes_before, &Value::size);
  std::vector<SharedValue> largest;
  for (const Value& v : values) largest.push_back(v.size);
  std::vector<uint8_t> omit(x.entries.size(), 0);
  return fit_leaving_out(largest, total, [&](size_t n) -> std::optional<ByteVec> {
    if (!x.budget->take(omit.size())) return std::nullopt;
    std::ranges::fill(omit, 0);
    for (size_t i = 0; i < n; ++i) {
      for (const uint32_t k : *values[i].entries) omit[k] = 1;
    }
    Packer w{x, p, false, omit};
    if (!w.run()) return std::nullopt;
    return std::move(w.out);
  });
}

// ---- fitting ----

struct Fitted {
  ByteVec block;
  bool cut = false;     // bytes behind the kept ones went, or the directories were written anew
  bool packed = false;  // the directories were written anew
};

// The first `length` bytes of the indexed block with IFD1 cut from IFD0 and the plan applied:
// only what is kept is copied, and what the plan rewrites.
ByteVec applied(const Index& x, const Plan& p, size_t length) {
  size_t copied = std::max<size_t>(length, x.dirs.empty() ? 0 : x.dirs[0].end);
  for (size_t d = 0; d < x.dirs.size(); ++d) {
    if (!p.rewritten[d]) continue;
    const Dir& dir = x.dirs[d];
    copied = std::max<size_t>(copied, dir.end);
    for (uint32_t k = dir.first; k < dir.first + dir.count; ++k) {
      if (x.entries[k].role == Role::Pointer) copied = std::max<size_t>(copied, x.entries[k].end);
    }
  }
  ByteVec out(x.block.begin(), x.block.begin() + std::min(copied, x.block.size()));
  cut_ifd_chain(out);
  apply_plan(x, p, out);
  out.resize(length);
  return out;
}

// Makes the indexed block, its chain from IFD0 cut, no longer than `limit`, in turn: the cleaning
// alone; what no kept entry leads to; what only unfollowed offsets reach; last (or at once, with
// `pack`) the directories written anew without what keeps them from fitting a segment. Every
// step is a plan on the one index. Nothing where even the directories do not fit, or where the
// budget ends.
std::optional<Fitted> fit(const Index& x, size_t limit, bool pack_only) {
  Budget& budget = *x.budget;
  const size_t length = x.block.size();
  const auto any = [&](auto&& f) {
    return budget.take(x.entries.size()) && std::ranges::any_of(x.entries, f);
  };
  const bool strays = any([](const Entry& e) { return e.stray; });
  const bool data_entries = any([](const Entry& e) { return e.data; });
  std::optional<Plan> own_stray, own_data;
  const auto data_plan = [&]() -> const Plan& {
    own_data = make_plan(x, {.stray_pointers = true, .data = true, .reads = false});
    return *own_data;
  };
  if (pack_only) {
    const Plan& data = data_plan();
    auto packed = budget.over() ? std::nullopt : pack(x, data);
    if (!packed || budget.over()) return std::nullopt;
    return Fitted{std::move(*packed), true, true};
  }
  const Plan clean = make_plan(x, {.reads = false});
  if (budget.over()) return std::nullopt;
  const bool cut_at_reach = clean.chain_cut && !clean.opaque && clean.reach < length;
  ByteVec out = applied(x, clean, cut_at_reach ? size_t(clean.reach) : length);
  if (out.size() <= limit) {
    const bool cut = out.size() < length;
    return Fitted{std::move(out), cut};
  }
  // Later steps start from the cleaned block, cut where the cleaning cut it.
  const size_t cleaned_length = out.size();
  const auto from = [&](const Plan& p) {
    out = ByteVec();  // one copy of the block at a time (`= {}` would keep its capacity)
    return applied(x, p, cleaned_length);
  };

  // First the bytes no kept entry leads to, where they trail the block; whatever else lies
  // behind the reached bytes stays, since a maker note may lead there.
  // A plan whose options touch no entry is the cleaning's.
  if (strays) own_stray = make_plan(x, {.stray_pointers = true, .reads = false});
  const Plan& stray = strays ? *own_stray : clean;
  if (strays) out = from(stray);
  if (budget.over() || !read_ifd0(out)) return std::nullopt;
  if (const uint64_t tail = dead_tail(x, clean.unlinked, out, stray.reach);
      tail <= limit && !budget.over()) {
    out.resize(size_t(tail));
    return Fitted{std::move(out), true};
  }

  // Then what only unfollowed offsets reach: the block ends where the bytes a reader reaches
  // end, or failing that where those of the directories and the maker notes' own bytes end. The
  // strips, tiles or JPEG stream of a kept IFD, which may lie behind that end, go with their
  // entries.
  const Plan& data = data_entries ? data_plan() : stray;
  if (data_entries) out = from(data);
  if (budget.over()) return std::nullopt;
  if (read_ifd0(out) && (data.reach <= limit || data.own_reach <= limit)) {
    out.resize(size_t(data.reach <= limit ? data.reach : data.own_reach));
    return Fitted{std::move(out), true};
  }

  // Last the directories written anew.
  out = ByteVec();
  auto packed = pack(x, data);
  if (!packed || budget.over()) return std::nullopt;
  return Fitted{std::move(*packed), true, true};
}

// ---- what the export writes ----

bool seven_bit(std::string_view text) {
  return std::ranges::none_of(text, [](char c) { return uint8_t(c) >= 0x80; });
}

// Bytes written in place, and whose own they are: the value of `entry`, the entries of `dir`.
struct Write {
  uint64_t at = 0;
  ByteVec bytes;
  uint32_t entry = kNone;
  uint32_t dir = kNone;
};

// One thing the export sets: written in place when nothing else a reader reads lies under its
// bytes, else carried by the directories appended at the end.
struct Patch {
  bool needed = false;
  bool in_place = false;
  std::vector<Write> writes;
};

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

// What appended directories that carry the Orientation and the dimensions take at most: IFD0 and
// the EXIF IFDs copied with all their entries, each after a byte that may pad it to a word.
uint64_t edits_room(const Index& x) {
  uint64_t room = 1 + 2 + 12 * uint64_t(x.dirs[0].count) + 4;
  for (const uint32_t t : exif_dirs(x)) room += 1 + 2 + 12 * uint64_t(x.dirs[t].count) + 4;
  return room;
}

// What goes at the end: a rebuilt IFD0 with the patches not written in place (and Software, when
// `software` is given), and rebuilt EXIF IFDs when their dimensions were not. Appended behind every
// byte a kept value reaches: pointer tags we don't follow as such go first (a reader may follow
// them anywhere), and so does any value lying over the header's IFD0 offset, which changes. Behind
// a cut the bytes that followed were the source's: values whose offsets we don't follow go too
// (maker notes we cannot follow, strips, tiles, JPEG streams), and so does a maker note leading
// into what was cut. A maker note entry leading past the source block's end, where the source
// held nothing, that would read the appended bytes is the one thing that loses its referent: its
// count becomes 0. False, with the block as it was, where the rebuilt directories do not fit a
// segment, or, given `keep`, where the append would leave out an entry that plan keeps. Each maker
// note is judged once for all the entries sharing its bytes.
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
    // end, so that it still does.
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

    out.resize(end, 0);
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

// A block the index cannot read (its IFD0 holds more entries than a directory the export writes,
// or runs past the block) with what the export asks set. Nothing tells what else reads its
// bytes, so it gets no more than the writes the one rule keeps safe without an index: its
// Orientation entries made to read 1 in their own bytes, where no value of IFD0 lies over them (a
// value of a type we don't know taking up to 8 bytes an element). Nothing where it holds more to
// change: an IFD chained from IFD0 (the thumbnail), with the dimensions asked an EXIF pointer (the
// source's dimensions), or a header no reader agrees on (IFD0's offset under 8 or past the
// block); the export then writes the minimal block. A block a reader finds no entry in goes as it
// came.
std::optional<ByteVec> refused_block(std::span<const uint8_t> block, const ExifExport& want) {
  ByteVec out(block.begin(), block.end());
  const auto h = tiff_header(block);
  if (!h) return std::nullopt;
  if (!range_inside(h->ifd0, 2, block.size())) return out;
  const bool be = h->big_endian;
  const uint32_t n = get_u16(block, h->ifd0, be);
  const uint64_t next = h->ifd0 + 2 + 12 * uint64_t(n);
  if (n != 0 && range_inside(next, 4, block.size()) && get_u32(block, size_t(next), be) != 0) {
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

// How a fitted block carries the edits.
enum class Carrying : uint8_t {
  // Each edit written in place where nothing else reads its bytes; the Orientation and the
  // dimensions all so. Software not written so is set by an appended IFD0 only where that leaves
  // out nothing the block keeps, else it stays the camera's.
  InPlace,
  // The edits not written in place carried by an IFD0 (with Software) and EXIF IFDs appended
  // behind every byte a kept value reaches (append_patches says what they leave out).
  Appended,
  // The same without Software.
  AppendedWithoutSoftware,
};

// How the source's block is made to fit (`fit`, each of its steps leaving out the least that
// makes the block fit the limit).
enum class Fitting : uint8_t {
  Segment,          // to an APP1 segment
  SegmentLessRoom,  // to a segment less the room the appended directories take
  Packed,           // its directories written anew at once
};

struct Attempt {
  Fitting fitting;
  Carrying carrying;
};

// The ways the export carries its edits (the Orientation made 1, the pixel dimensions; Software
// where it may), in the order tried: the first that sets the Orientation and the dimensions is
// taken, the earlier keeping more of the source. ARCHITECTURE.md holds this list as a table.
constexpr Attempt kAttempts[] = {
    // Keeps every byte of the block fitted to the segment (fitting left out only what does not
    // fit: the trailing bytes nothing leads to, then the bytes past what is read, last, where
    // those do not do, what packing leaves out).
    {Fitting::Segment, Carrying::InPlace},
    // Leaves out pointer tags not followed as such and values over the header's IFD0 offset;
    // behind a cut, the values whose offsets are not followed (notes of layouts not walked,
    // strips, tiles, JPEG streams) and the notes leading into what was cut.
    {Fitting::Segment, Carrying::Appended},
    // The same, Software staying the camera's.
    {Fitting::Segment, Carrying::AppendedWithoutSoftware},
    // The three again on the block fitted to leave room for the appended directories: it leaves
    // out more of what fitting leaves out.
    {Fitting::SegmentLessRoom, Carrying::InPlace},
    {Fitting::SegmentLessRoom, Carrying::Appended},
    {Fitting::SegmentLessRoom, Carrying::AppendedWithoutSoftware},
    // The three again on the directories written anew: they leave out the largest values that keep
    // them from fitting, the maker notes that cannot move with them, strips, tiles and JPEG
    // streams.
    {Fitting::Packed, Carrying::InPlace},
    {Fitting::Packed, Carrying::Appended},
    {Fitting::Packed, Carrying::AppendedWithoutSoftware},
};
// Where none carries them (the directories alone are too many for a segment, or the budget is
// spent), there is no block: the export writes the minimal one.

// A fitted block read anew within a budget of its own, so that nothing the source spent keeps the
// edits from it (a block of at most a segment's length is read whole), with the edits judged on
// it once for every way it is tried. Built in place: its index points at its budget.
struct Carrier {
  const Fitted& fitted;
  uint64_t source_length;
  const ExifExport& want;
  Budget budget;
  Index y;
  std::optional<Plan> p;
  Patch upright, dims, software;
  uint32_t width = 0, height = 0;

  Carrier(const Fitted& f, uint64_t length, const ExifExport& w)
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

  bool usable() const { return p && !budget.over(); }

  std::optional<ByteVec> carry(Carrying how) {
    if (!usable()) return std::nullopt;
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
      case Carrying::InPlace:
        done = !required;
        if (done && carried) append(&*want.software, &*p);
        break;
      case Carrying::Appended:
        done = carried && append(&*want.software, nullptr);
        break;
      case Carrying::AppendedWithoutSoftware:
        done = append(nullptr, nullptr);
        break;
    }
    if (!done || budget.over()) return std::nullopt;
    return out;
  }
};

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

std::optional<ByteVec> fit_exif_block(std::span<const uint8_t> source, const ExifExport& want,
                                      uint64_t* work) {
  Budget budget{budget_for(source.size())};
  uint64_t spent = 0;
  const Index x = build_index(source, budget);
  std::optional<ByteVec> out;
  if (!x.ok) {
    if (source.size() <= kMaxExifBlock) out = refused_block(source, want);
  } else {
    std::optional<Fitting> fitting;
    std::optional<Fitted> fitted;
    std::optional<Carrier> carrier;
    for (const Attempt& a : kAttempts) {
      if (a.fitting != fitting) {
        // A fitting that failed, or that packed the directories already, is not tried again.
        if (fitting && (!fitted || fitted->packed)) break;
        if (carrier) spent += carrier->budget.spent;
        carrier.reset();
        fitting = a.fitting;
        const uint64_t room = edits_room(x);
        const size_t limit = a.fitting != Fitting::SegmentLessRoom ? kMaxExifBlock
                             : room < kMaxExifBlock                ? size_t(kMaxExifBlock - room)
                                                                   : 0;
        fitted = budget.over() ? std::nullopt : fit(x, limit, a.fitting == Fitting::Packed);
        if (!fitted || budget.over()) break;
        carrier.emplace(*fitted, source.size(), want);
      }
      out = carrier->carry(a.carrying);
      if (out) break;
    }
    if (carrier) spent += carrier->budget.spent;
    if (budget.over()) out.reset();
  }
  if (work) *work = budget.spent + spent;
  return out;
}

}  // namespace bw
