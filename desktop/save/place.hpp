#pragma once

// Where a save puts its file, by the rules the system applies when a program opens the target:
// the file its links lead to, the folder that file stands in, and whether it may be replaced.

#include <sys/stat.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/fd.hpp"
#include "desktop/files.hpp"

namespace bw {

// A name in a folder, the folder known by its identity however it is named or linked.
struct EntryId {
  FileId folder;
  std::string name;
  bool operator==(const EntryId&) const = default;
};

// Where a save renames its file: the target, or the regular file its links lead to.
struct Place {
  Fd folder;              // the folder it stands in, held open
  std::string name;       // its name there, as the rename takes it
  std::string plain;      // the same without slashes ending it, for the temporary file's name
  bool replaces = false;  // a regular file is there, to be replaced
};

// Follows the links at `target` to what they lead to, refusing what the system refuses where it
// protects links and regular files and where links are not followed, whatever its setting. A link
// that leads to no file is replaced itself, as is any link when `follow_links` is off. What cannot
// be looked at at the target's own name is left to the creation of the temporary file and to the
// rename, which tell why; where a link leads, it refuses the save. The error is the system's text
// or kNotRegular. `passed`, when given, receives each name met on the way, the target's own first,
// as far as the way goes.
std::expected<Place, std::string> place_of(const std::string& target, bool follow_links,
                                           std::vector<EntryId>* passed = nullptr);

// The names a save to `path` would meet on its way to the file it replaces: the path's own last
// name in its folder, and each name its links lead to, as far as they can be followed. None where
// its folder cannot be opened.
std::vector<EntryId> entries_of(std::string_view path);

// Opens `name` in `folder` for writing, as the user would, to learn whether they may and what the
// file is, without changing it: a file the user may not write is refused before anything is
// written.
std::expected<struct stat, std::string> writable_file(int folder, const std::string& name);

// Whether the save may put a file at `name` in `folder` now: nothing, a regular file, a link to
// one or a dangling link.
bool replaceable(int folder, const std::string& name);

// Whether what stands at `name` in `folder`, links not followed, is the file to keep: the one
// the rename would replace.
bool is_kept(int folder, const std::string& name, const std::optional<FileId>& keep);

}  // namespace bw
