// Decoding any bytes through libheif ends in a picture or an error text, never in a crash.

#include <cstddef>
#include <cstdint>

#include "desktop/heic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto result = bw::decode_heic({data, size});
  if (result ? result->empty() : result.error().empty()) __builtin_trap();
  return 0;
}
