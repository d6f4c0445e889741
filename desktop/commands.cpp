/*
 * Carries out the interface's commands against the shared session: opening and closing a photo,
 * sizing previews, rendering base and region previews into the preview store, exporting JPEGs, and
 * the light calls for folders, the product page, the window title and the launch file. Image
 * commands hold the SessionBox mutex only while touching the session; thumbnail storing, preview
 * versioning and the file save happen after it is released. The source file's identity, names and
 * path are reset together with the session and set only after a successful open; export_jpeg reads
 * them to refuse writing over the open photo.
 */
#include "desktop/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "core/strfmt.hpp"
#include "desktop/app_info.hpp"
#include "desktop/files.hpp"
#include "desktop/save/place.hpp"
#include "desktop/save/save.hpp"
#include "desktop/thumbs.hpp"
#include "formats/api.hpp"

namespace bw {

namespace {

constexpr uint32_t kThumbEdge = 160;
constexpr uint8_t kThumbQuality = 85;

std::optional<std::span<const uint8_t>> icc_of(const Session& s) {
  if (!s.metadata().icc) return std::nullopt;
  return std::span<const uint8_t>(*s.metadata().icc);
}

}  // namespace

// Takes the last part split on '/' that is neither empty nor ".": "/a/b/" gives "b", "a/." gives
// "a", while "/a/b/.." or "/" come back whole.
std::string path_name(std::string_view path) {
  std::string_view last;
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") last = part;
    i = end + 1;
  }
  if (last.empty() || last == "..") return std::string(path);
  return std::string(last);
}

Size thumb_size(uint32_t w, uint32_t h) { return reduced_size(w, h, kThumbEdge); }

CmdResult<ImageInfo> open_image(const std::string& path, const std::shared_ptr<SessionBox>& session,
                                const std::shared_ptr<PreviewStore>& previews,
                                const std::optional<std::filesystem::path>& thumbs) {
  // The file, its identity and its names are read before the lock, so the read never holds up
  // other commands.
  FileId id;
  auto file = read_regular_file(path, {.id = &id});
  if (!file) return std::unexpected(strfmt("read {}: {}", path, file.error()));
  const uint64_t size = file->size();
  std::string name = path_name(path);
  std::vector<EntryId> names = entries_of(path);

  std::optional<ByteVec> thumb;
  ImageInfo info;
  {
    std::lock_guard lock(session->mutex);
    Session& s = session->session;
    // Anything thrown while decoding or opening stands for a crashing decoder: the command
    // fails with its own text and the lock is released normally.
    try {
      // The old photo and its identity are dropped before decoding, so a failed decode leaves no
      // photo open and no identity naming a photo that is gone.
      s.close();
      session->source_file.reset();
      session->source_names.clear();
      session->source_path.reset();
      auto decoded = decode_photo(*file);
      if (!decoded) return std::unexpected(decoded.error().message());
      auto opened = s.open(std::move(*decoded), size, std::move(name));
      if (!opened) return std::unexpected(opened.error().message());
      info = std::move(*opened);
      session->source_file = id;
      session->source_names = std::move(names);
      session->source_path = path;
    } catch (...) {
      return std::unexpected(std::string("decoder panicked on this file"));
    }

    // Reached only after a successful open.
    previews->clear();

    // A failed resize or encode only means no thumbnail; the open still succeeds.
    if (s.source()) {
      const Size ts = thumb_size(s.source()->width(), s.source()->height());
      auto small = resize_image(*s.source(), ts.w, ts.h, Resample::Box);
      if (small) {
        auto jpeg = encode_jpeg(*small, kThumbQuality, icc_of(s));
        if (jpeg) thumb = std::move(*jpeg);
      }
    }
  }

  // Stored outside the lock, and only when a thumbnail folder was given; a failed store is
  // ignored.
  if (thumb && thumbs) (void)store_thumb(*thumbs, path, *thumb);
  return info;
}

void close_image(const std::shared_ptr<SessionBox>& session,
                 const std::shared_ptr<PreviewStore>& previews) {
  {
    std::lock_guard lock(session->mutex);
    session->session.close();
    session->source_file.reset();
    session->source_names.clear();
    session->source_path.reset();
  }
  previews->clear();
}

uint64_t set_preview_size(uint32_t edge, const std::shared_ptr<SessionBox>& session) {
  std::lock_guard lock(session->mutex);
  return session->session.set_preview_size(edge);
}

namespace {

CmdResult<RenderReply> store_render(std::string slot, ByteVec jpeg, uint32_t w, uint32_t h,
                                    std::optional<Histogram> hist, const RenderShared& shared) {
  // fetch_add gives the old value, so +1 is this render's own version, larger than any earlier one
  // from the same counter.
  const uint64_t version = shared.version->fetch_add(1) + 1;
  shared.previews->put(slot, SlotEntry{version, std::make_shared<const ByteVec>(std::move(jpeg))});
  return RenderReply{std::move(slot), version, w, h, std::move(hist)};
}

}  // namespace

