#pragma once

// One walk of an EXIF block into an index of its directories and values with their byte ranges,
// and the cleaning plan decided on that index. Everything the export decides about a block (what
// is left out, what a value reads, what may be written in place, what is packed) is decided here
// or on this index in fit.cpp and carry.cpp, never by walking the block again.
//
// The walk has one loop rule for every directory it meets (the block's own IFDs, the lists of
// SubIFDs, the IFDs of maker notes and of the chains a cut leaves behind): a directory overlapping
// one met before, or the header, is not entered. Its work and that of every decision on the
// index is counted against one budget for the block: every loop over the block takes a step from
// it for each pass and stops once it is spent, and what many entries share (a maker note's bytes,
// the strips of chained IFDs) is read once, so the cost is bounded by the block's length however
// it is laid out. What a walk or a decision cut short by the budget gives is not used.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "formats/exif/block.hpp"

namespace bw::exif {

constexpr uint32_t kNone = UINT32_MAX;

// Readers take the GPS IFD's tags as GPS fields, never as pointers; every other IFD's pointers are
// followed, wherever they stand. Chain IFDs hang from a next pointer that the export cuts; Note
// IFDs belong to a maker note.
enum class Kind : uint8_t { Ifd0, Sub, Gps, Chain, Note };

// The tags a reader follows as sub-IFD pointers, in every IFD but the GPS one.
bool is_pointer_tag(uint16_t tag);

// The work one block may cost: steps of a walk, a lookup or a decision, counted over its index and
// every plan on it. Once spent it stays spent.
struct Budget {
  uint64_t left = 0;
  uint64_t spent = 0;
  bool over() const { return left == 0; }
  // False once spent: the caller stops.
  bool take(uint64_t steps) {
    spent += steps;
    if (left == 0 || steps > left) {
      left = 0;
      return false;
    }
    left -= steps;
    return true;
  }
};

// Steps allowed for a block of `size` bytes: the walk and every decision stay linear in it, up to
// a logarithm, so this holds any block by construction; a block that still spends it is not
// fitted, and the export writes one that carries what it must set.
inline uint64_t budget_for(size_t size) { return 64 * uint64_t(size) + 65536; }

// Offsets within a block are held in 32 bits: a block is far shorter. Positions a reader may take
// from a value lying past that saturate, still lying past the block.
inline uint32_t offset32(uint64_t at) { return uint32_t(std::min<uint64_t>(at, UINT32_MAX)); }

struct Dir {
  uint32_t start = 0, end = 0;    // the table with its next pointer, as far as the block holds it
  uint32_t first = 0, count = 0;  // its entries
  uint32_t from = kNone;          // the pointer entry that leads to it
  uint32_t next = 0;              // its next pointer's value (0 where the block's end cuts it)
  uint32_t next_pos = 0;          // where its next pointer lies
  Kind kind = Kind::Ifd0;
};

// An entry as the block holds it.
struct Field {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t value_pos = 0;
  operator IfdEntry() const { return {tag, type, count, value_pos}; }
};

enum class Role : uint8_t {
  Inline,        // the value lies in the value field
  Value,         // the value lies at [start, end), inside the block
  Past,          // the value reaches past the block's end: a reader cannot follow it
  Pointer,       // a sub-IFD pointer followed to its targets; a list of several at [start, end)
  Unfollowable,  // a sub-IFD pointer leading outside, to an unreadable IFD or into a loop
  UnknownType,   // a field type whose size is not known
};

struct Entry {
  Field e;
  uint32_t dir = 0;
  uint32_t start = 0, end = 0;  // end saturates past the block
  // A pointer's first target in Index::targets, one for each of its count; else the maker note
  // this entry holds.
  uint32_t link = kNone;
  Role role = Role::Inline;
  bool stray = false;  // a pointer tag a reader may follow that the walk does not take as one
  bool data = false;   // an offset or byte count of strips, tiles, free space or a JPEG stream
  bool leads_to_data = false;  // the offsets among them

  uint32_t note() const { return role == Role::Pointer ? kNone : link; }
};

// A range of bytes a maker note's reader reads, and the entry of the note giving its offset.
struct NoteRange {
  uint32_t start = 0, end = 0;  // saturated
  uint32_t entry_pos = 0;       // the value position of that entry; 0 for the note's own bytes
};

// The MakerNote entries leading to the same bytes share one walk: the first of them holds the
// ranges, and the others are chained from it.
struct Note {
  uint32_t entry = 0;     // the MakerNote entry
  uint32_t same = 0;      // the note holding its ranges: itself, or the first of the same bytes
  uint32_t next = kNone;  // the next note of the same bytes
  bool known = false;     // of a layout walked here, whose every reach is told
  bool movable = false;   // its offsets count from within itself and lead only into it
  std::vector<NoteRange> ranges;
};

// A chain of IFDs hanging from a next pointer: its head's offset and the bytes only it holds as
// far as it was read (its IFDs, their values, the thumbnail, strips or tiles they describe), in
// Index::dead.
struct Chain {
  uint32_t head = 0;
  uint32_t first = 0, count = 0;
};

// A directory or list met: its bytes and which (a dir, or an entry's list: kNone - 1 - entry).
struct Span {
  uint32_t start = 0, end = 0;
  uint32_t id = 0;
};

// Byte ranges with an owner, sorted by start, with the largest end of each subtree: the ranges
// overlapping a span are found in about log n steps each, however wide they are.
struct RangeTree {
  struct Use {
    uint32_t start = 0, end = 0;
    uint32_t owner = 0;
  };
  std::vector<Use> uses;
  std::vector<uint32_t> top;
  size_t leaves = 0;

