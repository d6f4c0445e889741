// Decoding any HEIF bytes through libheif ends in a picture or an error text, never in a crash.

#include <cstddef>
#include <cstdint>

#include "formats/api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Other files are decode_image_fuzz's.
  if (!bw::is_heif({data, size})) return 0;
  // As in decode_image_fuzz: a small file may describe a huge picture honestly; keep each run
  // within the fuzzer's memory and time limits (a 64 x 30000 grid still fits).
  auto result = bw::decode_photo({data, size}, bw::DecodeLimits{uint64_t(1) << 22});
  if (result ? result->image.empty() || result->orientation != 1
             : result.error().message().empty()) {
    __builtin_trap();
  }
  return 0;
}
