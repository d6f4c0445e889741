#pragma once

// What the interface may call: each command's name, how it runs and its arguments in decoding
// order. The dispatcher's table binds a body to each entry and decodes by it; the fuzz harness and
// the tests read the same entries. Data only, so that what builds without the engine can read it.

#include <span>
#include <string_view>

#include "desktop/args.hpp"

namespace bw {

// Light commands answer at once on the caller's thread; image commands run as a task whose body
// goes to the blocking pool.
enum class Runs { Inline, Task };

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  bool optional = false;  // a missing member or a null is absent
};

struct CommandSpec {
  std::string_view name;
  Runs runs;
  std::span<const ArgSpec> args;
};

namespace command_args {
inline constexpr ArgSpec kPath[] = {{"path", ArgKind::String}};
inline constexpr ArgSpec kSetPreviewSize[] = {{"edge", ArgKind::U32}};
inline constexpr ArgSpec kRenderBase[] = {{"steps", ArgKind::Steps},
                                          {"which", ArgKind::Which},
                                          {"tier", ArgKind::Tier},
                                          {"marks", ArgKind::ClipMarks}};
inline constexpr ArgSpec kRenderRegion[] = {{"rect", ArgKind::Rect},
                                            {"outW", ArgKind::U32},
                                            {"outH", ArgKind::U32},
                                            {"which", ArgKind::Which},
                                            {"marks", ArgKind::ClipMarks}};
// `steps` and `photo`, when sent, are the chain and the photo the save was confirmed for: the
// export writes exactly that chain, and only over that photo.
inline constexpr ArgSpec kExportJpeg[] = {{"path", ArgKind::String},
                                          {"quality", ArgKind::U8},
                                          {"maxEdge", ArgKind::U32, true},
                                          {"steps", ArgKind::Steps, true},
                                          {"photo", ArgKind::String, true}};
inline constexpr ArgSpec kExportCompareJpeg[] = {{"path", ArgKind::String},
                                                 {"quality", ArgKind::U8},
                                                 {"at", ArgKind::F32},
                                                 {"maxEdge", ArgKind::U32, true},
                                                 {"steps", ArgKind::Steps, true},
                                                 {"photo", ArgKind::String, true}};
inline constexpr ArgSpec kOpenExternal[] = {{"url", ArgKind::String}};
inline constexpr ArgSpec kSetDocTitle[] = {{"name", ArgKind::String, true},
                                           {"dirty", ArgKind::Bool}};
}  // namespace command_args

inline constexpr CommandSpec kCommandSpecs[] = {
    {"open_image", Runs::Task, command_args::kPath},
    {"close_image", Runs::Task, {}},
    {"set_preview_size", Runs::Task, command_args::kSetPreviewSize},
    {"render_base", Runs::Task, command_args::kRenderBase},
    {"render_region", Runs::Task, command_args::kRenderRegion},
    {"export_jpeg", Runs::Task, command_args::kExportJpeg},
    {"export_compare_jpeg", Runs::Task, command_args::kExportCompareJpeg},
    {"dir_exists", Runs::Inline, command_args::kPath},
    {"open_external", Runs::Inline, command_args::kOpenExternal},
    {"set_doc_title", Runs::Inline, command_args::kSetDocTitle},
    {"take_launch_file", Runs::Inline, {}},
    {"engine_version", Runs::Inline, {}},
    {"filters_schema", Runs::Inline, {}},
    {"third_party_notices", Runs::Inline, {}},
};

// Every command, in the dispatcher's order.
inline std::span<const CommandSpec> command_specs() { return kCommandSpecs; }

}  // namespace bw
