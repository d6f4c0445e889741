#pragma once

// Builds small TIFF-structured blocks for tests: IFD0 (with optional EXIF/GPS sub-IFDs and a
// chained IFD1), each entry given as tag, type, count and its value bytes in the block's order.

#include <cstdint>
#include <string>
#include <vector>

namespace bw::test {

struct TEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::vector<uint8_t> value;  // already in the block's byte order
};

struct TIfd {
  std::vector<TEntry> entries;
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool big_endian) : be_(big_endian) {}

  std::vector<uint8_t> u16(uint16_t v) const {
    return be_ ? std::vector<uint8_t>{uint8_t(v >> 8), uint8_t(v)}
               : std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8)};
  }
  std::vector<uint8_t> u32(uint32_t v) const {
    std::vector<uint8_t> out(4);
    for (int i = 0; i < 4; ++i) out[size_t(i)] = uint8_t(v >> (be_ ? 24 - 8 * i : 8 * i));
    return out;
  }
  TEntry ascii(uint16_t tag, const std::string& s) const {
    std::vector<uint8_t> v(s.begin(), s.end());
    v.push_back(0);
    return {tag, 2, uint32_t(v.size()), v};
  }
  TEntry raw(uint16_t tag, uint16_t type, const std::string& s) const {
    std::vector<uint8_t> v(s.begin(), s.end());
    return {tag, type, uint32_t(v.size()), v};
  }
  TEntry short_(uint16_t tag, uint16_t v) const { return {tag, 3, 1, u16(v)}; }
  TEntry long_(uint16_t tag, uint32_t v) const { return {tag, 4, 1, u32(v)}; }

  // Lays out IFD0, then the EXIF and GPS sub-IFDs (pointer entries added to IFD0 when they are
  // not empty), then IFD1 linked from IFD0's next pointer.
  std::vector<uint8_t> build(TIfd ifd0, const TIfd& exif = {}, const TIfd& gps = {},
                             const TIfd& ifd1 = {}) const {
    std::vector<uint8_t> out =
        be_ ? std::vector<uint8_t>{'M', 'M', 0, 42} : std::vector<uint8_t>{'I', 'I', 42, 0};
    append(out, u32(8));
    size_t exif_ptr = SIZE_MAX, gps_ptr = SIZE_MAX;
    if (!exif.entries.empty()) ifd0.entries.push_back(long_(34665, 0));
    if (!gps.entries.empty()) ifd0.entries.push_back(long_(34853, 0));
    size_t next0 = write_ifd(out, ifd0, &exif_ptr, &gps_ptr);
    if (!exif.entries.empty()) {
      patch32(out, exif_ptr, uint32_t(out.size()));
      write_ifd(out, exif, nullptr, nullptr);
    }
    if (!gps.entries.empty()) {
      patch32(out, gps_ptr, uint32_t(out.size()));
      write_ifd(out, gps, nullptr, nullptr);
    }
    if (!ifd1.entries.empty()) {
      patch32(out, next0, uint32_t(out.size()));
      write_ifd(out, ifd1, nullptr, nullptr);
    }
    return out;
  }

 private:
  static void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& v) {
    out.insert(out.end(), v.begin(), v.end());
  }
  void patch32(std::vector<uint8_t>& out, size_t at, uint32_t v) const {
    auto b = u32(v);
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = b[size_t(i)];
  }
  // Writes one IFD with its out-of-line values after it; returns the next pointer's position.
  size_t write_ifd(std::vector<uint8_t>& out, const TIfd& ifd, size_t* exif_ptr,
                   size_t* gps_ptr) const {
    size_t start = out.size();
    size_t n = ifd.entries.size();
    append(out, u16(uint16_t(n)));
    size_t data = start + 2 + 12 * n + 4;
    std::vector<uint8_t> tail;
    for (const TEntry& e : ifd.entries) {
      append(out, u16(e.tag));
      append(out, u16(e.type));
      append(out, u32(e.count));
      if (e.tag == 34665 && exif_ptr) *exif_ptr = out.size();
      if (e.tag == 34853 && gps_ptr) *gps_ptr = out.size();
      if (e.value.size() <= 4) {
        std::vector<uint8_t> v = e.value;
        v.resize(4, 0);
        append(out, v);
      } else {
        append(out, u32(uint32_t(data + tail.size())));
        append(tail, e.value);
        if (tail.size() % 2) tail.push_back(0);
      }
    }
    size_t next = out.size();
    append(out, u32(0));
    append(out, tail);
    return next;
  }

  bool be_;
};

}  // namespace bw::test
