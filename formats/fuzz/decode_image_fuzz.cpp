// Decoding any bytes ends in a picture or an error, never in a crash or a runaway allocation.

#include <cstddef>
#include <cstdint>

#include "formats/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A header may ask for 30000 x 30000; keep each run within the fuzzer's memory limit, yet let
  // a picture as tall as any (in strips taller than the decoders' bands) through when narrow.
  bw::DecodeLimits limits{uint64_t(30000) * 128};
  auto result = bw::decode_image({data, size}, limits);
  if (result && (result->image.empty() || result->orientation < 1 || result->orientation > 8)) {
    __builtin_trap();
  }
  return 0;
}
