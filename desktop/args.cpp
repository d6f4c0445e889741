/*
 * Decodes command arguments from JSON values into typed results, each either the value or an error
 * text in one fixed form such as "invalid type: …, expected …" or "missing field `…`". The struct
 * decoders (steps, rects) accept either a map of named members or an array in member order, and
 * stop at the first error they meet. lookup_arg first finds a key in a call's arguments, and a
 * decoder then reads the value it points at. json_depth_within measures the nesting of raw
 * argument text on its own.
 */
#include "desktop/args.hpp"

#include <limits>

#include "core/strfmt.hpp"

namespace bw {

// Any tier other than Draft is named "fit", and any Which other than Source is named "result".
std::string_view tier_name(Tier t) { return t == Tier::Draft ? "draft" : "fit"; }
std::string_view which_name(Which w) { return w == Which::Source ? "source" : "result"; }

namespace {

// How a JSON value is named in a mismatch description.
std::string unexpected_of(const Json& v) {
  // Floats and strings go through dump, so a string appears quoted and escaped, e.g. string
  // "a\"b".
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return strfmt("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
      return strfmt("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return strfmt("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_float:
      return strfmt("floating point `{}`", v.dump());
    case Json::value_t::string:
      return strfmt("string {}", v.dump());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return strfmt("invalid type: {}, expected {}", unexpected_of(v), expected);
}
std::string invalid_value(const Json& v, std::string_view expected) {
  return strfmt("invalid value: {}, expected {}", unexpected_of(v), expected);
}
std::string invalid_length(size_t n, std::string_view expected) {
  return strfmt("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view field) { return strfmt("missing field `{}`", field); }

// Signed and unsigned JSON integers are both accepted when they fit in U; floats are a type error.
// For u8, 300 gives "invalid value: integer `300`, expected u8" and -1 gives "invalid value:
// integer `-1`, expected u8".
template <typename U>
Decoded<U> decode_unsigned(const Json& v, std::string_view expected) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > std::numeric_limits<U>::max()) return std::unexpected(invalid_value(v, expected));
    return U(n);
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < 0 || uint64_t(n) > std::numeric_limits<U>::max()) {
      return std::unexpected(invalid_value(v, expected));
    }
    return U(n);
  }
  return std::unexpected(invalid_type(v, expected));
}

// A unit-only enumeration with two variants, as a string or a one-member map with null.
template <typename E>
Decoded<E> decode_variant(const Json& v, std::string_view a, E ea, std::string_view b, E eb) {
  const std::string* name = nullptr;
  if (v.is_string()) {
    name = v.get_ptr<const std::string*>();
  } else if (v.is_object()) {
    if (v.size() != 1) {
      return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    name = &v.begin().key();
  } else {
    return std::unexpected(invalid_type(v, "string or map"));
  }
  // The name is checked before the map's value, so {"x": 1} reports the unknown variant and
  // {"fit": 1} reports "invalid type: integer `1`, expected unit variant".
  E out;
  if (*name == a) {
    out = ea;
  } else if (*name == b) {
    out = eb;
  } else {
    return std::unexpected(strfmt("unknown variant `{}`, expected `{}` or `{}`", *name, a, b));
  }
  if (v.is_object() && !v.begin().value().is_null()) {
    return std::unexpected(invalid_type(v.begin().value(), "unit variant"));
  }
  return out;
}

Decoded<ParamMap> decode_params(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  // Only the top level must be a map; its members are handed to ParamMap as they are.
  return ParamMap(v);
}

}  // namespace

Decoded<std::string> decode_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Decoded<bool> decode_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Decoded<uint8_t> decode_u8(const Json& v) { return decode_unsigned<uint8_t>(v, "u8"); }
Decoded<uint32_t> decode_u32(const Json& v) { return decode_unsigned<uint32_t>(v, "u32"); }

Decoded<float> decode_f32(const Json& v) {
  // Integers are converted to float, so values beyond 2^24 may lose precision; booleans and
  // strings are type errors.
  if (v.is_number_float()) return float(v.get<double>());
  if (v.is_number_unsigned()) return float(v.get<uint64_t>());
  if (v.is_number_integer()) return float(v.get<int64_t>());
  return std::unexpected(invalid_type(v, "f32"));
}

Decoded<Tier> decode_tier(const Json& v) {
  return decode_variant(v, "draft", Tier::Draft, "fit", Tier::Fit);
}

Decoded<Which> decode_which(const Json& v) {
  return decode_variant(v, "source", Which::Source, "result", Which::Result);
}

Decoded<StepIn> decode_step(const Json& v) {
  StepIn out;
  if (v.is_object()) {
    // Members in ascending byte order of their names (nlohmann keeps objects sorted).
    bool has_filter = false, has_params = false;
    // Members other than "filter" and "params" are ignored; a bad "filter" is reported before a
    // bad "params", and a missing "filter" before a missing "params".
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "filter") {
        auto f = decode_string(it.value());
        if (!f) return std::unexpected(f.error());
        out.filter = std::move(*f);
        has_filter = true;
      } else if (it.key() == "params") {
        auto p = decode_params(it.value());
        if (!p) return std::unexpected(p.error());
        out.params = std::move(*p);
        has_params = true;
      }
    }
    if (!has_filter) return std::unexpected(missing_field("filter"));
    if (!has_params) return std::unexpected(missing_field("params"));
    return out;
  }
  if (v.is_array()) {
    if (v.size() < 2)
      return std::unexpected(invalid_length(v.size(), "struct StepIn with 2 elements"));
    // Both elements are decoded before the excess length is checked, so ["a", 5, 1] reports the
    // params type error rather than the length.
    auto f = decode_string(v[0]);
    if (!f) return std::unexpected(f.error());
    auto p = decode_params(v[1]);
    if (!p) return std::unexpected(p.error());
    if (v.size() > 2) return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
    out.filter = std::move(*f);
    out.params = std::move(*p);
    return out;
  }
  return std::unexpected(invalid_type(v, "struct StepIn"));
}

