// Decoding any bytes through libheif ends in a picture or an error text, never in a crash.

#include <cstddef>
#include <cstdint>

#include "desktop/heic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // As in decode_image_fuzz: a small file may describe a huge picture honestly; keep each run
  // within the fuzzer's memory and time limits.
  auto result = bw::decode_heic({data, size}, uint64_t(1) << 22);
  if (result ? result->empty() : result.error().empty()) __builtin_trap();
  return 0;
}
