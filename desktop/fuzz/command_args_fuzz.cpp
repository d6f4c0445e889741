// A call (a name, a line break, the argument text) is matched and decoded by the command table's
// rules into values or the contract's rejection texts, never a crash; a text that passes the
// nesting check never parses to a deeper tree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "desktop/args.hpp"

namespace {

using namespace bw;

// The arguments of each command in decoding order, as the dispatcher reads them.
enum class Kind { String, Bool, U8, U32, F32, Tier, Which, Steps, Rect };
struct Key {
  std::string_view name;
  Kind kind;
  bool optional = false;
};
struct Command {
  std::string_view name;
  std::vector<Key> keys;
};
const Command kTable[] = {
    {"open_image", {{"path", Kind::String}}},
    {"set_preview_size", {{"edge", Kind::U32}}},
    {"render_base",
     {{"steps", Kind::Steps}, {"which", Kind::Which}, {"tier", Kind::Tier}, {"marks", Kind::U8}}},
    {"render_region",
     {{"rect", Kind::Rect},
      {"outW", Kind::U32},
      {"outH", Kind::U32},
      {"which", Kind::Which},
      {"marks", Kind::U8}}},
    {"export_jpeg", {{"path", Kind::String}, {"quality", Kind::U8}, {"maxEdge", Kind::U32, true}}},
    {"export_compare_jpeg",
     {{"path", Kind::String},
      {"quality", Kind::U8},
      {"at", Kind::F32},
      {"maxEdge", Kind::U32, true}}},
    {"dir_exists", {{"path", Kind::String}}},
    {"open_external", {{"url", Kind::String}}},
    {"set_doc_title", {{"name", Kind::String, true}, {"dirty", Kind::Bool}}},
};

template <typename T>
bool decode_one(const CallArgs& args, std::string_view command, const Key& key,
                Decoded<T> (*decode)(const Json&)) {
  std::string error;
  if (key.optional) {
    auto v = optional_arg(args, command, key.name, decode);
    if (v) return true;
    error = v.error();
  } else {
    auto v = arg(args, command, key.name, decode);
    if (v) return true;
    error = v.error();
  }
  if (!error.starts_with("invalid args `")) __builtin_trap();
  return false;
}

bool decode_key(const CallArgs& args, std::string_view command, const Key& key) {
  switch (key.kind) {
    case Kind::String:
      return decode_one(args, command, key, decode_string);
    case Kind::Bool:
      return decode_one(args, command, key, decode_bool);
    case Kind::U8:
      return decode_one(args, command, key, decode_u8);
    case Kind::U32:
      return decode_one(args, command, key, decode_u32);
    case Kind::F32:
      return decode_one(args, command, key, decode_f32);
    case Kind::Tier:
      return decode_one(args, command, key, decode_tier);
    case Kind::Which:
      return decode_one(args, command, key, decode_which);
    case Kind::Steps:
      return decode_one(args, command, key, decode_steps);
    case Kind::Rect:
      return decode_one(args, command, key, decode_rect);
  }
  return false;
}

size_t tree_depth(const Json& v) {
  if (!v.is_structured()) return 0;
  size_t deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, tree_depth(e));
  return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string_view name = input.substr(0, nl);
  const std::string_view text = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  if (!json_depth_within(text)) return 0;  // refused before parsing, as the shells do
  Json parsed = Json::parse(text, nullptr, false);
  CallArgs args;
  if (parsed.is_discarded()) {
    args = RawBytes{std::vector<uint8_t>(text.begin(), text.end())};
  } else {
    // The count on the text is never below the tree's depth (it counts also what a repeated key
    // or a NUL, where the reader stops, leaves out of the tree).
    if (tree_depth(parsed) > kMaxJsonDepth) __builtin_trap();
    args = parsed;
    // Every decoder on the whole value, as on an argument.
    (void)decode_string(parsed);
    (void)decode_bool(parsed);
    (void)decode_u8(parsed);
    (void)decode_u32(parsed);
    (void)decode_f32(parsed);
    (void)decode_tier(parsed);
    (void)decode_which(parsed);
    (void)decode_step(parsed);
    (void)decode_steps(parsed);
    (void)decode_rect(parsed);
  }

  for (const Command& c : kTable) {
    if (c.name != name) continue;
    for (const Key& k : c.keys) {
      if (!decode_key(args, c.name, k)) break;
    }
  }
  return 0;
}
