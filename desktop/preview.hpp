#pragma once

// The `preview` scheme: the pictures of the latest renders by slot name, and thumbnails.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "formats/metadata.hpp"

namespace bw {

struct SlotEntry {
  uint64_t version = 0;  // kept for diagnosis; the handler never reads it
  std::shared_ptr<const ByteVec> bytes;
};

// Slot name (fit_result, region_source, ...) to the JPEG of its latest render.
using PreviewSlots = std::unordered_map<std::string, SlotEntry>;

// PreviewSlots behind its read-write lock.
struct PreviewStore {
  mutable std::shared_mutex lock;
  PreviewSlots slots;

  void put(std::string name, SlotEntry entry);
  void clear();
};

struct PreviewResponse {
  int status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  ByteVec body;
};

// Answers one request: `path` is the URI's path ("" counts as "/"), `query` the text after "?"
// (none when the URI has no "?"). Thumbnails come from `thumbs` when it is known.
PreviewResponse handle_preview(const PreviewStore& store,
                               const std::optional<std::filesystem::path>& thumbs,
                               std::string_view path, std::optional<std::string_view> query);

// The first value of `key` in a query, "+" and "%XX" decoded; none when absent, malformed or
// not UTF-8.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

bool valid_utf8(std::string_view s);

}  // namespace bw
