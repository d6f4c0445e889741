#pragma once

// Reading helpers for TIFF-structured bytes (an EXIF block or the head of a TIFF file): byte-order
// aware integer access, the header, one IFD's entry table and the value of an IFD0 entry. None of
// them copies or fails loudly: bytes that are not what they expect give nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace bw {

// TIFF field types used by the metadata code.
enum : uint16_t {
  kTiffByte = 1,
  kTiffAscii = 2,
  kTiffShort = 3,
  kTiffLong = 4,
  kTiffRational = 5,
  kTiffSbyte = 6,
  kTiffUndefined = 7,
  kTiffSshort = 8,
  kTiffSlong = 9,
  kTiffSrational = 10,
  kTiffFloat = 11,
  kTiffDouble = 12,
  kTiffIfd = 13,  // the IFD type some writers use for sub-IFD pointers
};

// The tag numbers the metadata code reads, writes or looks past.
enum : uint16_t {
  kTagImageDescription = 270,
  kTagMake = 271,
  kTagModel = 272,
  kTagStripOffsets = 273,
  kTagOrientation = 274,
  kTagStripByteCounts = 279,
  kTagXResolution = 282,
  kTagYResolution = 283,
  kTagFreeOffsets = 288,
  kTagFreeByteCounts = 289,
  kTagResolutionUnit = 296,
  kTagSoftware = 305,
  kTagDateTime = 306,
  kTagArtist = 315,
  kTagHostComputer = 316,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
  kTagSubIfds = 330,
  kTagJpegOffset = 513,  // JPEGInterchangeFormat: the thumbnail's JPEG stream
  kTagJpegLength = 514,
  kTagXmp = 700,
  kTagRating = 18246,
  kTagRatingPercent = 18249,
  kTagCopyright = 33432,
  kTagExifIfd = 34665,
  kTagIccProfile = 34675,
  kTagGpsIfd = 34853,
  kTagDateTimeOriginal = 36867,
  kTagMakerNote = 37500,
  kTagXpTitle = 40091,
  kTagXpComment = 40092,
  kTagXpAuthor = 40093,
  kTagXpKeywords = 40094,
  kTagXpSubject = 40095,
  kTagPixelXDimension = 40962,
  kTagPixelYDimension = 40963,
  kTagInteropIfd = 40965,
};

// Bytes one element of a standard field type (1 to 12) takes; 0 for any other type.
inline uint32_t tiff_type_size(uint16_t type) {
  switch (type) {
    case kTiffByte:
    case kTiffAscii:
    case kTiffSbyte:
    case kTiffUndefined:
      return 1;
    case kTiffShort:
    case kTiffSshort:
      return 2;
    case kTiffLong:
    case kTiffSlong:
    case kTiffFloat:
      return 4;
    case kTiffRational:
    case kTiffSrational:
    case kTiffDouble:
      return 8;
    default:
      return 0;
  }
}

// Unchecked reads and writes; callers test the range first.
inline uint16_t get_u16(std::span<const uint8_t> b, size_t at, bool big_endian) {
  return big_endian ? uint16_t(b[at] << 8 | b[at + 1]) : uint16_t(b[at] | b[at + 1] << 8);
}
inline uint32_t get_u32(std::span<const uint8_t> b, size_t at, bool big_endian) {
  return big_endian ? uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 |
                          uint32_t(b[at + 3])
                    : uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                          uint32_t(b[at + 3]) << 24;
}
inline void put_u16(std::span<uint8_t> b, size_t at, uint16_t v, bool big_endian) {
  if (big_endian) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
  } else {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
  }
}
inline void put_u32(std::span<uint8_t> b, size_t at, uint32_t v, bool big_endian) {
  for (int i = 0; i < 4; ++i) {
    b[at + size_t(i)] = uint8_t(v >> (big_endian ? 24 - 8 * i : 8 * i));
  }
}

// Whether [at, at + len) lies inside a buffer of `size` bytes (an overflowing sum does not).
inline bool range_inside(uint64_t at, uint64_t len, size_t size) {
  return at <= size && len <= size - at;
}

struct TiffHeader {
  bool big_endian = false;
  uint32_t ifd0 = 0;  // offset of IFD0, at least 8 and inside the block
};

// The classic TIFF header ("II" 2A 00 or "MM" 00 2A) with a usable IFD0 offset.
std::optional<TiffHeader> tiff_header(std::span<const uint8_t> block);

// The most entries an IFD may hold, here and in every IFD the export writes.
constexpr size_t kMaxIfdEntries = 512;

struct IfdEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  size_t value_pos = 0;  // offset of the entry's 4-byte value field within the block
};

struct IfdTable {
  std::vector<IfdEntry> entries;  // in stored order
  size_t next_pos = 0;            // offset of the next-IFD pointer
  uint32_t next = 0;              // its value: 0 (none) where the block's end cuts it
  size_t end = 0;                 // past the next pointer, or the block's end where that cuts it
};

// The IFD at `offset`: 1 to 512 entries whose table fits inside the block. A next pointer that the
// block's end cuts (0 to 3 of its bytes there) reads as none, as exiftool, exiv2 and libtiff read
// it, so an IFD0 written last without one keeps its fields.
std::optional<IfdTable> parse_ifd(std::span<const uint8_t> block, bool big_endian, uint64_t offset);

struct Ifd0 {
  TiffHeader header;
  IfdTable table;
};

// The header and IFD0, when both can be read.
std::optional<Ifd0> read_ifd0(std::span<const uint8_t> block);

// The first value of an Orientation (274) entry as readers take it: where the entry's value field
// and that value lie (the same where its values fit the field), the value's size (1, 2 or 4
// bytes) and what it reads (a signed type's bits, so that a negative value reads over 8).
struct OrientationValue {
  size_t field = 0;
  size_t at = 0;
  uint8_t size = 2;
  uint32_t value = 0;
};

// The first value of the entry whose value field lies at `field`, when the entry is of an integer
// type (BYTE, SBYTE, SHORT, SSHORT, LONG, SLONG) with a count of at least 1 and that value lies
// inside the block, in its value field or where the field leads. Its tag is not looked at.
std::optional<OrientationValue> orientation_value(std::span<const uint8_t> block, bool big_endian,
                                                  size_t field);

// The value fields of the entries of tag 274 of the IFD at `ifd`, as readers scan it: up to its
// count, as far as its entries lie inside the block (more than parse_ifd takes), in their order.
std::vector<size_t> orientation_fields(std::span<const uint8_t> block, bool big_endian,
                                       uint64_t ifd);

// The Orientation a source holds, the one the program turns its pixels by: its IFD0's first entry
// of tag 274 decides, as libtiff and exiftool take it (a later one is not read), and holds one
// where its first value reads 1 to 8, whatever its integer type, count or place. Nothing where
// there is no such entry or it reads otherwise: the pixels stand as stored.
std::optional<OrientationValue> source_orientation(std::span<const uint8_t> block);

// The value bytes of the first IFD0 entry with `tag`, when it is BYTE, ASCII or UNDEFINED and
// its value lies inside the block. A view into `block`.
std::optional<std::span<const uint8_t>> find_ifd0_value(std::span<const uint8_t> block,
                                                        uint16_t tag);

}  // namespace bw
