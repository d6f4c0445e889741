#pragma once

// The EXIF block a save writes, made from the source's: every way it can go is a row of one table
// (kWays, export.cpp), tried in order, the first that carries what the save sets taken, the
// earlier keeping more of the source. ARCHITECTURE.md ("EXIF blocks in a save") shows the table
// with what each row keeps and leaves out; the rules of each step are at its code: fitting in
// fit.hpp, the edits in carry.hpp, the index they decide on in index.hpp.

#include <cstdint>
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

// The block a save writes from `source` (none where the photo has no EXIF), by the first row of
// the table that carries what `want` asks: the source's block fitted to a segment with the edits
// set, or, failing every way of the source's, the minimal block (patch.hpp) when a Software
// text is given. Nothing where neither is.
std::optional<ByteVec> exif_for_save(std::optional<std::span<const uint8_t>> source,
                                     const ExifExport& want);

// The rows of that table that keep something of the source's block: nothing where none carries
// what `want` asks, and the save would write the minimal block. `work`, when given, receives the
// steps spent.
std::optional<ByteVec> fit_exif_block(std::span<const uint8_t> source, const ExifExport& want = {},
                                      uint64_t* work = nullptr);

}  // namespace bw
