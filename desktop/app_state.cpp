/*
 * Turns command-line arguments and paths into the text the page holds, refusing any path that is
 * not valid UTF-8.
 */
#include "desktop/app_state.hpp"

#include <sys/stat.h>

#include "desktop/preview.hpp"

namespace bw {

std::expected<std::string, std::string> path_text(std::string_view path) {
  if (!valid_utf8(path)) return std::unexpected(std::string(kNameNotText));
  return std::string(path);
}

LaunchFile choose_launch_file(std::span<const std::string> args) {
  for (const std::string& a : args) {
    if (a.starts_with('-')) continue;
    struct stat st {};
    // A missing file, a folder or a failed stat gives no launch file rather than a refusal, and no
    // later argument is tried.
    if (::stat(a.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path_text(a);
  }
  return std::nullopt;
}

}  // namespace bw
