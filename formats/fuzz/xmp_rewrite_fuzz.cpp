// Feeds arbitrary bytes to the XMP rewrite as a packet. The payload starts with the signature;
// without an extended-XMP reference it is the packet, 29 bytes on, with only orientation digits
// changed (to 1); with one, it is never longer than that.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/xmp.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bw;
  const std::span<const uint8_t> packet(data, size);
  const ByteVec out = xmp_app1_payload(packet);
  constexpr std::string_view sig{"http://ns.adobe.com/xap/1.0/\0", 29};
  check(out.size() >= sig.size() && std::equal(sig.begin(), sig.end(), out.begin()));
  check(out.size() <= sig.size() + size);

  constexpr std::string_view ext = "xmpNote:HasExtendedXMP=\"";
  const bool has_ext =
      std::search(packet.begin(), packet.end(), ext.begin(), ext.end()) != packet.end();
  if (!has_ext) {
    check(out.size() == sig.size() + size);
    for (size_t i = 0; i < size; ++i) {
      const uint8_t a = data[i], b = out[sig.size() + i];
      check(a == b || (b == '1' && a >= '2' && a <= '8'));
    }
  }
  return 0;
}
