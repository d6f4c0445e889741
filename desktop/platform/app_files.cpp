/*
 * Answers app-scheme requests from a table of embedded files. An empty path or "/" maps to the
 * interface document, the path is looked up in the table, which is sorted by path, and the content
 * type comes from the extension. When nothing is embedded, a placeholder page stands in for the
 * document. is_app_uri and uri_query read request addresses.
 */
#include "desktop/platform/app_files.hpp"

#include <algorithm>
#include <cctype>

#include "desktop/platform/window_config.hpp"

namespace bw::gui {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view path) {
  // This is a binary search, so the table must be sorted by path in ascending order, or existing
  // entries can be missed.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != table.end() && it->path == path ? &*it : nullptr;
}

bool is_app_uri(std::string_view uri) {
  // The origin must be followed by '/', so the bare origin, or a longer host that merely starts
  // with it, does not count.
  return uri.starts_with(kAppOrigin) && uri.size() > kAppOrigin.size() &&
         uri[kAppOrigin.size()] == '/';
}

std::optional<std::string> uri_query(std::string_view uri) {
  const size_t hash = uri.find('#');
  // The fragment is cut first, so a '?' inside it is not taken as a query: "a#b?c" has no query,
  // while "a?" gives an empty one.
  if (hash != std::string_view::npos) uri = uri.substr(0, hash);
  const size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return std::string(uri.substr(q + 1));
}

std::string content_type_for(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot before the last '/' belongs to a folder name, so "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot + 1));
  // The extension is lower-cased so that "PNG" matches "png"; a path ending in '.' leaves an empty
  // extension, which matches no entry.
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

AppResponse serve_app_file(std::span<const EmbeddedFile> table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  if (const EmbeddedFile* f = find_embedded(table, path)) {
    return {200, content_type_for(path), f->bytes};
  }
  // The placeholder is served only when the table is empty; with any embedded files, a missing
  // index.html gets a 404.
  if (table.empty() && path == "/index.html") {
    static constexpr std::string_view kNotBuilt =
        "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Brindlewick</title>"
        "<style>body{font:15px sans-serif;background:#121828;color:#e7eaf3;display:grid;"
        "place-items:center;height:100vh;margin:0}</style></head><body><p>The interface was not "
        "built into this program. Run <code>make setup</code> and build again.</p></body></html>";
    return {200, "text/html; charset=utf-8", kNotBuilt};
  }
  return {404, "text/plain; charset=utf-8", {}};
}

}  // namespace bw::gui
