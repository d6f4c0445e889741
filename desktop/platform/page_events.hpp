#pragma once

// Events that the window sends into the page, and the file paths of a drop.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bw::gui {

// A dropped file's path, or none where it is not valid UTF-8: the page is told that such a name
// is refused, never given another name for it.
using DroppedPath = std::optional<std::string>;

// The local file paths of a "text/uri-list" (RFC 2483): "file:" URIs with an empty or
// "localhost" host, percent-decoded; comments, other schemes and malformed lines are skipped.
std::vector<DroppedPath> paths_from_uri_list(std::string_view list);

// The script that hands one event to the page's listeners.
std::string emit_script(std::string_view event, const nlohmann::json& payload);

// The payloads of the drag events; a path that is not text is null in `paths`.
nlohmann::json drag_payload(const std::vector<DroppedPath>* paths, double x, double y);

// The page script: defines window.__brindlewick before any page script runs.
std::string page_script();

}  // namespace bw::gui
