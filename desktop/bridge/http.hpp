#pragma once

// Small HTTP helpers of the bridge: JSON replies and bodies, the token, path segments.

#include <httplib.h>

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bw::bridge {

using Json = nlohmann::json;

// No real call comes near this: the largest are a render's chain of eight steps.
inline constexpr size_t kMaxBody = size_t(1) << 20;

void send_json(httplib::Response& res, int status, const Json& body);

// A request body from the page. Too deep a nesting is refused on the text, before any tree that
// would be copied or printed recursively exists.
std::expected<Json, std::string> parse_body(std::string_view body);

// 32 random hexadecimal digits.
std::string random_token();

// Percent-decodes a path segment ("+" stays as it is); none when malformed or not UTF-8.
std::optional<std::string> decode_segment(std::string_view s);

}  // namespace bw::bridge
