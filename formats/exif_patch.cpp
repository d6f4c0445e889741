#include "formats/exif_patch.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace bw {
namespace {

bool seven_bit(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) { return uint8_t(c) >= 0x80; });
}

}  // namespace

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

bool patch_pixel_dimensions(std::span<uint8_t> block, uint32_t width, uint32_t height) {
  const auto ifd0 = read_ifd0(block);
  if (!ifd0) return false;
  const bool be = ifd0->header.big_endian;
  const auto ptr =
      std::find_if(ifd0->table.entries.begin(), ifd0->table.entries.end(),
                   [](const IfdEntry& e) { return e.tag == kTagExifIfd && e.type == kTiffLong; });
  if (ptr == ifd0->table.entries.end() || !range_inside(ptr->value_pos, 4, block.size())) {
    return false;
  }
  const auto sub = parse_ifd(block, be, get_u32(block, ptr->value_pos, be));
  if (!sub) return false;

  bool wrote = false;
  for (const IfdEntry& e : sub->entries) {
    if ((e.tag != kTagPixelXDimension && e.tag != kTagPixelYDimension) || e.count != 1) continue;
    const uint32_t v = e.tag == kTagPixelXDimension ? width : height;
    if (e.type == kTiffShort && v <= 0xFFFF && range_inside(e.value_pos, 2, block.size())) {
      put_u16(block, e.value_pos, uint16_t(v), be);
      wrote = true;
    } else if (e.type == kTiffLong && range_inside(e.value_pos, 4, block.size())) {
      put_u32(block, e.value_pos, v, be);
      wrote = true;
    }
  }
  return wrote;
}

bool reset_orientation(std::span<uint8_t> block) {
  const auto h = tiff_header(block);
  if (!h || !range_inside(h->ifd0, 2, block.size())) return false;
  const uint16_t n = get_u16(block, h->ifd0, h->big_endian);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t at = uint64_t(h->ifd0) + 2 + 12 * uint64_t(i);
    if (!range_inside(at, 12, block.size())) return false;
    if (get_u16(block, at, h->big_endian) != kTagOrientation ||
        get_u16(block, at + 2, h->big_endian) != kTiffShort ||
        get_u32(block, at + 4, h->big_endian) != 1) {
      continue;
    }
    const uint16_t v = get_u16(block, at + 8, h->big_endian);
    if (v < 2 || v > 8) return false;
    put_u16(block, at + 8, 1, h->big_endian);
    return true;
  }
  return false;
}

bool cut_ifd_chain(std::span<uint8_t> block) {
  const auto ifd0 = read_ifd0(block);
  if (!ifd0 || !range_inside(ifd0->table.next_pos, 4, block.size())) return false;
  put_u32(block, ifd0->table.next_pos, 0, ifd0->header.big_endian);
  return true;
}

bool set_ascii_in_place(std::span<uint8_t> block, uint16_t tag, std::string_view text) {
  if (!seven_bit(text)) return false;
  const auto ifd0 = read_ifd0(block);
  if (!ifd0) return false;
  const bool be = ifd0->header.big_endian;
  const auto e =
      std::find_if(ifd0->table.entries.begin(), ifd0->table.entries.end(),
                   [tag](const IfdEntry& x) { return x.tag == tag && x.type == kTiffAscii; });
  if (e == ifd0->table.entries.end()) return false;
  const uint64_t len = uint64_t(text.size()) + 1;
  if (e->count < len) return false;

  uint64_t place = e->value_pos;
  if (e->count > 4) {
    if (!range_inside(e->value_pos, 4, block.size())) return false;
    place = get_u32(block, e->value_pos, be);
  }
  if (!range_inside(place, e->count, block.size())) return false;

  std::memset(block.data() + place, 0, e->count);
  if (len > 4) {
    std::memcpy(block.data() + place, text.data(), text.size());
  } else {
    std::memset(block.data() + e->value_pos, 0, 4);
    std::memcpy(block.data() + e->value_pos, text.data(), text.size());
  }
  put_u32(block, e->value_pos - 4, uint32_t(len), be);
  return true;
}

std::vector<IfdEntry> kept_entries(std::span<const IfdEntry> entries, uint16_t tag) {
  std::vector<IfdEntry> out;
  for (const IfdEntry& e : entries) {
    if (e.tag != tag) out.push_back(e);
  }
  return out;
}

bool set_ascii_tag(ByteVec& block, uint16_t tag, std::string_view text) {
  return set_ascii_in_place(block, tag, text) || append_ascii_tag(block, tag, text);
}

bool append_ascii_tag(ByteVec& block, uint16_t tag, std::string_view text) {
  if (!seven_bit(text)) return false;
  const auto ifd0 = read_ifd0(block);
  if (!ifd0 || !range_inside(ifd0->table.next_pos, 4, block.size())) return false;
  const bool be = ifd0->header.big_endian;
  uint8_t next[4];
  std::memcpy(next, block.data() + ifd0->table.next_pos, 4);

  const auto kept = kept_entries(ifd0->table.entries, tag);
  if (kept.size() >= kMaxIfdEntries) return false;
  const size_t at = size_t(
      std::find_if(kept.begin(), kept.end(), [tag](const IfdEntry& e) { return e.tag > tag; }) -
      kept.begin());

  const size_t len = text.size() + 1;
  const size_t n = kept.size() + 1;
  const size_t pad = block.size() % 2;
  const size_t start = block.size() + pad;
  const size_t values = start + 2 + 12 * n + 4;
  const size_t total = values + (len > 4 ? len : 0);
  if (total > kMaxExifBlock) return false;

  ByteVec out = block;  // built aside, so a failed allocation leaves the block as it was
  out.resize(total, 0);
  put_u16(out, start, uint16_t(n), be);
  for (size_t i = 0, k = 0; i < n; ++i) {
    const size_t pos = start + 2 + 12 * i;
    if (i == at) {
      put_u16(out, pos, tag, be);
      put_u16(out, pos + 2, kTiffAscii, be);
      put_u32(out, pos + 4, uint32_t(len), be);
      if (len > 4) {
        put_u32(out, pos + 8, uint32_t(values), be);
      } else {
        std::memcpy(out.data() + pos + 8, text.data(), text.size());
      }
    } else {
      std::memcpy(out.data() + pos, block.data() + kept[k++].value_pos - 8, 12);
    }
  }
  std::memcpy(out.data() + values - 4, next, 4);
  if (len > 4) std::memcpy(out.data() + values, text.data(), text.size());
  put_u32(out, 4, uint32_t(start), be);
  block = std::move(out);
  return true;
}

}  // namespace bw
