#pragma once

// Writing command replies as compact JSON text, straight from the records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/session.hpp"

namespace bw {

struct RenderReply {
  std::string slot;
  uint64_t version = 0;
  uint32_t width = 0, height = 0;
  std::optional<Histogram> hist;
};

struct ExportReply {
  uint64_t bytes = 0;
  uint64_t ms = 0;
};

// How a text is quoted: both escape the quote, the backslash, \t, \n and \r. A JSON string
// writes \b and \f and the other control characters as \u00xx; a message (a panic's text in a
// task's failure) writes \0, and the other control characters and DEL as \u{x}, in hexadecimal.
enum class Quoting { Json, Message };

// Appends `s` in double quotes, escaped as `quoting` says; everything else as it is.
void append_quoted(std::string& out, std::string_view s, Quoting quoting);

// Appends `s` as a JSON string.
void append_json_string(std::string& out, std::string_view s);
std::string json_string(std::string_view s);

std::string write_image_info(const ImageInfo& info);
std::string write_render_reply(const RenderReply& reply);
std::string write_export_reply(const ExportReply& reply);

}  // namespace bw
