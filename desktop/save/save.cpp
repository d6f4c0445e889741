#include "desktop/save/save.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/strfmt.hpp"
#include "desktop/save/place.hpp"
#include "desktop/save/temp_files.hpp"
#include "desktop/services.hpp"

namespace bw {

namespace {

// Gives the new file the owner, group and permission bits of the file it replaces, as far as this
// user may: the owner where the system lets it be given, else the group alone. Where the group
// cannot be given either, its bits give the group the file now has no more than others may, so
// that no one gains a right. Set-id bits are not carried over: the system itself drops them when
// a file's bytes are written. 0, or the system's error.
int take_over(int fd, const struct stat& old) {
  if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, uid_t(-1), old.st_gid);
  struct stat now {};
  if (::fstat(fd, &now) != 0) return errno;
  mode_t mode = old.st_mode & 0777;
  if (now.st_gid != old.st_gid) mode = (mode & ~mode_t(070)) | (mode & 070 & (mode << 3));
  return ::fchmod(fd, mode) != 0 ? errno : 0;
}

// 0, or the system's error.
int write_all(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += size_t(n);
  }
  return 0;
}

// Asks the folder's entries to reach the disk, so that the rename outlives a crash.
void sync_folder(int folder) {
  Fd f(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.ok()) (void)::fsync(f.get());
}

}  // namespace

std::string save_error_text(const SaveError& e) {
  return strfmt(e.failure == SaveFailure::kRenaming ? "rename to {}: {}" : "write {}: {}", e.path,
                e.text);
}

std::expected<void, SaveError> save_file(const std::filesystem::path& target,
                                         std::span<const uint8_t> bytes, SaveOptions options) {
  auto failed = [&](SaveFailure failure, std::string text) -> std::expected<void, SaveError> {
    return std::unexpected(SaveError{failure, target.string(), std::move(text)});
  };
  auto failed_writing = [&](int err) { return failed(SaveFailure::kWriting, os_error_text(err)); };
  if (has_nul(target.native())) return failed(SaveFailure::kWriting, std::string(kNulInPath));
  // Names no file: the temporary file would land in the working folder.
  if (target.empty()) return failed_writing(ENOENT);

  // Where the file goes, and what it replaces there.
  std::vector<EntryId> passed;
  auto place = place_of(target.native(), options.follow_links, &passed);
  if (std::ranges::find_first_of(passed, options.keep_names) != passed.end()) {
    return failed(SaveFailure::kKept, std::string(kFileKept));
  }
  if (!place) return failed(SaveFailure::kWriting, std::move(place.error()));
  const int folder = place->folder.get();
  std::optional<struct stat> old;
  if (place->replaces) {
    auto st = writable_file(folder, place->name);
    if (!st) return failed(SaveFailure::kWriting, std::move(st.error()));
    old = *st;
  }

  // The new file, written beside it. A new file is made as any program's is, so the umask and
  // the folder's default ACL give its mode from the start. One that replaces another is its
  // owner's alone until it has the old file's owner and mode, before its bytes are written.
  auto temp = TempFile::create(folder, place->plain, old ? 0600 : 0666);
  if (!temp) return failed_writing(temp.error());
  TempFile& file = **temp;
  file.reached(SaveStage::kCreated);
  if (old) {
    if (const int err = take_over(file.fd(), *old); err != 0) return failed_writing(err);
  }
  if (const int err = write_all(file.fd(), bytes); err != 0) return failed_writing(err);
  // On disk before the rename: after a crash the target holds the old file or the new, whole.
  if (::fsync(file.fd()) != 0) return failed_writing(errno);
  if (const int err = file.close(); err != 0) return failed_writing(err);
  file.reached(SaveStage::kWritten);

  // Looked at again: something else may have been put there while the file was written.
  if (is_kept(folder, place->name, options.keep)) {
    return failed(SaveFailure::kKept, std::string(kFileKept));
  }
  if (!replaceable(folder, place->name)) {
    return failed(SaveFailure::kWriting, std::string(kNotRegular));
  }
  if (const int err = file.put_as(place->name); err != 0) {
    return failed(SaveFailure::kRenaming, os_error_text(err));
  }
  // The new file is in place either way; a folder that cannot be synced does not undo the save.
  sync_folder(folder);
  return {};
}

}  // namespace bw