CmdResult<RenderReply> render_base(std::vector<StepIn> steps, Which which, Tier tier,
                                   ClipMarks marks, const RenderShared& shared) {
  ByteVec jpeg;
  uint32_t w = 0, h = 0;
  std::optional<Histogram> hist;
  {
    std::lock_guard lock(shared.session->mutex);
    Session& s = shared.session->session;
    if (auto g = s.set_steps(std::move(steps)); !g) return std::unexpected(g.error().message());
    auto img = s.render_base(which, tier, marks);
    if (!img) return std::unexpected(img.error().message());
    // Fit renders are encoded at quality 92, others at 85; regions always use 92.
    auto enc = encode_jpeg(*img, tier == Tier::Fit ? 92 : 85, icc_of(s));
    if (!enc) return std::unexpected(enc.error().message());
    jpeg = std::move(*enc);
    w = img->width();
    h = img->height();
    if (which == Which::Result) hist = s.histogram();
  }
  // One slot name for each tier and side, built from tier_name and which_name.
  std::string slot = strfmt("{}_{}", tier_name(tier), which_name(which));
  return store_render(std::move(slot), std::move(jpeg), w, h, std::move(hist), shared);
}

CmdResult<RenderReply> render_region(Rect rect, uint32_t out_w, uint32_t out_h, Which which,
                                     ClipMarks marks, const RenderShared& shared) {
  ByteVec jpeg;
  uint32_t w = 0, h = 0;
  {
    std::lock_guard lock(shared.session->mutex);
    Session& s = shared.session->session;
    auto img = s.render_region(rect, out_w, out_h, which, marks);
    if (!img) return std::unexpected(img.error().message());
    auto enc = encode_jpeg(*img, 92, icc_of(s));
    if (!enc) return std::unexpected(enc.error().message());
    jpeg = std::move(*enc);
    w = img->width();
    h = img->height();
  }
  return store_render(strfmt("region_{}", which_name(which)), std::move(jpeg), w, h, std::nullopt,
                      shared);
}

CmdResult<ExportReply> export_jpeg(const ExportArgs& args,
                                   const std::shared_ptr<SessionBox>& session) {
  const auto start = std::chrono::steady_clock::now();
  // Refused before the export runs: the system would write to the name cut at the NUL.
  if (has_nul(args.path)) return std::unexpected(strfmt("write {}: {}", args.path, kNulInPath));
  JpegOptions options;
  options.software = std::string(app::kProductText);
  options.keep_metadata = true;
  // Out-of-range qualities are pulled in: 0 becomes 1.
  options.quality = std::clamp<uint8_t>(args.quality, 1, 100);
  // The same file however it is named or linked; a name with no file yet is never it.
  const std::optional<FileId> target = file_id(args.path);

  ByteVec jpeg;
  std::optional<FileId> source;
  std::vector<EntryId> source_names;
  {
    std::lock_guard lock(session->mutex);
    // With no photo open, source stays empty and no target can equal it.
    if (session->session.source()) {
      source = session->source_file;
      source_names = session->source_names;
    }
    if (target && source == target) return std::unexpected(std::string(kOpenPhotoKept));
    // Refused only when a photo is open and its path differs from the one the save was confirmed
    // for; with none open the export goes on.
    if (args.photo && session->session.source() && session->source_path != args.photo) {
      return std::unexpected(std::string(kOtherPhotoOpen));
    }
    // The chain the save was confirmed with, not whatever the last render previewed. The chain
    // the renders left is put back after, so that regions keep matching the picture on screen.
    std::optional<std::vector<StepIn>> shown;
    if (args.steps) {
      shown.emplace();
      for (const Step& step : session->session.steps()) {
        shown->push_back({std::string(step.id), step.params});
      }
      if (auto set = session->session.set_steps(*args.steps); !set) {
        (void)session->session.set_steps(std::move(*shown));
        return std::unexpected(set.error().message());
      }
    }
    auto out = session->session.export_jpeg(options, args.compare, args.at, args.max_edge);
    // Unchanged steps keep their ops, so this costs nothing when the chains agree.
    if (shown) (void)session->session.set_steps(std::move(*shown));
    if (!out) return std::unexpected(out.error().message());
    jpeg = std::move(*out);
  }

  // Looked for again just before the rename: a link may lead elsewhere by the time the picture
  // is encoded. The path the photo was opened from is kept whatever file another program put
  // there since.
  if (auto saved = save_file(args.path, jpeg, {.keep = source, .keep_names = source_names});
      !saved) {
    // The file save found the open photo's file at the target; it gets the same text as the check
    // made under the lock.
    if (saved.error().failure == SaveFailure::kKept) {
      return std::unexpected(std::string(kOpenPhotoKept));
    }
    return std::unexpected(save_error_text(saved.error()));
  }
  const auto span = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
  // Elapsed milliseconds, floored at zero.
  return ExportReply{uint64_t(jpeg.size()), ms < 0 ? 0 : uint64_t(ms)};
}

bool dir_exists(const std::string& path) {
  // A path holding a NUL is no valid path: the system would look at the part before it.
  if (has_nul(path)) return false;
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

CmdResult<void> open_external(const std::string& url, Services& services) {
  // Only the exact product page address passes; anything else is refused without reaching the
  // services.
  if (url != app::kProductPage) return std::unexpected(std::string("url is not allowed"));
  return services.launch_url(url);
}

std::string doc_title(const std::optional<std::string>& name, bool dirty) {
  if (!name) return std::string(app::kProductText);
  // For example, name "a.jpg" with unsaved changes gives the product text, " — a.jpg" and " *".
  return strfmt("{} — {}{}", app::kProductText, *name, dirty ? " *" : "");
}

CmdResult<void> set_doc_title(const std::optional<std::string>& name, bool dirty,
                              std::string_view window, Services& services) {
  return services.set_window_title(window, doc_title(name, dirty));
}

LaunchFile take_launch_file(AppState& state) {
  std::lock_guard lock(state.launch_mutex);
  // The launch file is handed over once; any later call gets nothing.
  return std::exchange(state.launch_file, std::nullopt);
}

}  // namespace bw
