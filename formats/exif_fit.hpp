#pragma once

// Making an EXIF block fit the export: cleaning out what a reader cannot follow, cutting a block
// longer than an APP1 segment carries, and setting the Orientation, the pixel dimensions and
// Software so that nothing a kept value reads is a byte the export wrote. The decisions are made
// on one index of the block (exif_index.hpp); the low-level byte patches live in exif_patch.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "formats/metadata.hpp"

namespace bw {

// Drops, from IFD0 and every IFD reached from it, the entries a reader cannot follow: values
// reaching past the block's end and sub-IFD pointers (EXIF, GPS, interoperability, SubIFDs)
// leading outside it, to an unreadable IFD or back into one already met (a loop), wherever a
// reader follows them. The sub-IFDs' next pointers, which lead nowhere a reader should go,
// become 0. Each IFD keeps its place: its kept entries close up and the freed bytes are zeroed;
// a value lying over a directory that changes goes too, since its bytes would change. True when
// anything changed.
bool drop_unfollowable(std::span<uint8_t> block);
// The same; and where a chain was cut and IFD0 has no next IFD, the block ends where the bytes a
// reader still reaches end (what a maker note of a known layout reads included), so that chained
// IFDs behind the rest are not carried along. A kept value whose offsets are not followed here (a
// maker note of a layout we don't know; strips, tiles or a JPEG stream) may lead anywhere, behind
// the chain too, so then the block keeps its length.
bool drop_unfollowable(ByteVec& block);

// What the export sets in the block it writes.
struct ExifExport {
  bool upright = false;  // the Orientation made 1: the export's pixels stand upright
  std::optional<std::pair<uint32_t, uint32_t>> dimensions;  // PixelX/YDimension
  std::optional<std::string_view> software;                 // Software (305)
};

// The source's EXIF block made into the export's, parsed once into an index (exif_index.hpp) on
// which every step below decides. IFD1, the thumbnail, is cut from IFD0. Then drop_unfollowable,
// and, when the block is longer than an APP1 segment carries, the least that makes it fit. First
// the bytes no kept entry leads to go, where they trail the block: the thumbnail and other IFDs of
// the cut chains. Then the block ends where the bytes a reader reaches end, or failing that where
// those of the directories and the maker note's own bytes end. Then the directories are written
// anew, one after another, with the values that entries share written once and the values that
// keep them from fitting left out, the largest first; a maker note whose offsets count from its
// own start and lead only into itself moves with them, any other goes. A block whose directories
// alone do not fit stays longer than a segment carries, and nothing is set in it.
// Last what `want` asks is set. Each byte written in place is one that nothing a kept value,
// directory or list reads but its own entry, and only while no maker note of a layout we don't
// know is kept (it may read any byte). Otherwise a rebuilt IFD0 carries the Orientation and
// Software, and a rebuilt EXIF IFD the dimensions, appended behind every byte a kept value
// reaches. Values that would read the append go first: pointer tags we don't follow as pointers;
// behind a cut, those whose offsets we don't follow (a maker note of a layout we don't know;
// strips, tiles, JPEG streams) and a maker note leading into what was cut; and a value lying over
// the header's IFD0 offset. A maker note's entry leading past the source block's end keeps its
// place unless the appended bytes would then hold all it reads; then its count becomes 0, the
// rest of the note staying byte for byte. True when anything changed. `work`, when given,
// receives the steps spent from the save's budget.
bool fit_exif_block(ByteVec& block, const ExifExport& want = {}, uint64_t* work = nullptr);

// A value as a fitted block holds it: its bytes, and how many entries share it.
struct SharedValue {
  uint64_t bytes = 0;
  size_t entries = 0;
};

// Writes a block without the fewest values that keep it from fitting a segment. `largest` lists
// the values in the order they go (the largest first); `total` counts the bytes of the block with
// all of them, no less than `without` writes; `without(n)` writes the block without the first n,
// or nothing where it does not fit or keeps no entry in IFD0. Nothing when no count fits.
std::optional<ByteVec> fit_leaving_out(
    std::span<const SharedValue> largest, uint64_t total,
    const std::function<std::optional<ByteVec>(size_t)>& without);

// The order in which fit_leaving_out leaves values out: the largest first, of equal sizes the one
// fewer entries share.
bool goes_before(const SharedValue& a, const SharedValue& b);

}  // namespace bw
