// Any photo path names its thumbnail with 16 lower-case hex digits and ".jpg", and the two
// separators name the same file.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "desktop/thumbs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string path(reinterpret_cast<const char*>(data), size);
  const std::string name = bw::thumb_file_name(path);
  if (name.size() != 20 || !name.ends_with(".jpg")) __builtin_trap();
  for (size_t i = 0; i < 16; ++i) {
    const char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) __builtin_trap();
  }
  std::replace(path.begin(), path.end(), '/', '\\');
  if (bw::thumb_file_name(path) != name) __builtin_trap();
  return 0;
}
