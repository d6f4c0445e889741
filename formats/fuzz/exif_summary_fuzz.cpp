// The EXIF summary and the TIFF metadata reader over any bytes; a block the reader rebuilds must
// parse strictly again.

#include <cstddef>
#include <cstdint>

#include "formats/api.hpp"
#include "formats/exif/fields.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  bw::ExifSummary summary = bw::exif_summary(bytes);
  if (summary.make && summary.make->empty()) __builtin_trap();
  bw::ImageMetadata meta = bw::read_tiff_metadata(bytes);
  if (meta.exif && !bw::parse_exif_strict(*meta.exif)) __builtin_trap();
  return 0;
}
