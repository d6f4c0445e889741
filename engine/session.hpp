#pragma once

// The editing session: the one open photo with its metadata, the chain of filter steps, the
// preview tiers, the reduced copy used for analysis, the last histogram and the clip-mark switches.
// The session has no lock of its own: the caller serialises every operation.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/filter.hpp"
#include "core/image.hpp"
#include "core/params.hpp"
#include "core/registry.hpp"
#include "formats/api.hpp"
#include "formats/error.hpp"
#include "formats/metadata.hpp"

namespace bw {

// The longest chain the session accepts.
inline constexpr uint32_t kMaxSteps = 8;
// Long-edge limit of the reduced copy that later steps analyse.
inline constexpr uint32_t kAnalysisEdge = 2048;
// Preview edge of a new session, and the smallest one kept.
inline constexpr uint32_t kDefaultPreviewEdge = 1600;
inline constexpr uint32_t kMinPreviewEdge = 64;
// Most bytes of step outputs the session keeps over its preview tiers (both tiers together). A
// 3:2 photo at a preview edge of 4096 keeps the 7 outputs an 8-step chain has to keep on both
// tiers (about 294 MB); larger tiers keep their first steps only.
inline constexpr size_t kKeptOutputBytes = size_t(384) << 20;

// Failures of the engine; the display text reaches the user unchanged.
struct SessionError {
  enum class Kind : uint8_t { NoImage, Core, Formats, TooManySteps };

  Kind kind = Kind::NoImage;
  CoreError core;        // the payload of Core
  FormatsError formats;  // the payload of Formats
  uint64_t max = 0;      // TooManySteps: the limit (always kMaxSteps)
  uint64_t got = 0;      // TooManySteps: the number of steps asked for

  static SessionError no_image() { return {}; }
  static SessionError from_core(CoreError e) { return {Kind::Core, std::move(e), {}, 0, 0}; }
  static SessionError from_formats(FormatsError e) {
    return {Kind::Formats, {}, std::move(e), 0, 0};
  }
  static SessionError too_many_steps(uint64_t max, uint64_t got) {
    return {Kind::TooManySteps, {}, {}, max, got};
  }

  std::string message() const;
  bool operator==(const SessionError&) const = default;
};

// What the open photo is, as the open command reports it.
struct ImageInfo {
  std::string name;
  uint32_t width = 0, height = 0;  // the upright picture
  uint64_t bytes = 0;              // the file's size, as the caller gave it
  std::optional<std::string> make, model, taken_at;
  bool has_exif = false;
  bool has_icc = false;
  uint8_t orientation = 1;  // as the decoder reported it; the picture is already upright
  bool operator==(const ImageInfo&) const = default;
};

// Channel and luma counts of a picture, with the clipped-pixel counts.
struct Histogram {
  std::array<uint32_t, 256> r{}, g{}, b{}, luma{};
  uint64_t over = 0;   // pixels whose largest channel is 255
  uint64_t under = 0;  // pixels whose largest channel is 0
  uint64_t total = 0;  // width * height

  static Histogram of(const Image& img);
  bool operator==(const Histogram&) const = default;
};

// Paints clipped highlights red (255, 0, 0) and clipped shadows blue (0, 72, 255).
void apply_clip_marks(Image& img, bool highlights, bool shadows);

// One chain step as the interface sends it.
struct StepIn {
  std::string filter;
  ParamMap params;
};

// One chain entry: the registry's id, the built op and the map it was built from.
struct Step {
  std::string_view id;  // the registry entry's own text
  std::unique_ptr<FilterOp> op;
  ParamMap params;
};

// The cached preview pictures and the edge they were made for.
struct PreviewTiers {
  Image fit;
  Image draft;
  uint32_t edge = 0;
};

// A rectangle of the source, in source pixels.
struct Rect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  uint32_t w = 0, h = 0;
  bool operator==(const Size&) const = default;
};

// w x h reduced so that its long side is `edge` (never enlarged): each side is rounded half away
// from zero in double precision and at least 1.
Size reduced_size(uint32_t w, uint32_t h, uint32_t edge);
// The draft tier's size for a fit tier of w x h: halved, rounded down, at least 1.
Size draft_size(Size fit);

// Renders every step in order over `input` (each over the previous output) when filtered and the
// chain is not empty; otherwise returns a copy of `input`.
std::expected<Image, SessionError> apply_steps(std::span<const Step> steps, bool filtered,
                                               const Image& input, const RenderContext& ctx);

