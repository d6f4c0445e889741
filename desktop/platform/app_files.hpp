#pragma once

// Serving the embedded interface on the app scheme.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/platform/embedded.hpp"

namespace bw::gui {

struct AppResponse {
  int status = 404;
  std::string content_type;
  std::string_view body;  // points into the embedded table or a static text
};

// Whether an address belongs to the interface's own origin (app://localhost/...).
bool is_app_uri(std::string_view uri);

// The query of an address: the text after "?" up to any "#"; none without "?".
std::optional<std::string> uri_query(std::string_view uri);

// The content type that a file name's extension gives.
std::string content_type_for(std::string_view path);

// Answers the path of an app-scheme request ("" and "/" are the interface document). Without
// any embedded interface the document is a short page saying so.
AppResponse serve_app_file(std::span<const EmbeddedFile> table, std::string_view path);

}  // namespace bw::gui
