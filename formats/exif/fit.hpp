#pragma once

// Making the source's EXIF block fit one APP1 segment, before a save sets its edits on it
// (carry.hpp) by one of the ways export.cpp lists. Each fitting is a plan on the one
// index of the block (index.hpp) and leaves out the least that makes the block fit: first
// what the cleaning drops and the trailing bytes no kept entry leads to, then the bytes past what a
// reader reaches, last, written anew, the values that keep the directories from fitting.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "formats/exif/index.hpp"
#include "formats/metadata.hpp"

namespace bw {

// A value as a fitted block holds it: its bytes, and how many entries share it.
struct SharedValue {
  uint64_t bytes = 0;
  size_t entries = 0;
};

// Writes a block without the fewest values that keep it from fitting a segment. `largest` lists
// the values in the order they go (the largest first); `total` counts the bytes of the block with
// all of them, no less than `without` writes; `without(n)` writes the block without the first n,
// or nothing where it does not fit or keeps no entry in IFD0. Nothing when no count fits. The one
// rule for leaving values out: a TIFF's fields written as a block (fields.cpp) use it too.
std::optional<ByteVec> fit_leaving_out(
    std::span<const SharedValue> largest, uint64_t total,
    const std::function<std::optional<ByteVec>(size_t)>& without);

// The order in which fit_leaving_out leaves values out: the largest first, of equal sizes the one
// fewer entries share.
bool goes_before(const SharedValue& a, const SharedValue& b);

namespace exif {

// A source block made to fit.
struct Fitted {
  ByteVec block;
  bool cut = false;     // bytes behind the kept ones went, or the directories were written anew
  bool packed = false;  // the directories were written anew
};

// The indexed block, IFD1 cut from IFD0, no longer than `limit`, its directories where they
// were: the cleaning alone (what a reader cannot follow dropped; where a chain was cut, the block
// ending where what a reader reaches ends, unless a kept value may lead anywhere); then without
// the trailing bytes no kept entry leads to (the thumbnail, the cut chains); then ending where the
// bytes a reader reaches end, or failing that where those of the directories and the maker notes'
// own bytes end, strips, tiles and JPEG streams going. Nothing where none fits, or where the
// budget ends; since each step only shortens the block, nothing too at any shorter limit.
std::optional<Fitted> cut_to(const Index& x, size_t limit);

// The indexed block's directories written anew, one after another: the IFDs reached from IFD0
// with their values, a value that entries share written once, without the fewest values that keep
// them from fitting a segment, the largest first. Strips, tiles, JPEG streams and pointer tags not
// followed as such go, and so does a maker note unless its offsets count from within itself and
// lead only into it. Nothing where even the directories do not fit, or where the budget ends.
std::optional<Fitted> written_anew(const Index& x);

}  // namespace exif
}  // namespace bw
