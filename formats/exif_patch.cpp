#include "formats/exif_patch.hpp"

#include <cstring>
#include <optional>

namespace bw {

ByteVec minimal_exif(std::string_view software) {
  ByteVec value(software.begin(), software.end());
  for (uint8_t& c : value) {
    if (c == 0 || c >= 0x80) c = '?';
  }
  value.push_back(0);
  const auto len = uint32_t(value.size());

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

std::vector<OrientationValue> orientations_to_reset(std::span<const uint8_t> block, bool be,
                                                    uint64_t ifd0) {
  std::vector<OrientationValue> out;
  if (!range_inside(ifd0, 2, block.size())) return out;
  const uint16_t n = get_u16(block, size_t(ifd0), be);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t entry = ifd0 + 2 + 12 * uint64_t(i);
    if (!range_inside(entry, 12, block.size())) break;
    const uint16_t type = get_u16(block, size_t(entry) + 2, be);
    const uint32_t count = get_u32(block, size_t(entry) + 4, be);
    if (get_u16(block, size_t(entry), be) != kTagOrientation ||
        (type != kTiffShort && type != kTiffLong) || count == 0) {
      continue;
    }
    const uint8_t size = type == kTiffShort ? 2 : 4;
    const size_t field = size_t(entry) + 8;
    const uint64_t at = uint64_t(size) * count <= 4 ? field : get_u32(block, field, be);
    if (!range_inside(at, size, block.size())) continue;
    const uint32_t v = size == 2 ? get_u16(block, size_t(at), be) : get_u32(block, size_t(at), be);
    if (v >= 2 && v <= 8) out.push_back({field, size_t(at), size});
  }
  return out;
}

void put_orientation_1(std::span<uint8_t> block, size_t at, uint8_t size, bool be) {
  if (size == 2) {
    put_u16(block, at, 1, be);
  } else {
    put_u32(block, at, 1, be);
  }
}

bool reset_orientation(std::span<uint8_t> block) {
  const auto h = tiff_header(block);
  if (!h) return false;
  const auto resets = orientations_to_reset(block, h->big_endian, h->ifd0);
  for (const OrientationValue& r : resets) put_orientation_1(block, r.at, r.size, h->big_endian);
  return !resets.empty();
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
