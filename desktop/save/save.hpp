#pragma once

// Saving a whole file: put in place by one rename of a temporary file, or not at all.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/files.hpp"
#include "desktop/save/place.hpp"

namespace bw {

enum class SaveFailure {
  kWriting,   // before the rename: the target looked at, the temporary file made and written
  kRenaming,  // the temporary file moved onto the target
  kKept,      // the save would put its file over the file or a name to keep (SaveOptions)
};

// The text of kKept, which callers say in their own words.
inline constexpr std::string_view kFileKept = "the file or name there is never saved over";

// Where a save failed. `path` is the target, the name the caller chose; `text` is the system's
// text, kNulInPath, kNotRegular or kFileKept. Nothing was replaced.
struct SaveError {
  SaveFailure failure = SaveFailure::kWriting;
  std::string path;
  std::string text;
};

// "rename to {path}: {text}" after the rename failed, "write {path}: {text}" else.
std::string save_error_text(const SaveError& e);

struct SaveOptions {
  // A link at the target is followed to the regular file it leads to; off, the link itself is
  // replaced.
  bool follow_links = true;
  // A file never to be replaced, however it comes to stand where the save puts its file.
  std::optional<FileId> keep = std::nullopt;
  // Names never put over, whatever file stands there: a target that is one of them, or whose
  // links lead to one, is refused as the file to keep is.
  std::vector<EntryId> keep_names = {};
};

// Puts `bytes` at `target` in one rename of a temporary file written beside the file it replaces.
// The folder that file stands in is opened once, and the temporary file is made, renamed and
// removed in it alone: a save lands in the folder it began in, however that is renamed or
// relinked meanwhile, or leaves nothing. The temporary file is the save's own: a fresh random name
// ("{file's name}.{random}.tmp", or a short ".{random}.tmp" when that is too long a name), created
// exclusively, and with its final mode or readable by its owner alone until it has it, so no other
// file is ever opened, replaced or removed, no one reads the new bytes whom the finished file
// would not let, and saves to one target at once each put a whole file there. Its bytes reach the
// disk before the rename, and the folder's entries after it. No failure leaves the temporary file.
// - A regular file is replaced only if this user may write it ("Permission denied" else, before
//   anything is written); the new file keeps its permission bits, and its owner and group where
//   the system lets them be given; a group it cannot be given leaves the group the file gets no
//   bit beyond those of others. A new file is made as other programs make theirs (0666), so that
//   the umask or the folder's default ACL gives its mode and ACL.
// - A link to a regular file, or a chain of them, leads the save to that file, which is replaced
//   in its own folder; the links stay. A link that leads to no file is replaced by the new file;
//   one whose file cannot be looked at, links that loop and links on a file system mounted not to
//   follow them are refused in the system's words.
// - What another user may have planted in a sticky folder is refused unless it is this user's or
//   the folder owner's ("Permission denied", before anything is written), whatever the system's
//   own settings: a link in a sticky folder that anyone may write is not followed, and a regular
//   file in a sticky folder that its group or anyone may write is not replaced. This holds for the
//   target's last name, each link it leads to and the file at their end. A link met as a folder on
//   the way (in `target`'s folders, or in a link's text before its last name) is followed as the
//   system follows it, by its own settings.
// - A FIFO, a device or a link to one, or a link to a folder, at `target` is refused, "not a
//   regular file", before anything is written, and looked for again just before the rename, as
//   is the file to keep. The names to keep are looked for once, in the folders the save holds.
std::expected<void, SaveError> save_file(const std::filesystem::path& target,
                                         std::span<const uint8_t> bytes, SaveOptions options = {});

}  // namespace bw
