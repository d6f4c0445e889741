#pragma once

// Decoding command arguments from JSON. Each decoder gives the value or a description of the
// first mismatch in the JSON reader's usual wording.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "engine/session.hpp"

namespace bw {

using Json = nlohmann::json;

std::string_view tier_name(Tier t);
std::string_view which_name(Which w);

template <typename T>
using Decoded = std::expected<T, std::string>;

Decoded<std::string> decode_string(const Json& v);
Decoded<bool> decode_bool(const Json& v);
Decoded<uint8_t> decode_u8(const Json& v);
Decoded<uint32_t> decode_u32(const Json& v);
Decoded<float> decode_f32(const Json& v);
Decoded<Tier> decode_tier(const Json& v);
Decoded<Which> decode_which(const Json& v);
Decoded<StepIn> decode_step(const Json& v);
Decoded<std::vector<StepIn>> decode_steps(const Json& v);
Decoded<Rect> decode_rect(const Json& v);
// The marks byte (a u8): bit 0 paints clipped highlights, bit 1 clipped shadows; the other bits
// are ignored.
Decoded<ClipMarks> decode_clip_marks(const Json& v);

// The kinds of a command's argument, and their decoders in the same order.
enum class ArgKind { String, Bool, U8, U32, F32, Tier, Which, Steps, Rect, ClipMarks };
inline constexpr std::tuple kArgDecoders{
    &decode_string, &decode_bool,  &decode_u8,    &decode_u32,  &decode_f32,
    &decode_tier,   &decode_which, &decode_steps, &decode_rect, &decode_clip_marks};
static_assert(std::tuple_size_v<decltype(kArgDecoders)> == size_t(ArgKind::ClipMarks) + 1);

template <ArgKind K>
inline constexpr auto kDecoderOf = std::get<size_t(K)>(kArgDecoders);

// Arguments nest a few levels at most (a step's parameters); texts from the page that nest
// deeper are refused before a tree is built, because copying or printing one recurses per level.
inline constexpr size_t kMaxJsonDepth = 64;

// Whether the arrays and objects of a JSON text nest at most `max_depth` levels, counted on the
// text itself (brackets inside strings do not count). Cheap, and safe on malformed text.
bool json_depth_within(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The refusal of a text that nests too deep.
std::string json_too_deep_error();

// The arguments of one call: a JSON object, or (never sent by the interface) a raw byte payload.
struct RawBytes {
  std::vector<uint8_t> data;
};
using CallArgs = std::variant<Json, RawBytes>;

// Reads one argument of a command. Failures are the whole rejection text,
// "invalid args `{key}` for command `{command}`: {description}".
template <typename T>
Decoded<T> arg(const CallArgs& args, std::string_view command, std::string_view key,
               Decoded<T> (*decode)(const Json&));
template <typename T>
Decoded<std::optional<T>> optional_arg(const CallArgs& args, std::string_view command,
                                       std::string_view key, Decoded<T> (*decode)(const Json&));

// Implementation detail of arg/optional_arg: the member, or the description of its absence.
// `optional` makes a missing member a null.
Decoded<const Json*> lookup_arg(const CallArgs& args, std::string_view command,
                                std::string_view key, bool optional);
std::string invalid_args(std::string_view key, std::string_view command,
                         std::string_view description);

template <typename T>
Decoded<T> arg(const CallArgs& args, std::string_view command, std::string_view key,
               Decoded<T> (*decode)(const Json&)) {
  auto member = lookup_arg(args, command, key, false);
  if (!member) return std::unexpected(invalid_args(key, command, member.error()));
  auto value = decode(**member);
  if (!value) return std::unexpected(invalid_args(key, command, value.error()));
  return std::move(*value);
}

template <typename T>
Decoded<std::optional<T>> optional_arg(const CallArgs& args, std::string_view command,
                                       std::string_view key, Decoded<T> (*decode)(const Json&)) {
  auto member = lookup_arg(args, command, key, true);
  if (!member) return std::unexpected(invalid_args(key, command, member.error()));
  if (*member == nullptr || (*member)->is_null()) return std::optional<T>();
  auto value = decode(**member);
  if (!value) return std::unexpected(invalid_args(key, command, value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace bw
