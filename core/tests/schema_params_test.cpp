/*
 * Pins the JSON form of filter schemas and the rules for reading parameter values. schema_to_json
 * output is compared byte for byte: member order, optional members left out when unset, and
 * numbers written as doubles. nlohmann's string escaping is checked as well. The getters
 * param_number, param_bool and param_choice are driven against one schema to show clamping,
 * wrapping, fallback to defaults and refusal of mismatched kinds. ParamReader must answer exactly
 * as those getters do while recording the ids read and the first undeclared or wrongly-kinded
 * read. params_equal is checked to tell 1 from 1.0.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/params.hpp"
#include "core/schema.hpp"

namespace bw {
namespace {

using json = nlohmann::json;

FilterSchema dehancer_like() {
  return FilterSchema{
      .id = "jpeg_dehancer",
      .version = 1,
      .name = "jpgName",
      .hint = "jpgHint",
      .groups = {{"jpeg",
                  "jpgGroup",
                  {slider("quality", "jpgQuality", 1, 100, 1, 10).with_hint("jpgQualityHint"),
                   slider("generations", "jpgGens", 1, 1000, 1, 1).with_hint("jpgGensHint"),
                   checkbox("shift", "jpgShift", false).with_hint("jpgShiftHint")}}},
  };
}

// ordered_json keeps insertion order, so this text fixes the order in which schema_to_json emits
// members. Integer slider bounds come out as 1.0, 100.0 and so on. presets is written even when
// empty, while no dice member appears when there are none.
TEST(Schema, JsonTextIsByteExact) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  arr.push_back(schema_to_json(dehancer_like()));
  const std::string text = arr.dump(2);
  const std::string want = R"([
  {
    "id": "jpeg_dehancer",
    "version": 1,
    "name": "jpgName",
    "hint": "jpgHint",
    "groups": [
      {
        "id": "jpeg",
        "label": "jpgGroup",
        "params": [
          {
            "id": "quality",
            "label": "jpgQuality",
            "hint": "jpgQualityHint",
            "kind": "slider",
            "min": 1.0,
            "max": 100.0,
            "step": 1.0,
            "default": 10.0,
            "unit": "none",
            "signed": false,
            "wrap": false
          },
          {
            "id": "generations",
            "label": "jpgGens",
            "hint": "jpgGensHint",
            "kind": "slider",
            "min": 1.0,
            "max": 1000.0,
            "step": 1.0,
            "default": 1.0,
            "unit": "none",
            "signed": false,
            "wrap": false
          },
          {
            "id": "shift",
            "label": "jpgShift",
            "hint": "jpgShiftHint",
            "kind": "checkbox",
            "default": false
          }
        ]
      }
    ],
    "presets": []
  }
])";
  EXPECT_EQ(text, want);
  EXPECT_EQ(arr.dump(2), text);  // writing twice gives the same text
}

TEST(Schema, OptionalMembersPresetsDiceAndKinds) {
  FilterSchema s{
      .id = "x",
      .name = "n",
      .hint = "h",
      .groups =
          {{"g",
            "gl",
            {select("mode", "ml", {{"a", "la"}, {"b", "lb"}}, "a"),
             hue("tint", "tl", 20, {{"chipRed", 0}, {"chipTeal", 180.5}}).visible_when("mode", "b"),
             slider("amt", "al", -3, 3, 0.05, 0, {ParamUnit::Stops, true, false})}}},
      .presets = {{"p1", "pl", json{{"ink_depth", 22}, {"amt", 0.5}, {"flag", true}}}},
      .dice = {dice_param("mode"), dice_range("amt", 0, 25), dice_options("mode", {"a", "b"})},
  };
  const auto j = schema_to_json(s);
  const auto& params = j["groups"][0]["params"];
  // A select without a hint or visibility rule omits both members rather than writing empty ones.
  EXPECT_FALSE(params[0].contains("hint"));
  EXPECT_FALSE(params[0].contains("visible_if"));
  EXPECT_EQ(
      params[0].dump(),
      R"({"id":"mode","label":"ml","kind":"select","options":[{"id":"a","label":"la"},{"id":"b","label":"lb"}],"default":"a"})");
  EXPECT_EQ(
      params[1].dump(),
      R"({"id":"tint","label":"tl","kind":"hue","default":20.0,"chips":[{"label":"chipRed","hue":0.0},{"label":"chipTeal","hue":180.5}],"visible_if":{"param":"mode","equals":"b"}})");
  EXPECT_EQ(
      params[2].dump(),
      R"({"id":"amt","label":"al","kind":"slider","min":-3.0,"max":3.0,"step":0.05,"default":0.0,"unit":"stops","signed":true,"wrap":false})");
  // The preset values were given as plain json, which sorts object keys, so they come out as amt,
  // flag, ink_depth. ink_depth is not a parameter of this schema but is still written.
  EXPECT_EQ(j["presets"].dump(),
            R"([{"id":"p1","label":"pl","values":{"amt":0.5,"flag":true,"ink_depth":22}}])");
  EXPECT_EQ(
      j["dice"].dump(),
      R"([{"param":"mode"},{"param":"amt","min":0.0,"max":25.0},{"param":"mode","options":["a","b"]}])");
  // Members in catalogue order, dice after presets.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // dice, present only in this schema, follows presets at the end of the object.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "name", "hint", "groups", "presets",
                                            "dice"}));
}

TEST(Schema, StringEscapes) {
  nlohmann::ordered_json s = std::string("a\"b\\c\b\t\n\f\r\x01\x1f \xc3\xa9/");
  EXPECT_EQ(s.dump(), "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f \xc3\xa9/\"");
}

// s is a plain 0..100 slider defaulting to 40. w and w180 wrap over 360 and 180. h is a hue
// defaulting to 30. c and sel exist to be read under the wrong kind.
FilterSchema getter_schema() {
  return FilterSchema{
      .id = "t",
      .groups = {{"g",
                  "g",
                  {slider("s", "s", 0, 100, 1, 40), slider("w", "w", 0, 360, 1, 0, {.wrap = true}),
                   slider("w180", "w", 0, 180, 1, 0, {.wrap = true}), hue("h", "h", 30),
                   checkbox("c", "c", true), select("sel", "sel", {{"a", "a"}, {"b", "b"}}, "a")}}},
  };
}

// Out-of-range numbers clamp: 150 gives 100 and -5 gives 0. Strings, missing values and infinity
// (1e308 * 10 overflows) fall back to the default 40. Wrapping sliders reduce modulo their max:
// 370 gives 10, -30 gives 330, and 190 on w180 gives 10. Hues wrap modulo 360: 400 gives 40 and
// 720 gives 0. A checkbox, a select or an unknown id read as a number gives 0.
TEST(Params, NumberClampsWrapsAndFallsBack) {
  const auto schema = getter_schema();
  struct Case {
    const char* id;
    json value;  // null json means "missing"
    double want;
  } cases[] = {
      {"s", 150, 100.0}, {"s", -5, 0.0},    {"s", "50", 40.0},       {"s", nullptr, 40.0},
      {"s", 50, 50.0},   {"s", 50.0, 50.0}, {"s", 1e308 * 10, 40.0}, {"w", 370, 10.0},
      {"w", 360, 0.0},   {"w", -30, 330.0}, {"w180", 190, 10.0},     {"h", 400, 40.0},
      {"h", -90, 270.0}, {"h", 360, 0.0},   {"h", 720, 0.0},         {"h", nullptr, 30.0},
      {"c", 1, 0.0},     {"sel", 1, 0.0},   {"nope", 5, 0.0},
  };
  for (const auto& c : cases) {
    json map = json::object();
    // A null value leaves the key out entirely, testing the missing case rather than an explicit
    // null.
    if (!c.value.is_null()) map[c.id] = c.value;
    EXPECT_EQ(param_number(schema, map, c.id), c.want) << c.id << " " << c.value.dump();
  }
}

TEST(Params, BoolAndChoice) {
  const auto schema = getter_schema();
  auto m = [](const char* k, json v) { return json{{k, v}}; };
  // Only a JSON boolean counts. The number 0 and the string "false" fall back to the default true,
  // and a slider or unknown id read as a flag gives false.
  EXPECT_FALSE(param_bool(schema, m("c", false), "c"));
  EXPECT_TRUE(param_bool(schema, m("c", 0), "c"));
  EXPECT_TRUE(param_bool(schema, m("c", "false"), "c"));
  EXPECT_TRUE(param_bool(schema, json::object(), "c"));
  EXPECT_FALSE(param_bool(schema, m("s", true), "s"));
  EXPECT_FALSE(param_bool(schema, m("zz", true), "zz"));

  // A choice must match an option id exactly. Case differences and numbers fall back to the
  // default "a", and a non-select or unknown id gives an empty view.
  EXPECT_EQ(param_choice(schema, m("sel", "b"), "sel"), "b");
  EXPECT_EQ(param_choice(schema, m("sel", "B"), "sel"), "a");
  EXPECT_EQ(param_choice(schema, m("sel", 2), "sel"), "a");
  EXPECT_EQ(param_choice(schema, json::object(), "sel"), "a");
  EXPECT_EQ(param_choice(schema, m("s", "b"), "s"), "");
  EXPECT_EQ(param_choice(schema, m("zz", "b"), "zz"), "");
  // The returned view is the schema's own option id.
  const std::string sent = "b";
  // Different data pointers show the view points into the schema, not into the caller's map, so it
  // stays usable after the map is gone while the schema lives.
  EXPECT_NE(param_choice(schema, m("sel", sent), "sel").data(), sent.data());
}

// The reader answers as the getters do, and keeps the first id its schema does not declare, or
// that it declares as another kind, as the build's fault.
TEST(ParamReader, AnswersLikeTheGettersAndKeepsTheFirstSlip) {
  const auto schema = getter_schema();
  const json map = {{"s", 150}, {"h", -90}, {"c", false}, {"sel", "b"}, {"nope", 7}};
  enum Getter { Number, Flag, Choice };
  struct Case {
    Getter getter;
    const char* id;
    json want;          // the getter's answer
    const char* fault;  // the fault's message, or null
  } cases[] = {
      {Number, "s", 100.0, nullptr},
      {Number, "h", 270.0, nullptr},
      {Flag, "c", false, nullptr},
      {Choice, "sel", "b", nullptr},
      {Number, "nope", 0.0, "parameter nope: not declared by the schema of t"},
      {Number, "S", 0.0, "parameter S: not declared by the schema of t"},
      {Flag, "cc", false, "parameter cc: not declared by the schema of t"},
      {Choice, "", "", "parameter : not declared by the schema of t"},
      {Number, "c", 0.0, "parameter c: read as a number, declared as a checkbox"},
      {Number, "sel", 0.0, "parameter sel: read as a number, declared as a select"},
      {Flag, "s", false, "parameter s: read as a flag, declared as a slider"},
      {Choice, "h", "", "parameter h: read as a choice, declared as a hue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh reader per case, so each fault and read list reflects only that one call.
    ParamReader r(schema, map);
    json got = c.getter == Number ? json(r.number(c.id))
               : c.getter == Flag ? json(r.flag(c.id))
                                  : json(std::string(r.choice(c.id)));
    EXPECT_EQ(got, c.want);
    if (c.fault == nullptr) {
      EXPECT_FALSE(r.fault());
      // A clean read lists exactly its own id; a faulty read is not listed at all.
      EXPECT_EQ(r.read(), std::vector<std::string_view>{c.id});
    } else {
      ASSERT_TRUE(r.fault());
      EXPECT_EQ(r.fault()->kind, CoreError::Kind::Param);
      EXPECT_EQ(r.fault()->message(), c.fault);
      EXPECT_TRUE(r.read().empty());
    }
  }

  // Later reads go on; the first slip is the one reported, and reads are listed once each.
  ParamReader r(schema, map);
  EXPECT_EQ(r.number("s"), 100.0);
  EXPECT_EQ(r.number("zz"), 0.0);
  EXPECT_FALSE(r.flag("s"));
  EXPECT_EQ(r.number("s"), 100.0);
  EXPECT_EQ(r.choice("sel"), "b");
  ASSERT_TRUE(r.fault());
  EXPECT_EQ(r.fault()->s1, "zz");
  EXPECT_EQ(r.read(), (std::vector<std::string_view>{"s", "sel"}));
}

TEST(Params, MapEqualityKeepsNumberForms) {
  // Comparison is structural but keeps integer and float forms apart, including negatives. Key
  // order inside objects does not matter, and an extra key makes maps differ.
  EXPECT_FALSE(params_equal(json::parse(R"({"a":1})"), json::parse(R"({"a":1.0})")));
  EXPECT_TRUE(params_equal(json::parse(R"({"a":1,"b":[true,"x"]})"),
                           json::parse(R"({"b":[true,"x"],"a":1})")));
  EXPECT_FALSE(params_equal(json::parse(R"({"a":1})"), json::parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(params_equal(json::parse(R"({"a":-1})"), json::parse(R"({"a":-1.0})")));
  EXPECT_TRUE(params_equal(json::parse(R"({"a":{"x":null}})"), json::parse(R"({"a":{"x":null}})")));
  EXPECT_FALSE(params_equal(json::parse(R"({"a":"x"})"), json::parse(R"({"a":"y"})")));
}

}  // namespace
}  // namespace bw