  void build(std::vector<Use> u);
  // Calls f(use) for each range overlapping [a, b) until f returns true; with `take`, each range
  // met is taken out. True when f did, or when the budget ended first.
  template <class F>
  bool visit(uint64_t a, uint64_t b, bool take, F&& f, Budget& budget) {
    if (leaves == 0 || a >= b) return false;
    const size_t hi =
        size_t(std::lower_bound(uses.begin(), uses.end(), b,
                                [](const Use& u, uint64_t v) { return u.start < v; }) -
               uses.begin());
    return down(1, 0, leaves, hi, a, take, f, budget);
  }

 private:
  template <class F>
  bool down(size_t node, size_t l, size_t r, size_t hi, uint64_t a, bool take, F& f,
            Budget& budget) {
    if (!budget.take(1)) return true;
    if (l >= hi || top[node] <= a) return false;
    if (r - l == 1) {
      if (take) top[node] = 0;
      return f(uses[l]);
    }
    const size_t m = (l + r) / 2;
    const bool done = down(2 * node, l, m, hi, a, take, f, budget) ||
                      down(2 * node + 1, m, r, hi, a, take, f, budget);
    if (take) top[node] = std::max(top[2 * node], top[2 * node + 1]);
    return done;
  }
};

struct Index {
  std::span<const uint8_t> block;
  bool be = false;
  uint32_t ifd0 = 0;
  bool ok = false;        // the header and IFD0 could be read
  std::vector<Dir> dirs;  // IFD0 first
  std::vector<Entry> entries;
  std::vector<uint32_t> targets;  // dirs
  std::vector<Note> notes;
  std::vector<Chain> chains;
  std::vector<std::pair<uint32_t, uint32_t>> dead;
  // The bytes of every directory and list met, a bit each: the loop rule's test.
  std::vector<uint64_t> met_bits;
  // Every dir and list met (not chains) and the header (id kNone), sorted once the walk ends;
  // disjoint by the loop rule. While it walks, met_at finds them by their start: the span that
  // starts in each 8 bytes of the block, kNone where none does. A span takes at least 8 bytes
  // (the header, a list of two offsets, a directory), so no two start in the same 8.
  std::vector<Span> spans;
  std::vector<uint32_t> met_at;
  Budget* budget = nullptr;
};

// Walks the block from IFD0: the IFDs reached by pointers, the maker notes of the layouts cameras
// write, and the chains hanging from next pointers (IFD0's too, to tell the bytes only they hold).
Index build_index(std::span<const uint8_t> block, Budget& budget);

// Entries a plan drops besides those no reader can follow, and the bytes it writes besides the
// directories it rewrites.
struct PlanOptions {
  bool stray_pointers = false;      // pointer tags not followed as pointers
  bool data = false;                // strips, tiles, JPEG streams and free space
  bool unknown_notes = false;       // maker notes whose reach is not told
  bool header = false;              // the header's IFD0 offset changes
  std::vector<uint32_t> leave_out;  // further entries
  bool reads = true;                // Plan::values is built, for read_by_other
};

// What the cleaning keeps and rewrites. A value lying over a directory that is rewritten (or over
// the header when it changes) is dropped too, and so on, so that no kept value reads a changed
// byte; an IFD other than IFD0 left with no entry loses its pointer, or its place in a list of
// several that keeps the others. Each decision is a lookup in the values sorted by their ranges,
// a maker note's ranges listed once for the entries sharing it, so the plan costs about n log n
// in the entries.
struct Plan {
  std::vector<uint8_t> dropped;    // by entry
  std::vector<uint8_t> reached;    // by dir: a reader still meets it
  std::vector<uint8_t> rewritten;  // by dir: closed up or its next pointer zeroed
  uint64_t reach = 8;              // where the bytes a reader reaches end, within the block
  uint64_t own_reach = 8;          // the same, of maker notes only their own bytes
  bool opaque = false;             // a kept value may lead anywhere: the block keeps its length
  bool chain_cut = false;          // a sub-IFD's next pointer is zeroed
  bool unknown_use = false;        // a kept maker note may read any byte
  std::vector<uint64_t> unlinked;  // the IFDs those pointers led to
  // The kept values, with the maker notes' reach and the bytes kept entries lead to that are not
  // values: strips, tiles, JPEG streams and free space, and what a value of a type we don't know
  // may take (up to 8 bytes an element), all within the block.
  RangeTree values;

  bool kept(const Index& x, uint32_t entry) const {
    return !dropped[entry] && reached[x.entries[entry].dir];
  }
};

Plan make_plan(const Index& x, const PlanOptions& options);

// Writes the plan's rewrites into `out`, a copy of the indexed block: directories closed up, the
// sub-IFDs' next pointers zeroed, lists of SubIFDs closed up over the IFDs still met (one left
// stands in the entry's value field).
void apply_plan(const Index& x, const Plan& p, std::span<uint8_t> out);

// Whether a kept value, directory or list, or the header, reads a byte of [start, end), besides
// the value of entry `own` (with the ranges of the maker note it is the first to lead to) and, for
// a write into a directory's entries, that directory `own_dir`. True too where the budget ends.
bool read_by_other(const Index& x, const Plan& p, uint64_t start, uint64_t end, uint32_t own,
                   uint32_t own_dir);

}  // namespace bw::exif
