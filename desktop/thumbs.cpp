#include "desktop/thumbs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucasemap.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>
#include <vector>

#include "desktop/files.hpp"
#include "desktop/save/save.hpp"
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

// Whether a name is one the cache writes: 16 hexadecimal digits and ".jpg".
bool thumb_name(std::string_view name) {
  if (name.size() != 20 || !name.ends_with(".jpg")) return false;
  return std::all_of(name.begin(), name.begin() + 16,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

struct ThumbEntry {
  int64_t mtime_ns;
  std::string name;
};

// Keeps the newest kMaxThumbs thumbnails. Only the cache's own files are counted and removed:
// regular files of thumbnails' names, never a link or what it leads to, since the folder may be
// a link to a folder holding other files.
void prune(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  const int fd = ::dirfd(dir);
  std::vector<ThumbEntry> entries;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (!thumb_name(name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    entries.push_back(
        {int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, std::string(name)});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const ThumbEntry& a, const ThumbEntry& b) {
    return a.mtime_ns > b.mtime_ns;
  });
  for (size_t i = kMaxThumbs; i < entries.size(); ++i) {
    ::unlinkat(fd, entries[i].name.c_str(), 0);  // failures are ignored
  }
  ::closedir(dir);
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
