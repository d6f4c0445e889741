#pragma once

// Byte-level edits of an EXIF block (a TIFF structure). Numbers keep the block's own byte order.
// Each patch tests everything before it writes: a block that is not what it expects is left
// exactly as it was. Cleaning, fitting and setting what the export asks live in exif_fit.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "formats/exif_block.hpp"
#include "formats/metadata.hpp"

namespace bw {

// The largest block an APP1 segment can carry behind its 6-byte "Exif" prefix.
constexpr size_t kMaxExifBlock = 65527;

// A little-endian block with IFD0 holding Orientation 1 and Software (made 7-bit).
ByteVec minimal_exif(std::string_view software);

// The Orientations the export makes 1, since its pixels stand as they were shown, so that no
// reader takes them for turned ones: every entry of tag 274 of IFD0 (at `ifd0`, scanned as
// readers scan it) whose first value, read as orientation_value reads it, is 2 to 8. The source's
// Orientation (source_orientation), the one the program turned by, is the first of them where it
// is not 1; the others are what another reader may take. In the order of the entries.
std::vector<OrientationValue> orientations_to_reset(std::span<const uint8_t> block, bool big_endian,
                                                    uint64_t ifd0);

// Writes 1 as the value's size (1, 2 or 4 bytes) takes it.
void put_orientation_1(std::span<uint8_t> block, size_t at, uint8_t size, bool big_endian);

// Unlinks IFD1 (the thumbnail) by zeroing IFD0's next pointer.
bool cut_ifd_chain(std::span<uint8_t> block);

// The entries whose tag is not `tag`, in their order.
std::vector<IfdEntry> kept_entries(std::span<const IfdEntry> entries, uint16_t tag);

}  // namespace bw
