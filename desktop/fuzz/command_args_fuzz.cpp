// A call (a name, a line break, the argument text) is matched and decoded by the command table's
// rules into values or the contract's rejection texts, never a crash; a text that passes the
// nesting check never parses to a deeper tree.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop/args.hpp"
#include "desktop/command_specs.hpp"

namespace {

using namespace bw;

// One argument read as the dispatcher reads it: a value, or the whole rejection text.
template <typename T>
bool decode_one(const CallArgs& args, std::string_view command, const ArgSpec& spec,
                Decoded<T> (*decode)(const Json&)) {
  std::string error;
  if (spec.optional) {
    auto v = optional_arg(args, command, spec.key, decode);
    if (v) return true;
    error = v.error();
  } else {
    auto v = arg(args, command, spec.key, decode);
    if (v) return true;
    error = v.error();
  }
  if (!error.starts_with("invalid args `")) __builtin_trap();
  return false;
}

bool decode_arg(const CallArgs& args, std::string_view command, const ArgSpec& spec) {
  bool ok = false;
  auto with = [&]<size_t K>() {
    if (size_t(spec.kind) == K) ok = decode_one(args, command, spec, std::get<K>(kArgDecoders));
  };
  [&]<size_t... K>(std::index_sequence<K...>) { (with.template operator()<K>(), ...); }
  (std::make_index_sequence<std::tuple_size_v<decltype(kArgDecoders)>>{});
  return ok;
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
    std::apply([&](auto... decode) { ((void)decode(parsed), ...); }, kArgDecoders);
    (void)decode_step(parsed);
  }

  for (const CommandSpec& c : command_specs()) {
    if (c.name != name) continue;
    for (const ArgSpec& a : c.args) {
      if (!decode_arg(args, c.name, a)) break;
    }
  }
  return 0;
}
