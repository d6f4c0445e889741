// The HEIF metadata reader never fails: any bytes give some (possibly empty) metadata.

#include <cstddef>
#include <cstdint>

#include "formats/api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bw::ImageMetadata meta = bw::read_heif_metadata({data, size});
  // Copied blocks come from the input; an EXIF block starts with its TIFF header.
  if (meta.exif && (meta.exif->size() < 4 || meta.exif->size() > size)) __builtin_trap();
  if (meta.xmp && meta.xmp->size() > (16u << 20)) __builtin_trap();
  return 0;
}
