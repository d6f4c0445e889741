#include "desktop/files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/strfmt.hpp"
#include "desktop/services.hpp"

namespace bw {

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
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

// The saves under way: the temporary files they made, each in the folder its save holds open. A
// temporary file is made, put in place and removed under the lock, so that end_saves finds every
// one that exists and none is put in place once it has run.
struct Unfinished {
  std::mutex m;
  bool ended = false;
  std::vector<std::pair<int, std::string>> files;  // (folder, name)
  std::function<void(SaveStage, const std::filesystem::path&)> seam;
};
Unfinished& unfinished() {
  static auto* u = new Unfinished;  // never destroyed: a process may end while saves run
  return *u;
}

void forget(Unfinished& u, int folder, const std::string& name) {
  std::erase_if(u.files, [&](const auto& f) { return f.first == folder && f.second == name; });
}

// The temporary file of one save, removed with it unless it was put in place.
class TempFile {
 public:
  TempFile(int folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (placed_) return;
    Unfinished& u = unfinished();
    std::lock_guard lock(u.m);
    // Once the saves have ended, the file is gone already and its name may be anyone's.
    if (u.ended) return;
    ::unlinkat(folder_, name_.c_str(), 0);
    forget(u, folder_, name_);
  }
  const std::string& name() const { return name_; }
  // Renames the file to `target` in its folder: 0, or the system's error.
  int put_as(const std::string& target) {
    Unfinished& u = unfinished();
    std::lock_guard lock(u.m);
    if (u.ended) return ECANCELED;
    if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) return errno;
    forget(u, folder_, name_);
    placed_ = true;
    return 0;
  }

 private:
  int folder_;
  std::string name_;
  bool placed_ = false;
};

// Creates a new file under a random name in `folder` that nothing had: never through a link,
// never onto an existing file, readable by its owner alone. `plain`, the name of the file it is
// to replace, leads while it fits the file system.
std::expected<std::pair<std::unique_ptr<TempFile>, Fd>, int> create_temp(int folder,
                                                                         const std::string& plain) {
  bool short_name = false;
  for (int attempt = 0; attempt < 32; ++attempt) {
    const auto random = random_hex(6);
    if (!random) return std::unexpected(errno);
    const std::string leaf = short_name ? "." + *random + ".tmp" : plain + "." + *random + ".tmp";
    Unfinished& u = unfinished();
    std::unique_lock lock(u.m);
    if (u.ended) return std::unexpected(ECANCELED);
    const int fd =
        ::openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      u.files.emplace_back(folder, leaf);
      lock.unlock();
      return std::pair{std::make_unique<TempFile>(folder, leaf), Fd(fd)};
    }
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

// The mode the system gives a new file where the program asks for 0666: less the umask. It is
// read from /proc, since asking the system for it means setting it, for every thread at once.
mode_t new_file_mode() {
  mode_t mask = 022;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned value = 0;
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = mode_t(value) & 0777;
        break;
      }
    }
    std::fclose(f);
  }
  return 0666 & ~mask;
}

constexpr std::string_view kNotRegular = "not a regular file";

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

// Where a save renames its file: the target, or the regular file its links lead to.
struct Place {
  Fd folder;              // the folder it stands in, held open
  std::string name;       // its name there, as the rename takes it
  std::string plain;      // the same without slashes ending it, for the temporary file's name
  bool replaces = false;  // a regular file is there, to be replaced
};

