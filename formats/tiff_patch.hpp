#pragma once

// Byte-level edits of an EXIF block (a TIFF structure). Numbers keep the block's own byte order.
// Each patch tests everything before it writes: a block that is not what it expects is left
// exactly as it was. The patches move nothing already in the block and grow it only by an append;
// the cleaning closes up the entries it drops inside their IFDs and may cut bytes off the end;
// fitting a block to a JPEG segment may write its directories anew.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "formats/metadata.hpp"
#include "formats/tiff.hpp"

namespace bw {

// The largest block an APP1 segment can carry behind its 6-byte "Exif" prefix.
constexpr size_t kMaxExifBlock = 65527;

// A little-endian block with IFD0 holding Orientation 1 and Software (made 7-bit).
ByteVec minimal_exif(std::string_view software);

// Writes PixelXDimension/PixelYDimension of the EXIF sub-IFD; true when any value was written.
bool patch_pixel_dimensions(std::span<uint8_t> block, uint32_t width, uint32_t height);

// Unlinks IFD1 (the thumbnail) by zeroing IFD0's next pointer.
bool cut_ifd_chain(std::span<uint8_t> block);

// Drops, from IFD0 and every IFD reached from it, the entries a reader cannot follow: values
// reaching past the block's end and sub-IFD pointers (EXIF, GPS, interoperability, SubIFDs)
// leading outside it, to an unreadable IFD or back into one already met (a loop), wherever a
// reader follows them. The sub-IFDs' next pointers, which lead nowhere a reader should go,
// become 0. Each IFD keeps its
// place: its kept entries close up and the freed bytes are zeroed. True when anything changed.
bool drop_unfollowable(std::span<uint8_t> block);
// The same; and where a chain was cut and IFD0 has no next IFD, the block ends where the bytes a
// reader still reaches end, so that chained IFDs behind the rest are not carried along. A kept
// value whose offsets are not followed here (a maker note; strips, tiles or a JPEG stream) may
// lead anywhere, behind the chain too, so then the block keeps its length.
bool drop_unfollowable(ByteVec& block);

// For the export, after cut_ifd_chain: drop_unfollowable, and then, when the block is longer than
// an APP1 segment carries, the least that makes it fit. First the bytes no kept entry leads to
// go, where they trail the block: the thumbnail and other IFDs of the cut chains (`source` is the
// block before IFD0's chain was cut). Then the block ends where the bytes a reader reaches end,
// a maker note's own bytes included, whatever its offsets may lead to behind them. Then the
// directories alone are written anew, one after another, without the entries whose offsets are
// not followed; last, the same with the values that entries share written once and the values
// that keep the directories from fitting left out, the largest first. A block whose
// directories alone do not fit stays longer than a segment carries.
// With `software`, Software (305) is set last as set_ascii_tag sets it; when a rebuilt IFD0 is
// appended to a block that was cut short, the maker note and the entries of strips, tiles and
// JPEG streams go first, since their offsets, not followed, may lead to where it lands.
// True when anything changed.
bool fit_exif_block(ByteVec& block, std::span<const uint8_t> source,
                    std::optional<std::string_view> software = std::nullopt);

// Overwrites an existing IFD0 ASCII value of the tag when the text fits its place.
bool set_ascii_in_place(std::span<uint8_t> block, uint16_t tag, std::string_view text);

// Sets an IFD0 ASCII value: in place when it fits, else by appending a rebuilt IFD0.
bool set_ascii_tag(ByteVec& block, uint16_t tag, std::string_view text);

// The entries whose tag is not `tag`, in their order.
std::vector<IfdEntry> kept_entries(std::span<const IfdEntry> entries, uint16_t tag);

}  // namespace bw
