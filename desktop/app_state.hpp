#pragma once

// The state every command shares.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "desktop/files.hpp"
#include "desktop/preview.hpp"
#include "desktop/save/place.hpp"
#include "engine/session.hpp"

namespace bw {

// The Session behind the session mutex; image commands hold it for their whole engine call.
struct SessionBox {
  std::mutex mutex;
  Session session;
  // The file the open photo was read from, which a save never replaces, and where the path it was
  // opened by led (its own name and the names its links led to), which a save never puts a file
  // at, whatever file stands there by then.
  std::optional<FileId> source_file;
  std::vector<EntryId> source_names;
};

struct AppState {
  std::shared_ptr<SessionBox> session = std::make_shared<SessionBox>();
  std::shared_ptr<PreviewStore> previews = std::make_shared<PreviewStore>();
  // Render versions: each successful render adds 1 and replies with the new value.
  std::shared_ptr<std::atomic<uint64_t>> version = std::make_shared<std::atomic<uint64_t>>(0);
  // The photo named on the command line, handed out once.
  std::mutex launch_mutex;
  std::optional<std::string> launch_file;
};

// The launch file from the arguments after the program path: the first one that does not begin
// with "-" is the only candidate, kept when it names an existing regular file (links followed).
std::optional<std::string> choose_launch_file(std::span<const std::string> args);

// The text form of an argument: invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view s);

}  // namespace bw
