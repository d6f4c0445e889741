#pragma once

// The state every command shares.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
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
  // The path the open photo was opened by, as given: a save names the photo it was asked for.
  std::optional<std::string> source_path;
};

// The photo named on the command line: none, its path, or why it is refused.
using LaunchFile = std::expected<std::optional<std::string>, std::string>;

struct AppState {
  std::shared_ptr<SessionBox> session = std::make_shared<SessionBox>();
  std::shared_ptr<PreviewStore> previews = std::make_shared<PreviewStore>();
  // Render versions: each successful render adds 1 and replies with the new value.
  std::shared_ptr<std::atomic<uint64_t>> version = std::make_shared<std::atomic<uint64_t>>(0);
  // The photo named on the command line, handed out once.
  std::mutex launch_mutex;
  LaunchFile launch_file;
};

// The launch file from the arguments after the program path: the first one that does not begin
// with "-" is the only candidate, kept when it names an existing regular file (links followed),
// and refused when its name is not valid UTF-8.
LaunchFile choose_launch_file(std::span<const std::string> args);

// The refusal of a path that is not valid UTF-8, from the command line, a file dialog or a drop.
// The page holds paths as text, and any text made of such a path names another file.
inline constexpr std::string_view kNameNotText =
    "the name of the file or of its folder is not valid UTF-8 text: rename it to open or save it";

// A path as the page's text: the path itself when it is valid UTF-8, else the refusal.
std::expected<std::string, std::string> path_text(std::string_view path);

}  // namespace bw
