#pragma once

// Byte-level edits of an EXIF block (a TIFF structure). Numbers keep the block's own byte order.
// Each patch tests everything before it writes: a block that is not what it expects is left
// exactly as it was. Fitting a block lives in fit.hpp, setting what the export asks in
// carry.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "formats/exif/block.hpp"
#include "formats/metadata.hpp"

namespace bw {

// The largest block an APP1 segment can carry behind its 6-byte "Exif" prefix.
constexpr size_t kMaxExifBlock = 65527;

// A little-endian block with IFD0 holding Orientation 1 and Software (made 7-bit).
ByteVec minimal_exif(std::string_view software);

// The one rule for the Orientation the export writes, since its pixels stand as they were shown:
// every IFD0 entry of tag 274, whatever its type, count or value, reads SHORT, count 1, value 1,
// in its own 12 bytes, so that no reader finds a turn there, however it reads the entry. The
// program turns by integers only (source_orientation), so a RATIONAL or ASCII 6 opened upright.
// The value fields of IFD0's (at `ifd0`, scanned as readers scan it) entries of tag 274 that do
// not read so yet, in their order.
std::vector<size_t> orientations_to_reset(std::span<const uint8_t> block, bool big_endian,
                                          uint64_t ifd0);

// The 10 bytes behind an Orientation entry's tag that make it read 1: SHORT, count 1, value 1.
ByteVec upright_orientation(bool big_endian);

// Writes them into the entry whose value field lies at `field`.
void put_upright_orientation(std::span<uint8_t> block, size_t field, bool big_endian);

// Unlinks IFD1 (the thumbnail) by zeroing IFD0's next pointer.
bool cut_ifd_chain(std::span<uint8_t> block);

// The entries whose tag is not `tag`, in their order.
std::vector<IfdEntry> kept_entries(std::span<const IfdEntry> entries, uint16_t tag);

}  // namespace bw
