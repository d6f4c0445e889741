/*
 * Tells which file a path names and reads whole regular files, reporting failures with the
 * system's error texts. Each function refuses an empty path or one holding a NUL before calling
 * the system. file_id and regular_file_exists use stat, so they follow links. read_regular_file
 * opens first and then checks the open descriptor with fstat, so the identity, type and size it
 * checks belong to the file actually read.
 */
#include "desktop/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "core/strfmt.hpp"
#include "desktop/fd.hpp"
#include "desktop/services.hpp"

namespace bw {

std::optional<FileId> file_id(std::string_view path) {
  if (path.empty() || has_nul(path)) return std::nullopt;
  struct stat st {};
  // Any stat failure, whatever its cause, answers none.
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  return FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

bool regular_file_exists(std::string_view path) {
  if (path.empty() || has_nul(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<ByteVec, std::string> read_regular_file(const std::filesystem::path& path,
                                                      ReadOptions options) {
  if (has_nul(path.native())) return std::unexpected(std::string(kNulInPath));
  // O_NONBLOCK keeps a FIFO from holding the open up; it does not matter for regular files.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  // With O_NOFOLLOW, open fails with ELOOP when the last name in the path is a link.
  if (!options.follow_links) flags |= O_NOFOLLOW;
  Fd f(::open(path.c_str(), flags));
  if (!f.ok()) {
    // Saved before lstat can change errno.
    const int err = errno;
    struct stat st {};
    // ELOOP also comes from too many links along the path; lstat tells a final link apart from
    // that case.
    if (!options.follow_links && err == ELOOP && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return std::unexpected(std::string(kLinkNotFollowed));
    }
    return std::unexpected(os_error_text(err));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  // Written before the type checks, so the caller learns the identity even of a folder or FIFO
  // that is refused.
  if (options.id != nullptr) *options.id = FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  auto too_large = [&] {
    return std::unexpected(strfmt("the file is larger than {} bytes", options.max_bytes));
  };
  if (uint64_t(st.st_size) > options.max_bytes) return too_large();
  ByteVec out;
  try {
    // Reserved from the reported size; an allocation failure here or in insert becomes the ENOMEM
    // text.
    out.reserve(size_t(st.st_size));
    uint8_t buf[1 << 16];
    while (true) {
      const ssize_t n = ::read(f.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
      }
      if (n == 0) break;
      // The file may grow while it is read.
      if (uint64_t(n) > options.max_bytes - out.size()) return too_large();
      out.insert(out.end(), buf, buf + n);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(os_error_text(ENOMEM));
  }
  return out;
}

}  // namespace bw
