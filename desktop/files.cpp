#include "desktop/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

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

// Random hexadecimal digits for a temporary name; none when the system gives no randomness.
std::optional<std::string> random_hex(size_t bytes_wanted) {
  static constexpr char hex[] = "0123456789abcdef";
  unsigned char bytes[16];
  size_t got = 0;
  while (got < bytes_wanted) {
    const ssize_t n = getrandom(bytes + got, bytes_wanted - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += size_t(n);
  }
  std::string out;
  for (size_t i = 0; i < bytes_wanted; ++i) {
    out.push_back(hex[bytes[i] >> 4]);
    out.push_back(hex[bytes[i] & 15]);
  }
  return out;
}

// Creates a new file under a random name beside `target` that nothing had: never through a
// link, never onto an existing file. The target's name leads while it fits the file system.
std::expected<std::pair<std::filesystem::path, int>, int> create_temp_beside(
    const std::filesystem::path& target) {
  const std::filesystem::path folder = target.parent_path();
  const std::string name = target.filename().string();
  bool short_name = false;
  for (int attempt = 0; attempt < 32; ++attempt) {
    const auto random = random_hex(6);
    if (!random) return std::unexpected(errno);
    const std::string leaf = short_name ? "." + *random + ".tmp" : name + "." + *random + ".tmp";
    auto path = folder / leaf;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return std::pair{std::move(path), fd};
    const int err = errno;
    if (err == ENAMETOOLONG && !short_name) {
      short_name = true;
    } else if (err != EEXIST) {
      return std::unexpected(err);
    }
  }
  return std::unexpected(EEXIST);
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

// Whether a save may put a file where `target` stands: nothing, a regular file, a link to one or
// a dangling link. A rename would put the file in the place of a FIFO, a device or a link to one,
// and what reads or writes there would find a file instead. A folder is left to the rename,
// which refuses it; a link to one would be replaced.
bool replaceable(const std::filesystem::path& target) {
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return true;
  struct stat own {};
  return S_ISDIR(st.st_mode) && ::lstat(target.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
}

constexpr std::string_view kNotRegular = "not a regular file";

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

// Where a save renames its file: the target, or the regular file its links lead to.
struct Place {
  std::filesystem::path path;
  bool replaces = false;  // a regular file is there, to be replaced
};

// Follows the links at `target` to what they lead to. A link that leads to no file is replaced
// itself, as is any link when `follow_links` is off; what cannot be looked at is left to the
// creation of the temporary file and to the rename, which tell why.
std::expected<Place, std::string> place_of(const std::filesystem::path& target, bool follow_links) {
  std::filesystem::path at = target;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return Place{target};
    if (S_ISREG(st.st_mode)) return Place{at, true};
    if (S_ISDIR(st.st_mode) && links == 0) return Place{target};
    if (!S_ISLNK(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    if (!follow_links) {
      if (!replaceable(at)) return std::unexpected(std::string(kNotRegular));
      return Place{target};
    }
    if (links == kMaxLinks) return std::unexpected(os_error_text(ELOOP));
    std::error_code ec;
    const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
    if (ec) return std::unexpected(os_error_text(ec.value()));
    // A relative link is read from the link's own folder.
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
}

// Opens `file` for writing, as the user would, to learn whether they may and what the file is,
// without changing it: a file the user may not write is refused before anything is written.
std::expected<struct stat, std::string> writable_file(const std::filesystem::path& file) {
  Fd f{::open(file.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  return st;
}

// Asks the folder's entries to reach the disk, so that the rename outlives a crash.
void sync_folder(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  Fd f{::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd >= 0) (void)::fsync(f.fd);
}

}  // namespace

std::optional<FileId> file_id(std::string_view path) {
  if (path.empty() || has_nul(path)) return std::nullopt;
  struct stat st {};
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
  if (options.id != nullptr) *options.id = FileId{uint64_t(st.st_dev), uint64_t(st.st_ino)};
  if (S_ISDIR(st.st_mode)) return std::unexpected(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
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
                                         std::span<const uint8_t> bytes, SaveOptions options) {
  auto failed = [&](bool renaming, std::string text) -> std::expected<void, SaveError> {
    return std::unexpected(SaveError{renaming, target.string(), std::move(text)});
  };
  if (has_nul(target.native())) return failed(false, std::string(kNulInPath));
  // Names no file: the temporary file would land in the working folder.
  if (target.empty()) return failed(false, os_error_text(ENOENT));
  auto place = place_of(target, options.follow_links);
  if (!place) return failed(false, std::move(place.error()));
  std::optional<struct stat> old;
  if (place->replaces) {
    auto st = writable_file(place->path);
    if (!st) return failed(false, std::move(st.error()));
    old = *st;
  }
  auto made = create_temp_beside(place->path);
  if (!made) return failed(false, os_error_text(made.error()));
  const std::filesystem::path tmp = std::move(made->first);
  Fd f{made->second};
  auto fail = [&](bool renaming, int err) {
    ::unlink(tmp.c_str());
    return failed(renaming, os_error_text(err));
  };
  // The replaced file's owner and permissions, set before its bytes are written so that no one
  // else may read them meanwhile. The owner is kept where the system lets this user give it
  // (else the group alone). Set-id bits are not carried over: the system itself drops them when
  // a file's bytes are written.
  if (old) {
    if (::fchown(f.fd, old->st_uid, old->st_gid) != 0) (void)::fchown(f.fd, uid_t(-1), old->st_gid);
    if (::fchmod(f.fd, old->st_mode & 0777) != 0) return fail(false, errno);
  }
  int err = 0;
  if (!write_all(f.fd, bytes, err)) return fail(false, err);
  // On disk before the rename: after a crash the target holds the old file or the new, whole.
  if (::fsync(f.fd) != 0) return fail(false, errno);
  const int fd = std::exchange(f.fd, -1);
  if (::close(fd) != 0) return fail(false, errno);
  // Looked at again: something else may have been put there while the file was written.
  if (!replaceable(place->path)) {
    ::unlink(tmp.c_str());
    return failed(false, std::string(kNotRegular));
  }
  if (std::rename(tmp.c_str(), place->path.c_str()) != 0) return fail(true, errno);
  // The new file is in place either way; a folder that cannot be synced does not undo the save.
  sync_folder(place->path);
  return {};
}

}  // namespace bw
