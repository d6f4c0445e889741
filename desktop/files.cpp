#include "desktop/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/strfmt.hpp"
#include "desktop/services.hpp"

namespace bw {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct OpenError {
  int err = 0;  // 0 when `text` is one of our own
  std::string text;
};

OpenError os_open_error(int err) { return {err, os_error_text(err)}; }

// Creates `path` as a new file, never through a link. A regular file already there is what an
// interrupted save left and is replaced; anything else there is refused as it is.
std::expected<int, OpenError> create_new_file(const std::filesystem::path& path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    const int err = errno;
    if (err != EEXIST) return std::unexpected(os_open_error(err));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(os_open_error(errno));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(OpenError{0, std::string(kLinkNotFollowed)});
    if (S_ISDIR(st.st_mode)) return std::unexpected(os_open_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return std::unexpected(OpenError{0, "not a regular file"});
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(os_open_error(errno));
    }
  }
  return std::unexpected(os_open_error(EEXIST));
}

// A short name beside `near` that no file has yet, for a temporary file whose usual name is too
// long.
std::expected<std::pair<std::filesystem::path, int>, OpenError> create_unique_file(
    const std::filesystem::path& near) {
  static constexpr char hex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
      return std::unexpected(os_open_error(errno));
    }
    std::string name = ".";
    for (unsigned char b : bytes) {
      name.push_back(hex[b >> 4]);
      name.push_back(hex[b & 15]);
    }
    name += ".tmp";
    auto path = near.parent_path() / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{std::move(path), fd};
    if (errno != EEXIST) return std::unexpected(os_open_error(errno));
  }
  return std::unexpected(os_open_error(EEXIST));
}

bool write_all(int fd, std::span<const uint8_t> bytes, int& err) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

}  // namespace

bool regular_file_exists(std::string_view path) {
  if (path.empty() || has_nul(path)) return false;
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<ByteVec, std::string> read_regular_file(const std::filesystem::path& path,
                                                      ReadOptions options) {
  if (has_nul(path.native())) return std::unexpected(std::string(kNulInPath));
  Fd f;
  // O_NONBLOCK keeps a FIFO from holding the open up; it does not matter for regular files.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  f.fd = ::open(path.c_str(), flags);
  if (f.fd < 0) {
    const int err = errno;
    struct stat st {};
    if (!options.follow_links && err == ELOOP && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return std::unexpected(std::string(kLinkNotFollowed));
    }
    return std::unexpected(os_error_text(err));
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  auto too_large = [&] {
    return std::unexpected(strfmt("the file is larger than {} bytes", options.max_bytes));
  };
  if (uint64_t(st.st_size) > options.max_bytes) return too_large();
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
      // The file may grow while it is read.
      if (uint64_t(n) > options.max_bytes - out.size()) return too_large();
      out.insert(out.end(), buf, buf + n);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(os_error_text(ENOMEM));
  }
  return out;
}

std::string save_error_text(const SaveError& e) {
  return strfmt(e.renaming ? "rename to {}: {}" : "write {}: {}", e.path, e.text);
}

std::expected<void, SaveError> save_file(const std::filesystem::path& target,
                                         const std::filesystem::path& temp,
                                         std::span<const uint8_t> bytes) {
  if (has_nul(temp.native()) || has_nul(target.native())) {
    return std::unexpected(SaveError{false, temp.string(), std::string(kNulInPath)});
  }
  std::filesystem::path tmp = temp;
  Fd f;
  if (auto fd = create_new_file(tmp)) {
    f.fd = *fd;
  } else if (fd.error().err == ENAMETOOLONG) {
    auto unique = create_unique_file(temp);
    if (!unique) return std::unexpected(SaveError{false, tmp.string(), unique.error().text});
    tmp = std::move(unique->first);
    f.fd = unique->second;
  } else {
    return std::unexpected(SaveError{false, tmp.string(), fd.error().text});
  }
  auto fail = [&](bool renaming, int err) -> std::expected<void, SaveError> {
    ::unlink(tmp.c_str());
    return std::unexpected(
        SaveError{renaming, renaming ? target.string() : tmp.string(), os_error_text(err)});
  };
  int err = 0;
  if (!write_all(f.fd, bytes, err)) return fail(false, err);
  const int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(false, errno);
  if (std::rename(tmp.c_str(), target.c_str()) != 0) return fail(true, errno);
  return {};
}

}  // namespace bw
