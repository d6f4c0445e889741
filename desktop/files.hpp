#pragma once

// Whole-file reading and writing with the system's error texts.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "formats/metadata.hpp"

namespace bw {

// The system takes a path up to its first NUL, so a path holding one would name another file:
// such paths are refused with this text.
inline constexpr std::string_view kNulInPath = "the path holds a NUL character";
inline bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Whether `path` names an existing regular file, links followed: what a save would replace. A
// folder, a missing path, the empty text and a path holding a NUL answer false.
bool regular_file_exists(std::string_view path);

// Which file a path names, however it is named or linked.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of the file at `path`, links followed; none when there is no such file.
std::optional<FileId> file_id(std::string_view path);

struct ReadOptions {
  bool follow_links = true;
  uint64_t max_bytes = UINT64_MAX;  // a larger file is refused before anything is read
  FileId* id = nullptr;             // when set, receives the identity of the file read
};

// Reads a whole regular file. Anything else (a folder, a FIFO, a device) is refused without
// blocking. The error is the system's text, "{} (os error {})". Like the others, it refuses a
// path holding a NUL with kNulInPath.
std::expected<ByteVec, std::string> read_regular_file(const std::filesystem::path& path,
                                                      ReadOptions options = {});

// A link met where a file is read without following links.
inline constexpr std::string_view kLinkNotFollowed =
    "the name is a symbolic link, which is not written through";

// Where a save failed: writing the temporary file or moving it onto the target. `path` is the
// target either way, the name the caller chose; `text` is the system's text or kNulInPath.
// `kept`: the file that stands where the save would put its own is the one the caller asked to
// keep (SaveOptions::keep); nothing was replaced.
struct SaveError {
  bool renaming = false;
  std::string path;
  std::string text;
  bool kept = false;
};

// "write {path}: {text}" or "rename to {path}: {text}".
std::string save_error_text(const SaveError& e);

struct SaveOptions {
  // A link at the target is followed to the regular file it leads to; off, the link itself is
  // replaced.
  bool follow_links = true;
  // A file never to be replaced, however it comes to stand where the save puts its file.
  std::optional<FileId> keep = std::nullopt;
};

// Puts `bytes` at `target` in one rename of a temporary file written beside the file it replaces.
// The folder that file stands in is opened once, and the temporary file is made, renamed and
// removed in it alone: a save lands in the folder it began in, however that is renamed or
// relinked meanwhile, or leaves nothing. The temporary file is the save's own: a fresh random name
// ("{file's name}.{random}.tmp", or a short ".{random}.tmp" when that is too long a name), created
// exclusively and readable by its owner alone until it has its final owner and mode, so no other
// file is ever opened, replaced or removed, no one else reads the new bytes early, and saves to
// one target at once each put a whole file there. Its bytes reach the disk before the rename, and
// the folder's entries after it. No failure leaves the temporary file.
// - A regular file is replaced only if this user may write it ("Permission denied" else, before
//   anything is written); the new file keeps its permission bits, and its owner and group where
//   the system lets them be given. A new file gets 0666 less the umask, as other programs give.
// - A link to a regular file, or a chain of them, leads the save to that file, which is replaced
//   in its own folder; the links stay. A link in a sticky folder that anyone may write is followed
//   only when it is this user's or the folder owner's ("Permission denied" else), whatever the
//   system's own rule. A link that leads to no file is replaced by the new file; one whose file
//   cannot be looked at, and links that loop, are refused in the system's words.
// - A FIFO, a device or a link to one, or a link to a folder, at `target` is refused, "not a
//   regular file", before anything is written, and looked for again just before the rename, as
//   is the file to keep.
std::expected<void, SaveError> save_file(const std::filesystem::path& target,
                                         std::span<const uint8_t> bytes, SaveOptions options = {});

// Removes the temporary files of the saves under way and lets none of them, nor any later save,
// put a file in place: for a process about to end, so that it leaves no partial file behind.
void end_saves();

// Where a save can be held for a test: its temporary file just made (nothing written yet, its
// owner and mode not given), and its bytes written and synced, before the second look and the
// rename.
enum class SaveStage { kCreated, kWritten };
// Called by every save at each stage with a path that names its temporary file through the folder
// the save holds open. For tests, which put there what another process could do at that moment;
// an empty function removes it.
void set_save_seam(std::function<void(SaveStage, const std::filesystem::path& temp)> seam);

}  // namespace bw
