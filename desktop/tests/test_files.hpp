#pragma once

// Scratch folders and small file helpers for the shell's tests.

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/files.hpp"

namespace bw::test {

namespace fs = std::filesystem;

// A new folder under the system's temporary folder, removed with everything in it.
struct TempDir {
  fs::path path = make();
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }

 private:
  static fs::path make() {
    std::string tmpl = (fs::temp_directory_path() / "bw-shell-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr)
      throw fs::filesystem_error("mkdtemp", std::error_code(errno, std::generic_category()));
    return fs::path(tmpl);
  }
};

inline void write_bytes(const fs::path& p, std::string_view s) {
  std::ofstream(p, std::ios::binary) << s;
}

// The names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file's text, or the read error in angle brackets.
inline std::string read_text(const fs::path& p) {
  auto bytes = read_regular_file(p);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error() + ">";
}

}  // namespace bw::test
