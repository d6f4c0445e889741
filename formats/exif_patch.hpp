#pragma once

// Byte-level edits of an EXIF block (a TIFF structure). Numbers keep the block's own byte order.
// Each patch tests everything before it writes: a block that is not what it expects is left
// exactly as it was. The patches move nothing already in the block and grow it only by an append.
// Cleaning and fitting a block for the export live in exif_fit.hpp.

#include <cstdint>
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

// Writes PixelXDimension/PixelYDimension of the EXIF sub-IFD; true when any value was written.
bool patch_pixel_dimensions(std::span<uint8_t> block, uint32_t width, uint32_t height);

// Sets the first IFD0 Orientation that is SHORT with count 1 to 1 when it holds 2 to 8, scanning
// the entries as far as they lie inside the block; true when it wrote.
bool reset_orientation(std::span<uint8_t> block);

// Unlinks IFD1 (the thumbnail) by zeroing IFD0's next pointer.
bool cut_ifd_chain(std::span<uint8_t> block);

// Overwrites an existing IFD0 ASCII value of the tag when the text fits its place.
bool set_ascii_in_place(std::span<uint8_t> block, uint16_t tag, std::string_view text);

// Sets an IFD0 ASCII value: in place when it fits, else by appending a rebuilt IFD0.
bool set_ascii_tag(ByteVec& block, uint16_t tag, std::string_view text);
// The second way alone: a rebuilt IFD0 holding the value, appended at the block's end.
bool append_ascii_tag(ByteVec& block, uint16_t tag, std::string_view text);

// The entries whose tag is not `tag`, in their order.
std::vector<IfdEntry> kept_entries(std::span<const IfdEntry> entries, uint16_t tag);

}  // namespace bw
