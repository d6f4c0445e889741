#pragma once

// The temporary files of the saves under way, each in the folder its save holds open, and their
// removal when the process is to end.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "desktop/fd.hpp"

namespace bw {

// Removes the temporary files of the saves under way and lets none of them, nor any later save,
// put a file in place: for a process about to end, so that it leaves no partial file behind.
void end_saves();

// Where a save can be held for a test: its temporary file just made (nothing written yet; one
// that replaces a file has not its owner and mode yet), and its bytes written and synced, before
// the second look and the rename.
enum class SaveStage { kCreated, kWritten };
// Called by every save at each stage with a path that names its temporary file through the folder
// the save holds open. For tests, which put there what another process could do at that moment;
// an empty function removes it.
void set_save_seam(std::function<void(SaveStage, const std::filesystem::path& temp)> seam);

// The temporary file of one save, removed with it unless it was put in place.
class TempFile {
 public:
  // Creates a new file under a random name in `folder` that nothing had: never through a link,
  // never onto an existing file, with `mode` as the system gives it. `plain`, the name of the file
  // it is to replace, leads while it fits the file system. The error is the system's.
  static std::expected<std::unique_ptr<TempFile>, int> create(int folder, const std::string& plain,
                                                              mode_t mode);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // The file, open for writing until close().
  int fd() const { return file_.get(); }
  // 0, or the system's error.
  int close();
  // Hands the file to the seam of tests, if there is one.
  void reached(SaveStage stage) const;
  // Renames the file to `target` in its folder: 0, or the system's error.
  int put_as(const std::string& target);

 private:
  TempFile(int folder, std::string name, Fd file)
      : folder_(folder), name_(std::move(name)), file_(std::move(file)) {}

  int folder_;
  std::string name_;
  Fd file_;
  bool placed_ = false;
};

}  // namespace bw
