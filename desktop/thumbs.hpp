#pragma once

// The thumbnail cache: at most 16 small JPEGs of recently opened photos, one per photo path.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "formats/metadata.hpp"

namespace bw {

inline constexpr size_t kMaxThumbs = 16;
// A thumbnail is a few KB; its ICC profile can bring it to 16 MB at most.
inline constexpr uint64_t kMaxThumbBytes = uint64_t(20) << 20;

// 16 hex digits of the 64-bit FNV-1a hash of the path ("/" made "\" and lower-cased) + ".jpg".
std::string thumb_file_name(std::string_view path);

// The `thumbs` folder under the local data folder.
std::filesystem::path thumbs_folder(const std::filesystem::path& local_data);

// Writes the thumbnail through a temporary file, then keeps only the newest 16 thumbnails: regular
// files named as thumb_file_name names them.
std::expected<void, std::string> store_thumb(const std::filesystem::path& folder,
                                             std::string_view path, std::span<const uint8_t> jpeg);

// The stored thumbnail of a photo path, or none. A link or a file over kMaxThumbBytes gives none.
std::optional<ByteVec> read_thumb(const std::filesystem::path& folder, std::string_view path);

}  // namespace bw
