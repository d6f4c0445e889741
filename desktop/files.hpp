#pragma once

// Whole-file reading and writing with the system's error texts.

#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "formats/metadata.hpp"

namespace bw {

// Reads a whole regular file. Anything else (a folder, a FIFO, a device) is refused without
// blocking. The error is the system's text, "{} (os error {})".
std::expected<ByteVec, std::string> read_regular_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes all of `bytes`. With `safe` a link at that name is
// refused rather than followed, and a file that could not be written completely is removed.
std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::span<const uint8_t> bytes, bool safe);

// Renames `from` onto `to`, replacing a file that is already there.
std::expected<void, std::string> rename_file(const std::filesystem::path& from,
                                             const std::filesystem::path& to);

}  // namespace bw
