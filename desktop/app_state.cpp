#include "desktop/app_state.hpp"

#include <sys/stat.h>

#include "desktop/preview.hpp"

namespace bw {

std::string lossy_utf8(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Take the longest prefix of at most 4 bytes that is one valid character.
    size_t len = 0;
    for (size_t k = 1; k <= 4 && i + k <= s.size(); ++k) {
      if (valid_utf8(s.substr(i, k))) {
        len = k;
        break;
      }
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::optional<std::string> choose_launch_file(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a.starts_with('-')) continue;
    struct stat st {};
    if (::stat(a.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return lossy_utf8(a);
  }
  return std::nullopt;
}

}  // namespace bw
