#pragma once

// The bodies of the commands. Image command bodies run on the blocking pool and take their
// share of AppState as shared pointers; the light ones run on the caller's thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app_state.hpp"
#include "desktop/args.hpp"
#include "desktop/replies.hpp"
#include "desktop/services.hpp"

namespace bw {

template <typename T>
using CmdResult = std::expected<T, std::string>;

// The last name of a path (trailing separators and "." do not count), or the whole path when it
// has none (a root, or a path ending in "..").
std::string path_name(std::string_view path);

// The thumbnail's size for a w x h source: long side at most 160, never enlarged, sides >= 1.
Size thumb_size(uint32_t w, uint32_t h);

CmdResult<ImageInfo> open_image(const std::string& path, const std::shared_ptr<SessionBox>& session,
                                const std::shared_ptr<PreviewStore>& previews,
                                const std::optional<std::filesystem::path>& thumbs);
void close_image(const std::shared_ptr<SessionBox>& session,
                 const std::shared_ptr<PreviewStore>& previews);

uint64_t set_preview_size(uint32_t edge, const std::shared_ptr<SessionBox>& session);

struct RenderShared {
  std::shared_ptr<SessionBox> session;
  std::shared_ptr<PreviewStore> previews;
  std::shared_ptr<std::atomic<uint64_t>> version;
};

CmdResult<RenderReply> render_base(std::vector<StepIn> steps, Which which, Tier tier,
                                   ClipMarks marks, const RenderShared& shared);
CmdResult<RenderReply> render_region(Rect rect, uint32_t out_w, uint32_t out_h, Which which,
                                     ClipMarks marks, const RenderShared& shared);

struct ExportArgs {
  std::string path;
  uint8_t quality = 92;
  bool compare = false;
  float at = 0.5f;
  std::optional<uint32_t> max_edge;
  // The chain to write; none writes the session's, as the last base render left it.
  std::optional<std::vector<StepIn>> steps;
  // The path the photo was opened from; none saves whatever photo is open.
  std::optional<std::string> photo;
};
// The refusal of a save onto the file the open photo was read from, under any name or link, and
// onto the path it was opened from, whatever file stands there now.
inline constexpr std::string_view kOpenPhotoKept =
    "the open photo is never overwritten: choose another name";
// The refusal of a save asked for another photo than the open one: a photo opened meanwhile would
// be written under the name chosen for the first.
inline constexpr std::string_view kOtherPhotoOpen =
    "the photo this save was for is no longer open: nothing was written";
CmdResult<ExportReply> export_jpeg(const ExportArgs& args,
                                   const std::shared_ptr<SessionBox>& session);

bool dir_exists(const std::string& path);
CmdResult<void> open_external(const std::string& url, Services& services);
// "Brindlewick 0.9.51 — name" with " *" when dirty; the product text alone without a name.
std::string doc_title(const std::optional<std::string>& name, bool dirty);
CmdResult<void> set_doc_title(const std::optional<std::string>& name, bool dirty,
                              std::string_view window, Services& services);
// The launch file once: its path, or its refusal; none after the first call.
LaunchFile take_launch_file(AppState& state);

}  // namespace bw
