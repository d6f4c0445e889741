/*
 * Builds compact JSON replies by appending to strings. append_quoted is the one escaper, with two
 * modes. append_json_string and json_string wrap its Json mode. The writers emit their fields in a
 * fixed order; absent optionals become null through append_opt, and histogram channels become
 * number arrays through append_counts. Bytes of 0x80 and above are copied through unchanged, so
 * the output is exactly as valid UTF-8 as its input.
 */
#include "desktop/replies.hpp"

#include <span>

namespace bw {

void append_quoted(std::string& out, std::string_view s, Quoting quoting) {
  static constexpr char hex[] = "0123456789abcdef";
  const bool json = quoting == Quoting::Json;
  out.push_back('"');
  for (char ch : s) {
    const auto c = uint8_t(ch);
    std::string_view escape;
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\b':
        if (json) escape = "\\b";
        break;
      case '\f':
        if (json) escape = "\\f";
        break;
      case '\0':
        if (!json) escape = "\\0";
        break;
      default:
        break;
    }
    if (!escape.empty()) {
      out += escape;
    } else if (json && c < 0x20) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else if (!json && (c < 0x20 || c == 0x7f)) {
      out += "\\u{";
      if (c >= 16) out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
      out.push_back('}');
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

void append_json_string(std::string& out, std::string_view s) {
  append_quoted(out, s, Quoting::Json);
}

std::string json_string(std::string_view s) {
  std::string out;
  // Only room for the two quotes is reserved; escapes grow the string further.
  out.reserve(s.size() + 2);
  append_json_string(out, s);
  return out;
}

namespace {

// An absent value is written as the JSON literal null rather than left out, so each key is always
// present.
void append_opt(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_json_string(out, *s);
  } else {
    out += "null";
  }
}

void append_counts(std::string& out, std::span<const uint32_t> counts) {
  out.push_back('[');
  for (size_t i = 0; i < counts.size(); ++i) {
    if (i) out.push_back(',');
    out += std::to_string(counts[i]);
  }
  out.push_back(']');
}

}  // namespace

// The reply keys are camelCase (takenAt, hasExif, hasIcc), and the booleans are written as literal
// true and false.
std::string write_image_info(const ImageInfo& info) {
  std::string out = "{\"name\":";
  append_json_string(out, info.name);
  out += ",\"width\":" + std::to_string(info.width);
  out += ",\"height\":" + std::to_string(info.height);
  out += ",\"bytes\":" + std::to_string(info.bytes);
  out += ",\"make\":";
  append_opt(out, info.make);
  out += ",\"model\":";
  append_opt(out, info.model);
  out += ",\"takenAt\":";
  append_opt(out, info.taken_at);
  out += info.has_exif ? ",\"hasExif\":true" : ",\"hasExif\":false";
  out += info.has_icc ? ",\"hasIcc\":true" : ",\"hasIcc\":false";
  out += ",\"orientation\":" + std::to_string(unsigned(info.orientation));
  out.push_back('}');
  return out;
}

std::string write_render_reply(const RenderReply& reply) {
  std::string out;
  out.reserve(reply.hist ? 8192 : 128);
  out += "{\"slot\":";
  append_json_string(out, reply.slot);
  out += ",\"version\":" + std::to_string(reply.version);
  out += ",\"width\":" + std::to_string(reply.width);
  out += ",\"height\":" + std::to_string(reply.height);
  // With no histogram the reply holds "hist":null; otherwise it is an object of four arrays and
  // three counts.
  out += ",\"hist\":";
  if (reply.hist) {
    const Histogram& h = *reply.hist;
    out += "{\"r\":";
    append_counts(out, h.r);
    out += ",\"g\":";
    append_counts(out, h.g);
    out += ",\"b\":";
    append_counts(out, h.b);
    out += ",\"luma\":";
    append_counts(out, h.luma);
    out += ",\"over\":" + std::to_string(h.over);
    out += ",\"under\":" + std::to_string(h.under);
    out += ",\"total\":" + std::to_string(h.total);
    out.push_back('}');
  } else {
    out += "null";
  }
  out.push_back('}');
  return out;
}

std::string write_export_reply(const ExportReply& reply) {
  // For example, bytes 1024 and ms 35 give {"bytes":1024,"ms":35}.
  return "{\"bytes\":" + std::to_string(reply.bytes) + ",\"ms\":" + std::to_string(reply.ms) + "}";
}

}  // namespace bw
