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

// The Orientation the export makes 1: the first entry of IFD0 (at `ifd0`, scanned as far as its
// entries lie inside the block) that has tag 274 and is SHORT with count 1; entries of that tag
// of another type or count are passed over. Its value's position, when it holds 2 to 8.
std::optional<size_t> orientation_to_reset(std::span<const uint8_t> block, bool big_endian,
                                           uint64_t ifd0);

// Writes 1 there; true when it wrote.
bool reset_orientation(std::span<uint8_t> block);

// Unlinks IFD1 (the thumbnail) by zeroing IFD0's next pointer.
bool cut_ifd_chain(std::span<uint8_t> block);

// The entries whose tag is not `tag`, in their order.
std::vector<IfdEntry> kept_entries(std::span<const IfdEntry> entries, uint16_t tag);

}  // namespace bw