// How a region render cuts, scales and renders; pure geometry, no pixels.
struct RegionPlan {
  uint32_t out_w = 0, out_h = 0;  // the clamped output size
  float scale = 0;                // output width / region width
  RenderContext ctx;              // frame, long edge and origin at render scale
  // Source margins around the region (left, top, right, bottom); all 0 when nothing grows it.
  uint32_t left = 0, top = 0, right = 0, bottom = 0;
  Rect area;                      // the source area cropped (the region grown by the margins)
  uint32_t sw = 0, sh = 0;        // the area's size at render scale
  uint32_t cut_x = 0, cut_y = 0;  // where the region lies in the rendered area
  // The part of the scaled area each step renders (its input and its output), nested from the
  // first step to the last, each holding what the steps after it read. Empty when nothing grows.
  std::vector<Rect> step_areas;
  bool grown() const { return left != 0 || top != 0 || right != 0 || bottom != 0; }
};
// Plans a region render of a width x height source. `rect` must fit the source (checked by the
// caller). Steps are consulted (expand_rect, last to first) only when filtered.
RegionPlan plan_region(Rect rect, uint32_t out_w, uint32_t out_h, uint32_t width, uint32_t height,
                       std::span<const Step> steps, bool filtered);

// Finds a filter by id; the session uses the registry.
using FilterLookup = std::function<const Filter*(std::string_view id)>;

// Rows per band of the streamed last step, for a kernel's own band height and a pool size.
uint32_t export_band_height(uint32_t rows_per_band, size_t threads);

class Session {
 public:
  Session() = default;
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;

  // Takes over a decoded photo, closing the previous one first, and analyses the whole chain on it.
  // On an analysis failure the photo stays open and the error is returned.
  std::expected<ImageInfo, SessionError> open(DecodedImage decoded, uint64_t bytes,
                                              std::string name);
  // Drops the photo, its metadata, tiers and reduced copy; the chain and settings stay.
  void close();
  // Sets the fit tier's long edge (at least kMinPreviewEdge); returns the generation.
  uint64_t set_preview_size(uint32_t edge);

  // Replaces the chain, keeping the built op of every unchanged step at its position, and analyses
  // the steps from the first rebuilt one on. Returns the generation.
  std::expected<uint64_t, SessionError> set_steps(std::vector<StepIn> steps,
                                                  const FilterLookup& lookup = find_filter);
  // Analyses the steps that need it; a step at or past the end of `changed` counts as changed.
  std::expected<void, SessionError> analyze_steps(const std::vector<bool>& changed);

  // The whole photo at preview size (fit or draft), through the chain when filtered. A filtered
  // render keeps its histogram and paints the clip marks.
  std::expected<Image, SessionError> render_base(bool filtered, bool fit);
  // A rectangle of the full-resolution source at (at most) out_w x out_h, through the chain when
  // filtered, with the neighbourhood the steps need.
  std::expected<Image, SessionError> render_region(Rect rect, uint32_t out_w, uint32_t out_h,
                                                   bool filtered);
  // The whole result (or, with compare, the before/after frame split at `at`, a share of the
  // width) as a complete JPEG file, optionally reduced to a long edge of max_edge. The last step
  // streams band by band into the encoder. Changes nothing in the session.
  std::expected<ByteVec, SessionError> export_jpeg(const JpegOptions& options, bool compare,
                                                   float at,
                                                   std::optional<uint32_t> max_edge) const;

  // Written by the caller before a render; read by filtered renders.
  bool mark_highlights = false;
  bool mark_shadows = false;

  bool is_open() const { return source_.has_value(); }
  const std::optional<Image>& source() const { return source_; }
  const ImageMetadata& metadata() const { return metadata_; }
  const std::optional<ImageInfo>& info() const { return info_; }
  const std::optional<Histogram>& histogram() const { return histogram_; }
  const std::optional<PreviewTiers>& tiers() const { return tiers_; }
  const std::optional<Image>& analysis() const { return analysis_; }
  std::span<const Step> steps() const { return steps_; }
  uint64_t generation() const { return generation_; }
  uint32_t preview_edge() const { return preview_edge_; }
  // How many leading steps have a kept output over the fit (or draft) tier.
  size_t kept_steps(bool fit) const { return kept_[fit ? 1 : 0].size(); }
  size_t kept_bytes() const;

 private:
  std::vector<Step> steps_;
  std::optional<Image> source_;
  ImageMetadata metadata_;
  std::optional<ImageInfo> info_;
  std::optional<PreviewTiers> tiers_;
  std::optional<Image> analysis_;
  std::optional<Histogram> histogram_;
  uint64_t generation_ = 0;
  uint32_t preview_edge_ = kDefaultPreviewEdge;
  // Outputs of the leading steps over the draft [0] and fit [1] tiers: kept_[t][i] is step i
  // rendered over that tier. Valid as long as steps 0..i, their ops and the tiers are unchanged.
  // The last step's output is the render's result and is never kept.
  std::array<std::vector<Image>, 2> kept_;

  // Drops the kept outputs of step `first` and every step after it.
  void drop_kept_from(size_t first);
  // The filtered chain over a tier, starting from the kept outputs.
  std::expected<Image, SessionError> render_chain_over_tier(bool fit);
};

}  // namespace bw
