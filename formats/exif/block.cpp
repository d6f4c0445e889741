/*
 * Reads TIFF-structured blocks such as EXIF: it checks the byte-order header, walks the first
 * directory (IFD0), fetches byte-like tag values and finds orientation entries. Each offset is
 * checked with range_inside before get_u16 or get_u32 reads it, so malformed blocks give nullopt
 * or an empty list. tiff_header supplies the byte order and IFD0 offset that parse_ifd and
 * orientation_fields need; orientation_value decodes an entry that orientation_fields located.
 */
#include "formats/exif/block.hpp"

namespace bw {

std::optional<TiffHeader> tiff_header(std::span<const uint8_t> block) {
  // Both order bytes must match ("MM" or "II"), and the magic 42 must then be stored in that byte
  // order.
  if (block.size() < 4 || block[0] != block[1]) return std::nullopt;
  bool big_endian;
  if (block[0] == 'M' && block[2] == 0x00 && block[3] == 0x2A) {
    big_endian = true;
  } else if (block[0] == 'I' && block[2] == 0x2A && block[3] == 0x00) {
    big_endian = false;
  } else {
    return std::nullopt;
  }
  if (block.size() < 8) return std::nullopt;
  uint32_t ifd0 = get_u32(block, 4, big_endian);
  // IFD0 may not start inside the 8-byte header or past the end of the block.
  if (ifd0 < 8 || ifd0 >= block.size()) return std::nullopt;
  return TiffHeader{big_endian, ifd0};
}

std::optional<IfdTable> parse_ifd(std::span<const uint8_t> block, bool big_endian,
                                  uint64_t offset) {
  if (!range_inside(offset, 2, block.size())) return std::nullopt;
  uint16_t n = get_u16(block, size_t(offset), big_endian);
  // An empty directory, or one larger than kMaxIfdEntries, is refused; this caps both the loop and
  // the reserve.
  if (n == 0 || n > kMaxIfdEntries) return std::nullopt;
  if (!range_inside(offset, 2 + 12 * uint64_t(n), block.size())) return std::nullopt;
  IfdTable table;
  table.entries.reserve(n);
  for (uint32_t i = 0; i < n; ++i) {
    // Each entry is 12 bytes: tag, type, count, then a 4-byte value-or-offset field whose position
    // is kept as value_pos.
    size_t at = size_t(offset) + 2 + 12 * size_t(i);
    table.entries.push_back(IfdEntry{get_u16(block, at, big_endian),
                                     get_u16(block, at + 2, big_endian),
                                     get_u32(block, at + 4, big_endian), at + 8});
  }
  table.next_pos = size_t(offset) + 2 + 12 * size_t(n);
  // A truncated next-IFD link is tolerated: next becomes 0 and end becomes the block size.
  const bool whole = range_inside(table.next_pos, 4, block.size());
  table.next = whole ? get_u32(block, table.next_pos, big_endian) : 0;
  table.end = whole ? table.next_pos + 4 : block.size();
  return table;
}

std::optional<Ifd0> read_ifd0(std::span<const uint8_t> block) {
  const auto h = tiff_header(block);
  if (!h) return std::nullopt;
  auto t = parse_ifd(block, h->big_endian, h->ifd0);
  if (!t) return std::nullopt;
  return Ifd0{*h, std::move(*t)};
}

std::optional<std::span<const uint8_t>> find_ifd0_value(std::span<const uint8_t> block,
                                                        uint16_t tag) {
  auto header = tiff_header(block);
  if (!header) return std::nullopt;
  auto ifd0 = parse_ifd(block, header->big_endian, header->ifd0);
  if (!ifd0) return std::nullopt;
  for (const IfdEntry& e : ifd0->entries) {
    if (e.tag != tag) continue;
    if (e.type != kTiffByte && e.type != kTiffAscii && e.type != kTiffUndefined) {
      return std::nullopt;
    }
    uint64_t start = e.value_pos;
    // Only byte-sized types pass the check above, so count is the length in bytes; a value longer
    // than 4 bytes lives elsewhere, and the field holds its offset.
    if (e.count > 4) {
      if (!range_inside(e.value_pos, 4, block.size())) return std::nullopt;
      start = get_u32(block, e.value_pos, header->big_endian);
    }
    if (!range_inside(start, e.count, block.size())) return std::nullopt;
    return block.subspan(size_t(start), e.count);
  }
  return std::nullopt;
}

std::optional<OrientationValue> orientation_value(std::span<const uint8_t> block, bool be,
                                                  size_t field) {
  // field is the value field, 8 bytes into its 12-byte entry, so type and count are read from the
  // bytes before it.
  if (field < 8 || !range_inside(field - 8, 12, block.size())) return std::nullopt;
  const uint16_t type = get_u16(block, field - 6, be);
  const uint32_t count = get_u32(block, field - 4, be);
  const bool integer = type == kTiffByte || type == kTiffSbyte || type == kTiffShort ||
                       type == kTiffSshort || type == kTiffLong || type == kTiffSlong;
  if (!integer || count == 0) return std::nullopt;
  const auto size = uint8_t(tiff_type_size(type));
  // For example, one SHORT is 2 bytes and sits inline, while two LONGs take 8 bytes, so the field
  // is an offset; either way only the first value is read.
  const uint64_t at = uint64_t(size) * count <= 4 ? field : get_u32(block, field, be);
  if (!range_inside(at, size, block.size())) return std::nullopt;
  const auto i = size_t(at);
  const uint32_t v = size == 1   ? block[i]
                     : size == 2 ? get_u16(block, i, be)
                                 : get_u32(block, i, be);
  return OrientationValue{field, i, size, v};
}

std::vector<size_t> orientation_fields(std::span<const uint8_t> block, bool be, uint64_t ifd) {
  std::vector<size_t> out;
  if (!range_inside(ifd, 2, block.size())) return out;
  const uint16_t n = get_u16(block, size_t(ifd), be);
  // Unlike parse_ifd, a truncated directory is scanned up to its last whole entry rather than
  // refused.
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t entry = ifd + 2 + 12 * uint64_t(i);
    if (!range_inside(entry, 12, block.size())) break;
    if (get_u16(block, size_t(entry), be) == kTagOrientation) out.push_back(size_t(entry) + 8);
  }
  return out;
}

std::optional<OrientationValue> source_orientation(std::span<const uint8_t> block) {
  const auto h = tiff_header(block);
  if (!h) return std::nullopt;
  const auto fields = orientation_fields(block, h->big_endian, h->ifd0);
  if (fields.empty()) return std::nullopt;
  auto o = orientation_value(block, h->big_endian, fields[0]);
  // Only the first orientation entry counts, and only values 1 to 8 are accepted.
  if (!o || o->value < 1 || o->value > 8) return std::nullopt;
  return o;
}

}  // namespace bw
