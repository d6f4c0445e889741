#include "desktop/thumbs.hpp"

#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "desktop/files.hpp"
#include "desktop/services.hpp"

namespace bw {

namespace {

// Unicode default full lower-casing (root locale: no language rules; Final_Sigma applies).
std::string lower_full(const std::string& s) {
  UErrorCode err = U_ZERO_ERROR;
  UCaseMap* map = ucasemap_open("", 0, &err);
  if (U_FAILURE(err)) return s;
  std::string out(s.size() * 3 + 4, '\0');
  err = U_ZERO_ERROR;
  int32_t n =
      ucasemap_utf8ToLower(map, out.data(), int32_t(out.size()), s.data(), int32_t(s.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(size_t(n), '\0');
    err = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, out.data(), int32_t(out.size()), s.data(), int32_t(s.size()),
                             &err);
  }
  ucasemap_close(map);
  if (U_FAILURE(err)) return s;
  out.resize(size_t(n));
  return out;
}

// The text after the last "." of a file name; a dot that begins the name does not count.
std::string_view extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

struct ThumbEntry {
  int64_t mtime_ns;
  std::filesystem::path path;
};

void prune(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<ThumbEntry> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& p = it->path();
    const std::string name = p.filename().string();
    if (name.rfind('.') == std::string::npos || extension_of(name) != "jpg") continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    entries.push_back({int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, p});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const ThumbEntry& a, const ThumbEntry& b) {
    return a.mtime_ns > b.mtime_ns;
  });
  for (size_t i = kMaxThumbs; i < entries.size(); ++i) {
    ::unlink(entries[i].path.c_str());  // a folder of that name stays; failures are ignored
  }
}

}  // namespace

std::string thumb_file_name(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '/', '\\');
  s = lower_full(s);
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx.jpg", static_cast<unsigned long long>(h));
  return buf;
}

std::filesystem::path thumbs_folder(const std::filesystem::path& local_data) {
  return local_data / "thumbs";
}

std::expected<void, std::string> store_thumb(const std::filesystem::path& folder,
                                             std::string_view path, std::span<const uint8_t> jpeg) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(os_error_text(ec.value()));

  // Each store writes a temporary file of its own, so stores of one photo at once do not collide.
  // A link in the cache is nobody's thumbnail: it is replaced, never written through.
  if (auto saved = save_file(folder / thumb_file_name(path), jpeg, {.follow_links = false});
      !saved) {
    return std::unexpected(std::move(saved.error().text));
  }
  prune(folder);
  return {};
}

std::optional<ByteVec> read_thumb(const std::filesystem::path& folder, std::string_view path) {
  // A link in the cache is nobody's thumbnail.
  auto bytes = read_regular_file(folder / thumb_file_name(path),
                                 {.follow_links = false, .max_bytes = kMaxThumbBytes});
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace bw
