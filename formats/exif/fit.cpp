#include "formats/exif/fit.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "formats/exif/block.hpp"
#include "formats/exif/patch.hpp"

namespace bw {
namespace exif {
namespace {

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

// The first `length` bytes of the indexed block with IFD1 cut from IFD0 and the plan applied:
// only what is kept is copied, and what the plan rewrites.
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

// The plan of the last steps: pointer tags not followed as such go, and the strips, tiles, JPEG
// streams and free space kept offsets lead to.
Plan data_plan(const Index& x) {
  return make_plan(x, {.stray_pointers = true, .data = true, .reads = false});
}

}  // namespace

std::optional<Fitted> cut_to(const Index& x, size_t limit) {
  Budget& budget = *x.budget;
  const size_t length = x.block.size();
  const auto any = [&](auto&& f) {
    return budget.take(x.entries.size()) && std::ranges::any_of(x.entries, f);
  };
  const bool strays = any([](const Entry& e) { return e.stray; });
  const bool data_entries = any([](const Entry& e) { return e.data; });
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
  std::optional<Plan> own_stray, own_data;
  if (strays) own_stray = make_plan(x, {.stray_pointers = true, .reads = false});
  const Plan& stray = strays ? *own_stray : clean;
  if (strays) out = from(stray);
  if (budget.over() || !read_ifd0(out)) return std::nullopt;
  if (const uint64_t tail = dead_tail(x, clean.unlinked, out, stray.reach);
      tail <= limit && !budget.over()) {
    out.resize(size_t(tail));
    return Fitted{std::move(out), true};
  }

  // Then what only unfollowed offsets reach. The strips, tiles or JPEG stream of a kept IFD,
  // which may lie behind that end, go with their entries.
  if (data_entries) own_data = data_plan(x);
  const Plan& data = data_entries ? *own_data : stray;
  if (data_entries) out = from(data);
  if (budget.over()) return std::nullopt;
  if (read_ifd0(out) && (data.reach <= limit || data.own_reach <= limit)) {
    out.resize(size_t(data.reach <= limit ? data.reach : data.own_reach));
    return Fitted{std::move(out), true};
  }
  return std::nullopt;
}

std::optional<Fitted> written_anew(const Index& x) {
  Budget& budget = *x.budget;
  const Plan data = data_plan(x);
  auto packed = budget.over() ? std::nullopt : pack(x, data);
  if (!packed || budget.over()) return std::nullopt;
  return Fitted{std::move(*packed), true, true};
}

}  // namespace exif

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

}  // namespace bw
