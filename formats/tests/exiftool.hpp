#pragma once

// exiftool as the tests' peer reader of metadata: its view of files, as {group:tag: value}.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "formats/metadata.hpp"

namespace bw::test {

inline bool exiftool_installed() {
  static const bool installed = std::system("exiftool -ver >/dev/null 2>&1") == 0;
  return installed;
}

// exiftool's view of each file, as {group:tag: value}, from one run of it (each run starts a Perl
// and loads its modules, which costs more than reading a small file); empty when exiftool is not
// installed.
inline std::vector<nlohmann::json> exiftool_all(const std::vector<ByteVec>& files) {
  if (!exiftool_installed()) return {};
  const auto dir =
      std::filesystem::temp_directory_path() / ("bw_exiftool_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd = "exiftool -j -n -a -G1";
  std::vector<std::string> paths;
  for (size_t i = 0; i < files.size(); ++i) {
    paths.push_back((dir / (std::to_string(i) + ".jpg")).string());
    std::ofstream(paths.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(files[i].data()), std::streamsize(files[i].size()));
    cmd += " '" + paths.back() + "'";
  }
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  const auto j = nlohmann::json::parse(text, nullptr, false);
  std::vector<nlohmann::json> out(files.size(), nlohmann::json::object());
  if (!j.is_array()) return out;
  for (const auto& one : j) {
    const auto at = std::find(paths.begin(), paths.end(), one.value("SourceFile", ""));
    if (at != paths.end()) out[size_t(at - paths.begin())] = one;
  }
  return out;
}

// exiftool's view of one file; null when exiftool is not installed.
inline nlohmann::json exiftool(const ByteVec& file) {
  const auto all = exiftool_all({file});
  return all.empty() ? nlohmann::json(nullptr) : all[0];
}

}  // namespace bw::test
