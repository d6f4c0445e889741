#include "desktop/save/temp_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace bw {

namespace {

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

}  // namespace

std::expected<std::unique_ptr<TempFile>, int> TempFile::create(int folder, const std::string& plain,
                                                               mode_t mode) {
  bool short_name = false;
  for (int attempt = 0; attempt < 32; ++attempt) {
    const auto random = random_hex(6);
    if (!random) return std::unexpected(errno);
    const std::string leaf = short_name ? "." + *random + ".tmp" : plain + "." + *random + ".tmp";
    Unfinished& u = unfinished();
    std::unique_lock lock(u.m);
    if (u.ended) return std::unexpected(ECANCELED);
    const int fd =
        ::openat(folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      u.files.emplace_back(folder, leaf);
      lock.unlock();
      return std::unique_ptr<TempFile>(new TempFile(folder, leaf, Fd(fd)));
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

TempFile::~TempFile() {
  file_.reset();
  if (placed_) return;
  Unfinished& u = unfinished();
  std::lock_guard lock(u.m);
  // Once the saves have ended, the file is gone already and its name may be anyone's.
  if (u.ended) return;
  ::unlinkat(folder_, name_.c_str(), 0);
  forget(u, folder_, name_);
}

int TempFile::close() { return ::close(file_.release()) != 0 ? errno : 0; }

void TempFile::reached(SaveStage stage) const {
  std::function<void(SaveStage, const std::filesystem::path&)> seam;
  {
    Unfinished& u = unfinished();
    std::lock_guard lock(u.m);
    seam = u.seam;
  }
  if (seam) seam(stage, std::filesystem::path("/proc/self/fd") / std::to_string(folder_) / name_);
}

int TempFile::put_as(const std::string& target) {
  Unfinished& u = unfinished();
  std::lock_guard lock(u.m);
  if (u.ended) return ECANCELED;
  if (::renameat(folder_, name_.c_str(), folder_, target.c_str()) != 0) return errno;
  forget(u, folder_, name_);
  placed_ = true;
  return 0;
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
