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

// What the export sets in the block it writes.
struct ExifExport {
  bool upright = false;  // the Orientation made 1: the export's pixels stand upright
  std::optional<std::pair<uint32_t, uint32_t>> dimensions;  // PixelX/YDimension
  std::optional<std::string_view> software;                 // Software (305)
};

// The source's EXIF block made into the export's, parsed once into an index (exif_index.hpp) on
// which every step below decides. IFD1, the thumbnail, is cut from IFD0. What a reader cannot
// follow is dropped: values reaching past the block's end and sub-IFD pointers (EXIF, GPS,
// interoperability, SubIFDs) leading outside it, to an unreadable IFD or back into one already
// met (a loop), wherever a reader follows them; the sub-IFDs' next pointers become 0. Each IFD
// keeps its place: its kept entries close up and the freed bytes are zeroed; a value lying over a
// directory that changes goes too, since its bytes would change. Where a chain was cut, the block
// ends where the bytes a reader still reaches end, unless a kept value whose offsets are not
// followed here (a maker note of a layout we don't know; strips, tiles or a JPEG stream) may lead
// anywhere.
// When the block is longer than an APP1 segment carries, the least that makes it fit goes. First
// the bytes no kept entry leads to, where they trail the block: the thumbnail and other IFDs of
// the cut chains. Then the block ends where the bytes a reader reaches end, or failing that where
// those of the directories and the maker note's own bytes end. Then the directories are written
// anew, one after another, with the values that entries share written once and the values that
// keep them from fitting left out, the largest first; a maker note whose offsets count from its
// own start and lead only into itself moves with them, any other goes.
// Last what `want` asks is set, on the fitted block read anew within a budget of its own, so that
// nothing the source spent keeps it from being set, by the first of the ways listed in one place
// (kAttempts, exif_fit.cpp) that carries the Orientation and the dimensions: the earlier keep
// more of the source. Each byte written in place is one that nothing a kept value, directory,
// list or the header reads but its own entry, nor the strips, tiles or JPEG streams kept offsets
// lead to or a value of a type we don't know; a maker note of a layout we don't know may read any
// byte but the header's, a directory's or a list's (its offsets lead to values). Otherwise a
// rebuilt IFD0 carries the Orientation and Software, and rebuilt EXIF IFDs the dimensions,
// appended behind every byte a kept value reaches. Values that would read the append go first:
// pointer tags we don't follow as pointers; behind a cut, those whose offsets we don't follow (a
// maker note of a layout we don't know; strips, tiles, JPEG streams) and a maker note leading
// into what was cut; and a value lying over the header's IFD0 offset. A maker note's entry
// leading past the source block's end keeps its place unless the appended bytes would then hold
// all it reads; then its count becomes 0, the rest of the note staying byte for byte. Software
// alone is appended only where that leaves out nothing, else it stays the camera's. Where the
// appended directories find no room, the block is fitted again to the segment less the room they
// take, and failing that its directories are written anew.
// Every IFD0 entry of tag 274 is made to read SHORT 1, in its own 12 bytes (orientations_to_reset,
// exif_patch.hpp), whatever the decoders turned by.
// A block whose header no reader agrees on gets nothing. One whose IFD0 the index cannot read gets
// no more than its Orientation entries rewritten where no value of IFD0 lies over them; one
// holding more to change (a thumbnail, an EXIF pointer) gets nothing. Nothing too when no block an
// APP1 segment carries results with what `want` asks (the directories alone are too many, or the
// block is laid out to spend its budget): the export then writes the minimal block. `work`, when
// given, receives the steps spent.
std::optional<ByteVec> fit_exif_block(std::span<const uint8_t> source, const ExifExport& want = {},
                                      uint64_t* work = nullptr);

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