Decoded<std::vector<StepIn>> decode_steps(const Json& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<StepIn> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = decode_step(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

Decoded<Rect> decode_rect(const Json& v) {
  Rect out;
  if (v.is_object()) {
    bool seen[4] = {false, false, false, false};  // x, y, w, h
    // Unknown keys are skipped; a bad value is reported for the first bad key in sorted order, and
    // missing fields in the order x, y, w, h.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& k = it.key();
      uint32_t* field = nullptr;
      int idx = -1;
      if (k == "x") field = &out.x, idx = 0;
      if (k == "y") field = &out.y, idx = 1;
      if (k == "w") field = &out.w, idx = 2;
      if (k == "h") field = &out.h, idx = 3;
      if (field == nullptr) continue;
      auto n = decode_u32(it.value());
      if (!n) return std::unexpected(n.error());
      *field = *n;
      seen[idx] = true;
    }
    static constexpr const char* names[4] = {"x", "y", "w", "h"};
    for (int i = 0; i < 4; ++i) {
      if (!seen[i]) return std::unexpected(missing_field(names[i]));
    }
    return out;
  }
  if (v.is_array()) {
    uint32_t* fields[4] = {&out.x, &out.y, &out.w, &out.h};
    for (size_t i = 0; i < 4; ++i) {
      // The length is checked at the first absent index, after the earlier elements are decoded,
      // so [1, "a"] reports the type error at index 1.
      if (i >= v.size())
        return std::unexpected(invalid_length(v.size(), "struct Rect with 4 elements"));
      auto n = decode_u32(v[i]);
      if (!n) return std::unexpected(n.error());
      *fields[i] = *n;
    }
    // The excess length is reported only when all four elements decoded, so [1, 2, 3, "a", 5]
    // reports the type error at index 3.
    if (v.size() > 4) return std::unexpected(invalid_length(v.size(), "fewer elements in array"));
    return out;
  }
  return std::unexpected(invalid_type(v, "struct Rect"));
}

Decoded<ClipMarks> decode_clip_marks(const Json& v) {
  auto byte = decode_u8(v);
  if (!byte) return std::unexpected(std::move(byte.error()));
  // Bit 0 sets highlights and bit 1 sets shadows; higher bits are ignored, so 3 sets both and 4
  // sets neither, while values above 255 are refused by decode_u8.
  return ClipMarks{.highlights = (*byte & 1) != 0, .shadows = (*byte & 2) != 0};
}

// Counts only brackets outside strings and does not check that the text is valid JSON; closers at
// depth 0 are ignored. With max_depth 2, "[[[]]]" fails at the third "[" while "[\"[[[\"]" passes.
bool json_depth_within(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

std::string json_too_deep_error() {
  return strfmt("the arguments nest deeper than {} levels", kMaxJsonDepth);
}

std::string invalid_args(std::string_view key, std::string_view command,
                         std::string_view description) {
  return strfmt("invalid args `{}` for command `{}`: {}", key, command, description);
}

Decoded<const Json*> lookup_arg(const CallArgs& args, std::string_view command,
                                std::string_view key, bool optional) {
  // A bytes payload carries no keys, so even an optional key is an error here.
  if (std::holds_alternative<RawBytes>(args)) {
    return std::unexpected(
        strfmt("command {} expected a value for key {} but the IPC call used a bytes payload",
               command, key));
  }
  const Json& obj = std::get<Json>(args);
  // Arguments that are JSON but not a map are treated as having no keys: an optional key gives a
  // null pointer, and a required one gives the missing-key error.
  if (obj.is_object()) {
    auto it = obj.find(key);
    // The pointer refers into args and stays valid only while args does.
    if (it != obj.end()) return &*it;
  }
  if (optional) return static_cast<const Json*>(nullptr);
  return std::unexpected(strfmt("command {} missing required key {}", command, key));
}

}  // namespace bw
