#pragma once

// Events that the window sends into the page, and the file paths of a drop.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace bw::gui {

// The local file paths of a "text/uri-list" (RFC 2483): "file:" URIs with an empty or
// "localhost" host, percent-decoded; comments, other schemes and malformed lines are skipped.
// Paths that are not UTF-8 are made readable with U+FFFD.
std::vector<std::string> paths_from_uri_list(std::string_view list);

// The script that hands one event to the page's listeners.
std::string emit_script(std::string_view event, const nlohmann::json& payload);

// The payloads of the drag events.
nlohmann::json drag_payload(const std::vector<std::string>* paths, double x, double y);

// The page script: defines window.__brindlewick before any page script runs.
std::string page_script();

}  // namespace bw::gui
