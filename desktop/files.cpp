#include "desktop/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "desktop/platform.hpp"

namespace bw {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

bool regular_file_exists(std::string_view path) {
  if (path.empty() || has_nul(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<ByteVec, std::string> read_regular_file(const std::filesystem::path& path) {
  if (has_nul(path.native())) return std::unexpected(std::string(kNulInPath));
  Fd f;
  // O_NONBLOCK keeps a FIFO from holding the open up; it does not matter for regular files.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  ByteVec out;
  try {
    out.reserve(size_t(st.st_size));
    uint8_t buf[1 << 16];
    while (true) {
      const ssize_t n = ::read(f.fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
      }
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(os_error_text(ENOMEM));
  }
  return out;
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const uint8_t> bytes, bool safe) {
  if (has_nul(path.native())) return std::unexpected(std::string(kNulInPath));
  Fd f;
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (safe) flags |= O_NOFOLLOW;
  f.fd = ::open(path.c_str(), flags, 0644);
  if (f.fd < 0) {
    const int err = errno;
    // O_NOFOLLOW answers a link at the name with ELOOP, whose text speaks of link loops.
    struct stat st {};
    if (safe && err == ELOOP && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(std::string(kLinkNotFollowed));
    }
    return std::unexpected(os_error_text(err));
  }
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (safe) ::unlink(path.c_str());
    return std::unexpected(os_error_text(err));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(f.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += size_t(n);
  }
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(errno);
  return {};
}

std::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
  if (has_nul(from.native()) || has_nul(to.native())) {
    return std::unexpected(std::string(kNulInPath));
  }
  if (std::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace bw
