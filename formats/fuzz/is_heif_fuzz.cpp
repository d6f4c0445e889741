// HEIF recognition over any bytes, and its agreement with the format sniffing.

#include <cstddef>
#include <cstdint>

#include "formats/api.hpp"
#include "formats/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool heif = bw::is_heif({data, size});
  auto format = bw::sniff_format({data, size});
  if (heif && size >= 3 && format != bw::SourceFormat::Heif) {
    // Only the JPEG, PNG and TIFF signatures come before the HEIF test.
    if (!format) __builtin_trap();
  }
  return 0;
}
