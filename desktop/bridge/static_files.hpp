#pragma once

// The interface's files from the web folder, with the platform script put into index.html.

#include <httplib.h>

#include <filesystem>
#include <string_view>

namespace bw::bridge {

// Answers a GET of `rest` (the path after the token, still percent-encoded): only plain names
// below `web`, "" meaning index.html; anything else is 404.
void serve_static(const std::filesystem::path& web, std::string_view rest, httplib::Response& res);

}  // namespace bw::bridge
