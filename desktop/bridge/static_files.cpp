/*
 * Answers GETs for the interface's files: the decoded path is rebuilt from plain names, resolved
 * with links followed, and served only when it lies inside the resolved web folder and is a
 * regular file. The file is read whole and sent with a type chosen by its extension, the top-level
 * index.html first getting the platform script tag; each refusal is a bare 404.
 */
#include "desktop/bridge/static_files.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

#include "desktop/bridge/http.hpp"

namespace bw::bridge {

namespace {

// Extensions match exactly and case-sensitively, so "app.JS" goes out as application/octet-stream.
std::string content_type_of(const std::filesystem::path& p) {
  const std::string ext = p.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".ico") return "image/x-icon";
  if (ext == ".woff2") return "font/woff2";
  if (ext == ".woff") return "font/woff";
  if (ext == ".wasm") return "application/wasm";
  return "application/octet-stream";
}

// Puts the platform script before the page's first script (or at the end of <head>).
std::string inject_platform_script(std::string html) {
  static constexpr std::string_view tag = "<script src=\"platform.js\"></script>";
  // First "<script", else "</head>", else the very start: "<head></head><body>" gets the tag just
  // before "</head>".
  size_t at = html.find("<script");
  if (at == std::string::npos) at = html.find("</head>");
  if (at == std::string::npos) at = 0;
  html.insert(at, tag);
  return html;
}

}  // namespace

void serve_static(const std::filesystem::path& web, std::string_view rest, httplib::Response& res) {
  auto rel = decode_segment(rest);
  if (!rel) {
    res.status = 404;
    return;
  }
  if (rel->empty()) *rel = "index.html";
  // Only plain names below the web folder: no "..", no absolute parts.
  std::filesystem::path p;
  // An absolute name's root part "/" is skipped, so "/etc/x" is looked up as web/etc/x; empty
  // parts from doubled or trailing slashes drop out.
  for (const auto& part : std::filesystem::path(*rel)) {
    const std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    if (s == ".." || s.find('\0') != std::string::npos) {
      res.status = 404;
      return;
    }
    p /= part;
  }
  const auto full = web / p;
  std::error_code ec;
  const auto canon = std::filesystem::weakly_canonical(full, ec);
  const auto root = std::filesystem::weakly_canonical(web, ec);
  // A component-wise prefix test: with root /w/web, /w/webx/a differs at "webx" and is refused, as
  // is a link under web whose target resolves outside it.
  auto [r_end, c_it] = std::mismatch(root.begin(), root.end(), canon.begin(), canon.end());
  if (ec || r_end != root.end() || !std::filesystem::is_regular_file(canon, ec)) {
    res.status = 404;
    return;
  }
  std::ifstream in(canon, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compared with the rebuilt relative path, so only the top-level page (or an empty request) gets
  // the script, never sub/index.html.
  if (p == "index.html") data = inject_platform_script(std::move(data));
  res.set_content(data, content_type_of(canon));
}

}  // namespace bw::bridge
