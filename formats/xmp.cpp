#include "formats/xmp.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace bw {
namespace {

// The XMP basic namespace and its NUL: what a reader looks for at the start of the segment.
constexpr std::string_view kSignature{"http://ns.adobe.com/xap/1.0/\0", 29};

// Turns each orientation digit 1..8 that follows `lead` (18 bytes) into 1.
void reset_orientation(uint8_t* p, size_t n, std::string_view lead) {
  if (n < 19) return;
  size_t i = 0;
  while (i + 18 < n) {
    if (std::memcmp(p + i, lead.data(), 18) == 0 && p[i + 18] >= '1' && p[i + 18] <= '8') {
      p[i + 18] = '1';
      i += 19;
    } else {
      ++i;
    }
  }
}

bool narrow_space(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Removes the first xmpNote:HasExtendedXMP="..." with the white space before it.
void drop_extended_reference(ByteVec& v) {
  constexpr std::string_view key = "xmpNote:HasExtendedXMP=\"";
  auto it = std::search(v.begin(), v.end(), key.begin(), key.end());
  if (it == v.end()) return;
  size_t s = size_t(it - v.begin());
  auto close = std::find(v.begin() + ptrdiff_t(s + key.size()), v.end(), uint8_t('"'));
  if (close == v.end()) return;
  while (s > 0 && narrow_space(v[s - 1])) --s;
  v.erase(v.begin() + ptrdiff_t(s), close + 1);
}

}  // namespace

ByteVec xmp_app1_payload(std::span<const uint8_t> packet) {
  ByteVec out(kSignature.size() + packet.size());
  std::memcpy(out.data(), kSignature.data(), kSignature.size());
  if (!packet.empty()) std::memcpy(out.data() + kSignature.size(), packet.data(), packet.size());
  uint8_t* p = out.data() + kSignature.size();
  reset_orientation(p, packet.size(), "tiff:Orientation=\"");
  reset_orientation(p, packet.size(), "<tiff:Orientation>");
  drop_extended_reference(out);
  return out;
}

}  // namespace bw
