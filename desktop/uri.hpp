#pragma once

// Percent-decoding of the parts of a URI, for every address the shell reads: the `preview`
// scheme's query, the bridge's paths and the file URIs of a drop.

#include <optional>
#include <string>
#include <string_view>

namespace bw {

// "%" and two hexadecimal digits (either case) give the byte they spell; with `plus_is_space`
// (query values) "+" gives a space, elsewhere it stays. A "%" without two digits after it makes
// the whole text none. The bytes are not checked further: callers decide about UTF-8 and NULs.
std::optional<std::string> percent_decode(std::string_view s, bool plus_is_space);

}  // namespace bw
