/*
 * Builds and edits EXIF blocks in place: a fresh two-entry block, resetting IFD0's Orientation
 * entries to upright and unlinking IFD0's successor.
 */
#include "formats/exif/patch.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace bw {

ByteVec minimal_exif(std::string_view software) {
  ByteVec value(software.begin(), software.end());
  for (uint8_t& c : value) {
    // Replacing NUL and high bytes leaves one terminator only, the one pushed next.
    if (c == 0 || c >= 0x80) c = '?';
  }
  value.push_back(0);
  const auto len = uint32_t(value.size());

  // Header 8, entry count 2, two 12-byte entries and a zero next pointer make 38; a value over 4
  // bytes follows at 38. Example: "abc" gives len 4, stored inline; "abcd" gives len 5 and a
  // 43-byte block.
  ByteVec b(len > 4 ? 38 + len : 38, 0);
  const uint8_t head[] = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 2, 0};
  std::memcpy(b.data(), head, sizeof head);
  put_u16(b, 10, kTagOrientation, false);
  put_u16(b, 12, kTiffShort, false);
  put_u32(b, 14, 1, false);
  put_u16(b, 18, 1, false);
  put_u16(b, 22, kTagSoftware, false);
  put_u16(b, 24, kTiffAscii, false);
  put_u32(b, 26, len, false);
  if (len > 4) {
    put_u32(b, 30, 38, false);
    std::memcpy(b.data() + 38, value.data(), len);
  } else {
    std::memcpy(b.data() + 30, value.data(), len);
  }
  return b;
}

ByteVec upright_orientation(bool be) {
  ByteVec b(10, 0);
  put_u16(b, 0, kTiffShort, be);
  put_u32(b, 2, 1, be);
  put_u16(b, 6, 1, be);
  return b;
}

std::vector<size_t> orientations_to_reset(std::span<const uint8_t> block, bool be, uint64_t ifd0) {
  const ByteVec upright = upright_orientation(be);
  std::vector<size_t> out;
  for (const size_t field : orientation_fields(block, be, ifd0)) {
    // The type lies 6 bytes before the value field; all 10 bytes are compared, so a value 1 with
    // nonzero trailing padding is reset too.
    if (!std::equal(upright.begin(), upright.end(), block.begin() + long(field) - 6)) {
      out.push_back(field);
    }
  }
  return out;
}

void put_upright_orientation(std::span<uint8_t> block, size_t field, bool be) {
  const ByteVec upright = upright_orientation(be);
  std::memcpy(block.data() + field - 6, upright.data(), upright.size());
}

bool cut_ifd_chain(std::span<uint8_t> block) {
  const auto ifd0 = read_ifd0(block);
  // An unreadable IFD0 or a next pointer past the block's end leaves the block untouched.
  if (!ifd0 || !range_inside(ifd0->table.next_pos, 4, block.size())) return false;
  put_u32(block, ifd0->table.next_pos, 0, ifd0->header.big_endian);
  return true;
}

std::vector<IfdEntry> kept_entries(std::span<const IfdEntry> entries, uint16_t tag) {
  std::vector<IfdEntry> out;
  for (const IfdEntry& e : entries) {
    // Drops every entry of the tag, duplicates included.
    if (e.tag != tag) out.push_back(e);
  }
  return out;
}

}  // namespace bw
