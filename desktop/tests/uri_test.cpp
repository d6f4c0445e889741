// Percent-decoding of the addresses the shell reads.

#include "desktop/uri.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace bw {
namespace {

// Both settings of plus_is_space run on "a+b%20c", and only true turns "+" into a space; "%00" and
// "%FF" show that a NUL and a non-UTF-8 byte pass through unchecked.
TEST(PercentDecode, OneRuleForQueriesAndPaths) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::optional<std::string> want;
  };
  // The last four cases want none: a lone "%", one digit at the end, and a non-hex digit in either
  // place.
  const Case cases[] = {
      {"a+b%20c", true, "a b c"},  {"a+b%20c", false, "a+b c"},
      {"%2f%2F%41", false, "//A"}, {"%00", false, std::string("\0", 1)},
      {"%FF", true, "\xFF"},       {"", true, ""},
      {"%", false, std::nullopt},  {"abc%4", true, std::nullopt},
      {"%zz", true, std::nullopt}, {"%4g", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.want) << c.in << " " << c.plus_is_space;
  }
}

}  // namespace
}  // namespace bw