// Whether the save may put a file at `name` in `folder` now: nothing, a regular file, a link to
// one or a dangling link. A rename would put the file in the place of a FIFO, a device or a link
// to one, and what reads or writes there would find a file instead. A folder is left to the
// rename, which refuses it; a link to one would be replaced.
bool replaceable(int folder, const std::string& name) {
  struct stat st {};
  if (::fstatat(folder, name.c_str(), &st, 0) != 0 || S_ISREG(st.st_mode)) return true;
  struct stat own {};
  return S_ISDIR(st.st_mode) && ::fstatat(folder, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(own.st_mode);
}

// Whether what stands at `name` in `folder`, links not followed, is the file to keep: the one
// the rename would replace.
bool is_kept(int folder, const std::string& name, const std::optional<FileId>& keep) {
  struct stat own {};
  return keep && ::fstatat(folder, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 &&
         FileId{uint64_t(own.st_dev), uint64_t(own.st_ino)} == *keep;
}

// Whether a link in `folder` may be followed. The rule the system applies where links are
// protected, applied whatever its setting: in a sticky folder that anyone may write (the shared
// temporary folder), anyone may have planted the link, so it is followed only when it is this
// user's or the folder owner's.
bool may_follow(int folder, const struct stat& link) {
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  if ((st.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == ::geteuid() || link.st_uid == st.st_uid;
}

// Follows the links at `target` to what they lead to. A link that leads to no file is replaced
// itself, as is any link when `follow_links` is off. What cannot be looked at at the target's own
// name is left to the creation of the temporary file and to the rename, which tell why; where a
// link leads, it refuses the save.
std::expected<Place, std::string> place_of(const std::string& target, bool follow_links) {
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
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      if (links == 0 || err == ENOENT) return at_home(false);
      return std::unexpected(os_error_text(err));
    }
    if (S_ISREG(st.st_mode)) {
      if (links == 0) return at_home(true);
      return Place{std::move(there), name, plain, true};
    }
    if (S_ISDIR(st.st_mode) && links == 0) return at_home(false);
    if (!S_ISLNK(st.st_mode)) return std::unexpected(std::string(kNotRegular));
    if (!follow_links) {
      if (!replaceable(folder, name)) return std::unexpected(std::string(kNotRegular));
      return at_home(false);
    }
    if (!may_follow(folder, st)) return std::unexpected(os_error_text(EACCES));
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

// Opens `name` in `folder` for writing, as the user would, to learn whether they may and what the
// file is, without changing it: a file the user may not write is refused before anything is
// written.
std::expected<struct stat, std::string> writable_file(int folder, const std::string& name) {
  Fd f(::openat(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.ok()) return std::unexpected(os_error_text(errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotRegular));
  return st;
}

// Asks the folder's entries to reach the disk, so that the rename outlives a crash.
void sync_folder(int folder) {
  Fd f(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.ok()) (void)::fsync(f.get());
}

void at_seam(SaveStage stage, int folder, const std::string& temp) {
  std::function<void(SaveStage, const std::filesystem::path&)> seam;
  {
    Unfinished& u = unfinished();
    std::lock_guard lock(u.m);
    seam = u.seam;
  }
  if (seam) seam(stage, std::filesystem::path("/proc/self/fd") / std::to_string(folder) / temp);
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
  // O_NONBLOCK keeps a FIFO from holding the open up; it does not matter for regular files.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!options.follow_links) flags |= O_NOFOLLOW;
  Fd f(::open(path.c_str(), flags));
  if (!f.ok()) {
    const int err = errno;
    struct stat st {};
    if (!options.follow_links && err == ELOOP && ::lstat(path.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode)) {
      return std::unexpected(std::string(kLinkNotFollowed));
    }
    return std::unexpected(os_error_text(err));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return std::unexpected(os_error_text(errno));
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
  auto place = place_of(target.native(), options.follow_links);
  if (!place) return failed(false, std::move(place.error()));
  const int folder = place->folder.get();
  std::optional<struct stat> old;
  if (place->replaces) {
    auto st = writable_file(folder, place->name);
    if (!st) return failed(false, std::move(st.error()));
    old = *st;
  }
  auto made = create_temp(folder, place->plain);
  if (!made) return failed(false, os_error_text(made.error()));
  TempFile& temp = *made->first;
  Fd f = std::move(made->second);
  at_seam(SaveStage::kCreated, folder, temp.name());
  // The replaced file's owner, then its permissions (a new file's as the system gives them), set
  // before its bytes are written: until then only its owner may read it. The owner is kept where
  // the system lets this user give it (else the group alone). Set-id bits are not carried over:
  // the system itself drops them when a file's bytes are written.
  if (old) {
    if (::fchown(f.get(), old->st_uid, old->st_gid) != 0) {
      (void)::fchown(f.get(), uid_t(-1), old->st_gid);
    }
  }
  if (::fchmod(f.get(), old ? old->st_mode & 0777 : new_file_mode()) != 0) {
    return failed(false, os_error_text(errno));
  }
  int err = 0;
  if (!write_all(f.get(), bytes, err)) return failed(false, os_error_text(err));
  // On disk before the rename: after a crash the target holds the old file or the new, whole.
  if (::fsync(f.get()) != 0) return failed(false, os_error_text(errno));
  if (::close(f.release()) != 0) return failed(false, os_error_text(errno));
  at_seam(SaveStage::kWritten, folder, temp.name());
  // Looked at again: something else may have been put there while the file was written.
  if (is_kept(folder, place->name, options.keep)) {
    return std::unexpected(SaveError{false, target.string(), std::string(), true});
  }
  if (!replaceable(folder, place->name)) return failed(false, std::string(kNotRegular));
  if (const int e = temp.put_as(place->name); e != 0) return failed(true, os_error_text(e));
  // The new file is in place either way; a folder that cannot be synced does not undo the save.
  sync_folder(folder);
  return {};
}

void end_saves() {
  Unfinished& u = unfinished();
  std::lock_guard lock(u.m);
  u.ended = true;
  for (const auto& [folder, name] : u.files) ::unlinkat(folder, name.c_str(), 0);
  u.files.clear();
}

void set_save_seam(std::function<void(SaveStage, const std::filesystem::path&)> seam) {
  Unfinished& u = unfinished();
  std::lock_guard lock(u.m);
  u.seam = std::move(seam);
}

}  // namespace bw
