#pragma once

// A small "{}" formatter: GCC 12 ships no <format>, and the error texts only need plain
// placeholders filled left to right.

#include <string>
#include <string_view>
#include <type_traits>

namespace bw {

namespace detail {
inline void append_arg(std::string& out, std::string_view v) { out.append(v); }
inline void append_arg(std::string& out, const std::string& v) { out.append(v); }
inline void append_arg(std::string& out, const char* v) { out.append(v); }
template <typename T>
  requires std::is_integral_v<T>
void append_arg(std::string& out, T v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else {
    out.append(std::to_string(v));
  }
}
}  // namespace detail

// Replaces each "{}" in `fmt` by the next argument; extra placeholders stay as they are.
template <typename... Args>
std::string strfmt(std::string_view fmt, const Args&... args) {
  std::string out;
  out.reserve(fmt.size() + 16 * sizeof...(Args));
  size_t pos = 0;
  auto one = [&](const auto& arg) {
    size_t at = fmt.find("{}", pos);
    if (at == std::string_view::npos) return;
    out.append(fmt.substr(pos, at - pos));
    detail::append_arg(out, arg);
    pos = at + 2;
  };
  (one(args), ...);
  out.append(fmt.substr(pos));
  return out;
}

}  // namespace bw
