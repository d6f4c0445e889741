// Argument decoding: scalars, variants, steps and rectangles, the rejection texts, nesting.

#include "desktop/args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace bw {
namespace {

// 4294967295 is the largest u32 and one more is refused by value; a string, null or any number
// written with a fraction or exponent is refused by type.
TEST(Args, Scalars) {
  using J = Json;
  EXPECT_EQ(decode_u32(J::parse("1600")), 1600u);
  EXPECT_EQ(decode_u32(J::parse("4294967295")), 4294967295u);
  EXPECT_EQ(decode_u8(J::parse("0")), 0);
  EXPECT_EQ(decode_f32(J::parse("1")), 1.0f);
  EXPECT_EQ(decode_f32(J::parse("0.5")), 0.5f);

  struct Case {
    std::string json;
    Decoded<uint32_t> (*fn)(const Json&);
    std::string error;
  };
  // 9.2e1 parses as a floating-point number, so it is refused as a float and shown as `92.0`,
  // never taken as the whole number 92.
  const Case cases[] = {
      {"1600.5", decode_u32, "invalid type: floating point `1600.5`, expected u32"},
      {"-1", decode_u32, "invalid value: integer `-1`, expected u32"},
      {"4294967296", decode_u32, "invalid value: integer `4294967296`, expected u32"},
      {"\"1600\"", decode_u32, "invalid type: string \"1600\", expected u32"},
      {"null", decode_u32, "invalid type: null, expected u32"},
      {"9.2e1", decode_u32, "invalid type: floating point `92.0`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = c.fn(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
  // 256 is one past the u8 range; 92.0 is whole but still a float, so it is refused by type.
  EXPECT_EQ(decode_u8(J::parse("256")).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(decode_u8(J::parse("92.0")).error(),
            "invalid type: floating point `92.0`, expected u8");
  EXPECT_EQ(decode_f32(J::parse("\"0.5\"")).error(), "invalid type: string \"0.5\", expected f32");
  EXPECT_EQ(decode_bool(J::parse("1")).error(), "invalid type: integer `1`, expected a boolean");
}

// The marks byte: the two low bits, each on its own; the other bits ignored; the u8's refusals.
TEST(Args, ClipMarksFromTheMarksByte) {
  // 254 is 11111110 in binary, so only the second bit, shadows, is set; 4 sets only the third bit
  // and so counts as neither.
  const std::pair<const char*, ClipMarks> accepted[] = {
      {"0", {false, false}}, {"1", {true, false}}, {"2", {false, true}},   {"3", {true, true}},
      {"4", {false, false}}, {"7", {true, true}},  {"254", {false, true}}, {"255", {true, true}},
  };
  for (const auto& [text, want] : accepted) {
    auto got = decode_clip_marks(Json::parse(text));
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->highlights, want.highlights) << text;
    EXPECT_EQ(got->shadows, want.shadows) << text;
  }
  // Each refusal has exactly decode_u8's text, so the marks byte is refused on the same terms as
  // any u8.
  for (const char* refused : {"256", "-1", "1.0", "\"3\"", "true", "null", "[1]"}) {
    EXPECT_EQ(decode_clip_marks(Json::parse(refused)).error(),
              decode_u8(Json::parse(refused)).error())
        << refused;
  }
  EXPECT_EQ(decode_clip_marks(Json::parse("256")).error(),
            "invalid value: integer `256`, expected u8");
}

TEST(Args, Variants) {
  // A unit variant comes as a bare string or as a one-key map whose value is null, and both give
  // the same variant.
  EXPECT_EQ(decode_tier(Json::parse("\"fit\"")), Tier::Fit);
  EXPECT_EQ(decode_tier(Json::parse("{\"fit\":null}")), Tier::Fit);
  EXPECT_EQ(decode_which(Json::parse("\"source\"")), Which::Source);
  EXPECT_EQ(decode_tier(Json::parse("\"FIT\"")).error(),
            "unknown variant `FIT`, expected `draft` or `fit`");
  EXPECT_EQ(decode_tier(Json::parse("\" fit\"")).error(),
            "unknown variant ` fit`, expected `draft` or `fit`");
  EXPECT_EQ(decode_which(Json::parse("\"Result\"")).error(),
            "unknown variant `Result`, expected `source` or `result`");
  // A map is refused when its value is not null or when it has no key; any JSON kind but string or
  // map is refused by type.
  EXPECT_EQ(decode_tier(Json::parse("{\"fit\":1}")).error(),
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(decode_tier(Json::parse("{}")).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(decode_tier(Json::parse("3")).error(),
            "invalid type: integer `3`, expected string or map");
}

TEST(Args, StepsAndRects) {
  // The object form ignores extra keys such as x and takes its keys in any order; the array form
  // is [filter, params]. Params compare equal whatever their own key order.
  auto obj = decode_step(Json::parse(R"({"params":{"b":1,"a":true},"filter":"basic","x":[1]})"));
  auto arr = decode_step(Json::parse(R"(["basic",{"a":true,"b":1}])"));
  ASSERT_TRUE(obj && arr);
  EXPECT_EQ(obj->filter, "basic");
  EXPECT_EQ(obj->params, arr->params);
  EXPECT_EQ(decode_steps(Json::parse("[]"))->size(), 0u);

  struct Case {
    std::string json, error;
  };
  // An array step needs exactly two elements: three is refused as too long and one as too short,
  // each in its own wording. A bare string is not a step, and the list itself must be a sequence.
  const Case steps[] = {
      {R"([{"filter":"basic"}])", "missing field `params`"},
      {R"([{}])", "missing field `filter`"},
      {R"([{"filter":3}])", "invalid type: integer `3`, expected a string"},
      {R"([{"filter":"a","params":[]}])", "invalid type: sequence, expected a map"},
      {R"([["a",{},1]])", "invalid length 3, expected fewer elements in array"},
      {R"([["a"]])", "invalid length 1, expected struct StepIn with 2 elements"},
      {R"(["a"])", "invalid type: string \"a\", expected struct StepIn"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : steps) EXPECT_EQ(decode_steps(Json::parse(c.json)).error(), c.error);

  // Unknown keys are ignored, even z with a negative value; the array form is [x, y, w, h].
  EXPECT_EQ(decode_rect(Json::parse(R"({"x":0,"y":0,"w":10,"h":10,"z":-5})")),
            (Rect{0, 0, 10, 10}));
  EXPECT_EQ(decode_rect(Json::parse("[1,2,3,4]")), (Rect{1, 2, 3, 4}));
  // Only one error is given: with x and h both -1, the text names a single `-1`.
  const Case rects[] = {
      {R"({"x":0,"w":10,"h":10})", "missing field `y`"},
      {R"({"x":-1,"y":0,"w":10,"h":-1})", "invalid value: integer `-1`, expected u32"},
      {"[1,2,3]", "invalid length 3, expected struct Rect with 4 elements"},
      {"[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {"\"r\"", "invalid type: string \"r\", expected struct Rect"},
  };
  for (const auto& c : rects) EXPECT_EQ(decode_rect(Json::parse(c.json)).error(), c.error);
}

TEST(Args, CommandArgumentTexts) {
  const CallArgs empty = Json::object();
  EXPECT_EQ(arg(empty, "open_image", "path", decode_string).error(),
            "invalid args `path` for command `open_image`: command open_image missing required "
            "key path");
  const CallArgs bytes = RawBytes{{1, 2}};
  EXPECT_EQ(arg(bytes, "open_image", "path", decode_string).error(),
            "invalid args `path` for command `open_image`: command open_image expected a value "
            "for key path but the IPC call used a bytes payload");
  // optional_arg treats null like an absent key and gives nullopt; arg hands the null to the
  // decoder, which refuses it.
  const CallArgs nulls = Json::parse(R"({"maxEdge":null,"edge":null})");
  EXPECT_EQ(optional_arg(nulls, "export_jpeg", "maxEdge", decode_u32).value(), std::nullopt);
  EXPECT_EQ(optional_arg(empty, "export_jpeg", "maxEdge", decode_u32).value(), std::nullopt);
  EXPECT_EQ(arg(nulls, "set_preview_size", "edge", decode_u32).error(),
            "invalid args `edge` for command `set_preview_size`: invalid type: null, expected u32");
}

// Each [ or { adds a level and each ] or } removes one, and the text is within when its deepest
// level is at most max; {"a":[{"b":[]}]} reaches 4.
TEST(Args, NestingIsCountedOnTheText) {
  struct Case {
    std::string text;
    size_t max;
    bool within;
  };
  // In ["\\"[[]] the string holds only an escaped backslash, so the brackets after it are real and
  // reach depth 3; an unclosed [[[ still counts its 3 levels.
  const Case cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {"[[],[],[[]]]", 3, true},
      {"[[],[],[[]]]", 2, false},
      // Brackets inside strings, also after escaped quotes and backslashes, are text.
      {R"(["[[[{{{"])", 1, true},
      {R"(["\"[[[", "\\", "[["])", 1, true},
      {R"(["\\"[[]])", 1, false},
      // Malformed texts: closers without openers do not lower the count below zero.
      {"]]]][[", 1, false},
      {"[[[", 2, false},
      {std::string(64, '[') + std::string(64, ']'), kMaxJsonDepth, true},
      {std::string(65, '['), kMaxJsonDepth, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_depth_within(c.text, c.max), c.within) << c.text << " " << c.max;
  }
  // 64 openers pass and 65 fail, so kMaxJsonDepth is 64, the number in this text.
  EXPECT_EQ(json_too_deep_error(), "the arguments nest deeper than 64 levels");
}

}  // namespace
}  // namespace bw
