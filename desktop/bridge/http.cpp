/*
 * Helpers for the bridge's HTTP handlers: JSON replies, bodies checked for nesting on the raw text
 * before parsing, a token from the kernel's random source, and path segments that must decode to
 * valid UTF-8.
 */
#include "desktop/bridge/http.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "desktop/args.hpp"
#include "desktop/preview.hpp"
#include "desktop/uri.hpp"

namespace bw::bridge {

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::expected<Json, std::string> parse_body(std::string_view body) {
  if (!json_depth_within(body)) return std::unexpected(json_too_deep_error());
  // With no callback and exceptions off, malformed text gives a discarded value instead of
  // throwing.
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return std::unexpected(std::string("the request body is not JSON"));
  return parsed;
}

std::string random_token() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // Short reads and EINTR are retried until all 16 bytes are in; any other failure ends the
    // process, since no token can be made.
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::exit(1);
    }
    got += size_t(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

std::optional<std::string> decode_segment(std::string_view s) {
  auto out = percent_decode(s, false);
  if (!out || !valid_utf8(*out)) return std::nullopt;
  return out;
}

}  // namespace bw::bridge
