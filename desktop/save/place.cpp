#include "desktop/save/place.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "desktop/services.hpp"

// The kernel's flag of a file system mounted not to follow links; older C libraries lack its name.
#ifndef ST_NOSYMFOLLOW
#define ST_NOSYMFOLLOW 0x2000
#endif

namespace bw {

namespace {

// A path as the folder holding its last name, and that name: "a/b" is ("a", "b"), "/b" is ("/",
// "b"), "b" is (".", "b"). Slashes ending the path stay with the name, so that the system still
// takes it for a folder's ("a/b/" is ("a", "b/")); `plain` is the name without them.
struct Split {
  std::string folder;
  std::string name;
  std::string plain;
};
Split split_path(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return {"/", path, ""};
  const size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) return {".", path, path.substr(0, end + 1)};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1),
          path.substr(slash + 1, end - slash)};
}

// Opens a folder to make, rename and remove files in, relative to `at`. Only the right to search
// the folders above it is needed, as for naming a file in it.
Fd open_folder(int at, const std::string& path) {
  return Fd(::openat(at, path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

// Whether a link or a regular file in `folder`, owned by `owner`, may be followed or replaced. The
// rule the system applies at its strictest where links and regular files are protected, applied
// whatever its setting: in a sticky folder that `writers` may write, one of them may have planted
// it, so only this user's and the folder owner's are. Links are protected where anyone may write
// (S_IWOTH), regular files where the folder's group may too (S_IWOTH | S_IWGRP).
bool planted_safely(int folder, uid_t owner, mode_t writers) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  if ((st.st_mode & S_ISVTX) == 0 || (st.st_mode & writers) == 0) return true;
  return owner == ::geteuid() || owner == st.st_uid;
}

// 0 when the link `link` in `folder` may be followed, else the error the system gives where it
// refuses to: a link another user planted (as above), or one on a file system mounted not to
// follow links.
int follow_error(int folder, const struct stat& link) {
  if (!planted_safely(folder, link.st_uid, S_IWOTH)) return EACCES;
  struct statvfs fs {};
  if (::fstatvfs(folder, &fs) != 0) return errno;
  return (fs.f_flag & ST_NOSYMFOLLOW) != 0 ? ELOOP : 0;
}

}  // namespace

std::expected<Place, std::string> place_of(const std::string& target, bool follow_links,
                                           std::vector<EntryId>* passed) {
  const Split first = split_path(target);
  Fd home = open_folder(AT_FDCWD, first.folder);
  if (!home.ok()) return std::unexpected(os_error_text(errno));
  auto at_home = [&](bool replaces) {
    return Place{std::move(home), first.name, first.plain, replaces};
  };
  Fd there;  // the folder a link led to
  std::string name = first.name, plain = first.plain;
  for (int links = 0;; ++links) {
    const int folder = links == 0 ? home.get() : there.get();
    struct stat st {};
    if (passed != nullptr && ::fstat(folder, &st) == 0) {
      passed->push_back({FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)}, plain});
    }
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (links == 0 || err == ENOENT) return at_home(false);
      return std::unexpected(os_error_text(err));
    }
    if (S_ISREG(st.st_mode)) {
      if (!planted_safely(folder, st.st_uid, S_IWOTH | S_IWGRP)) {
        return std::unexpected(os_error_text(EACCES));
      }
      if (links == 0) return at_home(true);
      return Place{std::move(there), name, plain, true};
    }
    if (S_ISDIR(st.st_mode) && links == 0) return at_home(false);
    if (!S_ISLNK(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    if (!follow_links) {
      if (!replaceable(folder, name)) return std::unexpected(std::string(kNotRegular));
      return at_home(false);
    }
    if (const int err = follow_error(folder, st); err != 0) {
      return std::unexpected(os_error_text(err));
    }
    if (links == kMaxLinks) return std::unexpected(os_error_text(ELOOP));
    char text[PATH_MAX + 1];
    const ssize_t n = ::readlinkat(folder, name.c_str(), text, sizeof text);
    if (n < 0) return std::unexpected(os_error_text(errno));
    if (size_t(n) == sizeof text) return std::unexpected(os_error_text(ENAMETOOLONG));
    // A relative link is read from the link's own folder.
    const Split next = split_path(std::string(text, size_t(n)));
    Fd next_folder = open_folder(folder, next.folder);
    if (!next_folder.ok()) {
      const int err = errno;
      if (err == ENOENT) return at_home(false);
      return std::unexpected(os_error_text(err));
    }
    there = std::move(next_folder);
    name = next.name;
    plain = next.plain;
  }
}

std::vector<EntryId> entries_of(std::string_view path) {
  std::vector<EntryId> passed;
  if (!path.empty() && !has_nul(path)) (void)place_of(std::string(path), true, &passed);
  return passed;
}

std::expected<struct stat, std::string> writable_file(int folder, const std::string& name) {
  Fd f(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.ok()) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  return st;
}

// A rename would put the file in the place of a FIFO, a device or a link to one, and what reads or
// writes there would find a file instead. A folder is left to the rename, which refuses it; a link
// to one would be replaced.
bool replaceable(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, 0) != 0 || S_ISREG(st.st_mode)) return true;
  struct stat own {};
  return S_ISDIR(st.st_mode) && ::fstatat(folder, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(own.st_mode);
}

bool is_kept(int folder, const std::string& name, const std::optional<FileId>& keep) {
  struct stat own {};
  return keep && ::fstatat(folder, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
         FileId{uint64_t(own.st_dev), uint64_t(own.st_ino)} == *keep;
}

}  // namespace bw
