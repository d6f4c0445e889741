// The HEIF metadata reader never fails: any bytes give some (possibly empty) metadata.

#include <cstddef>
#include <cstdint>

#include "formats/api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bw::ImageMetadata meta = bw::read_heif_metadata({data, size});
  // An EXIF block starts with its TIFF header; its extents may repeat the same bytes, so only the
  // item-data cap bounds it.
  if (meta.exif && (meta.exif->size() < 4 || meta.exif->size() > (16u << 20))) __builtin_trap();
  if (meta.xmp && meta.xmp->size() > (16u << 20)) __builtin_trap();
  return 0;
}
