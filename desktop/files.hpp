#pragma once

// Whole-file reading and writing with the system's error texts.

#include <expected>
#include <filesystem>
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

// Reads a whole regular file. Anything else (a folder, a FIFO, a device) is refused without
// blocking. The error is the system's text, "{} (os error {})". Like the other two, it refuses a
// path holding a NUL with kNulInPath.
std::expected<ByteVec, std::string> read_regular_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes all of `bytes`. With `safe` a link at that name is
// refused rather than followed (kLinkNotFollowed), and a file that could not be written
// completely is removed.
inline constexpr std::string_view kLinkNotFollowed =
    "the name is a symbolic link, which is not written through";
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const uint8_t> bytes, bool safe);

// Renames `from` onto `to`, replacing a file that is already there.
std::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

}  // namespace bw
