/*
 * Byte-level patches of a TIFF-structured EXIF block: building a fresh little-endian block with
 * Orientation and Software, finding and resetting one Orientation value in IFD0, unlinking the
 * chain after IFD0, and filtering entries by tag.
 */
#include "formats/exif_patch.hpp"

#include <cstring>
#include <optional>

namespace bw {

ByteVec minimal_exif(std::string_view software) {
  ByteVec value(software.begin(), software.end());
  // Replacing NULs and bytes of 0x80 and above leaves the pushed terminator as the value's only
  // NUL.
  for (uint8_t& c : value) {
    if (c == 0 || c >= 0x80) c = '?';
  }
  value.push_back(0);
  const auto len = uint32_t(value.size());

  // 38 bytes are the 8-byte header, the 2-byte entry count, two 12-byte entries and a zero next
  // pointer; a Software value over 4 bytes follows at offset 38, else it sits inline at 30, as
  // "abc" with its terminator does (len 4).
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

std::optional<size_t> orientation_to_reset(std::span<const uint8_t> block, bool be, uint64_t ifd0) {
  if (!range_inside(ifd0, 2, block.size())) return std::nullopt;
  const uint16_t n = get_u16(block, size_t(ifd0), be);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = ifd0 + 2 + 12 * uint64_t(i);
    if (!range_inside(at, 12, block.size())) return std::nullopt;
    if (get_u16(block, size_t(at), be) != kTagOrientation ||
        get_u16(block, size_t(at) + 2, be) != kTiffShort ||
        get_u32(block, size_t(at) + 4, be) != 1) {
      continue;
    }
    const uint16_t v = get_u16(block, size_t(at) + 8, be);
    // Only the first SHORT entry with count 1 is judged; a value outside 2 to 8 ends the search
    // with no result.
    if (v < 2 || v > 8) return std::nullopt;
    return size_t(at) + 8;
  }
  return std::nullopt;
}

bool reset_orientation(std::span<uint8_t> block) {
  const auto h = tiff_header(block);
  const auto at = h ? orientation_to_reset(block, h->big_endian, h->ifd0) : std::nullopt;
  if (!at) return false;
  put_u16(block, *at, 1, h->big_endian);
  return true;
}

bool cut_ifd_chain(std::span<uint8_t> block) {
  const auto ifd0 = read_ifd0(block);
  if (!ifd0 || !range_inside(ifd0->table.next_pos, 4, block.size())) return false;
  put_u32(block, ifd0->table.next_pos, 0, ifd0->header.big_endian);
  return true;
}

std::vector<IfdEntry> kept_entries(std::span<const IfdEntry> entries, uint16_t tag) {
  std::vector<IfdEntry> out;
  for (const IfdEntry& e : entries) {
    if (e.tag != tag) out.push_back(e);
  }
  return out;
}

}  // namespace bw
