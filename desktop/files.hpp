#pragma once

// Whole-file reading and writing with the system's error texts.

#include <cstdint>
#include <expected>
#include <filesystem>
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
struct SaveError {
  bool renaming = false;
  std::string path;
  std::string text;
};

// "write {path}: {text}" or "rename to {path}: {text}".
std::string save_error_text(const SaveError& e);

// Puts `bytes` at `target` in one rename of a temporary file written beside it. The temporary
// file is the save's own: a fresh random name ("{target's name}.{random}.tmp", or a short
// ".{random}.tmp" when that is too long a name), created exclusively, so no other file is ever
// opened, replaced or removed, and saves to one target at once each put a whole file there. No
// failure leaves the temporary file. Only a regular file (or a link to one, which is replaced) is
// put over: a FIFO, a device or a link to one at `target` is refused, "not a regular file",
// before anything is written.
std::expected<void, SaveError> save_file(const std::filesystem::path& target,
                                         std::span<const uint8_t> bytes);

}  // namespace bw
