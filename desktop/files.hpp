#pragma once

// Whole-file reading with the system's error texts, and which file a path names.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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

// Anything but a regular file (a FIFO, a device), where only a regular file is read or replaced.
inline constexpr std::string_view kNotRegular = "not a regular file";

// A link met where a file is read without following links.
inline constexpr std::string_view kLinkNotFollowed =
    "the name is a symbolic link, which is not written through";

}  // namespace bw
