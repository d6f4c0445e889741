#pragma once

// The editing session: the one open photo with its metadata, the chain of filter steps, the
// preview tiers with the step outputs kept over them and the whole frame a region render kept,
// the reduced copy used for analysis and the last histogram.
// The session has no lock of its own: the caller serialises every operation.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/filter.hpp"
#include "core/image.hpp"
#include "core/registry.hpp"
#include "engine/geometry.hpp"
#include "engine/histogram.hpp"
#include "engine/preview_cache.hpp"
#include "engine/step.hpp"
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

// The chain's result over a whole picture (every step in order, each over the previous output),
// or a copy of `input` for the source.
std::expected<Image, SessionError> apply_steps(std::span<const Step> steps, Which which,
                                               const Image& input, const RenderContext& ctx);

// Finds a filter by id; the session uses the registry.
using FilterLookup = std::function<const Filter*(std::string_view id)>;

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

  // The whole photo at preview size, the source or the chain's result over it. A result keeps
  // its histogram and paints `marks`.
  std::expected<Image, SessionError> render_base(Which which, Tier tier, ClipMarks marks);
  // A rectangle of the full-resolution source at (at most) out_w x out_h, the source or the
  // chain's result with the neighbourhood the steps need; a result paints `marks`.
  std::expected<Image, SessionError> render_region(Rect rect, uint32_t out_w, uint32_t out_h,
                                                   Which which, ClipMarks marks);
  // The whole result (or, with compare, the before/after frame split at `at`, a share of the
  // width) as a complete JPEG file, optionally reduced to a long edge of max_edge. The last step
  // streams band by band into the encoder. Changes nothing in the session.
  std::expected<ByteVec, SessionError> export_jpeg(const JpegOptions& options, bool compare,
                                                   float at,
                                                   std::optional<uint32_t> max_edge) const;

  bool is_open() const { return source_.has_value(); }
  const std::optional<Image>& source() const { return source_; }
  const ImageMetadata& metadata() const { return metadata_; }
  const std::optional<ImageInfo>& info() const { return info_; }
  const std::optional<Histogram>& histogram() const { return histogram_; }
  const std::optional<PreviewTiers>& tiers() const { return cache_.tiers(); }
  const std::optional<Image>& analysis() const { return analysis_; }
  std::span<const Step> steps() const { return steps_; }
  uint64_t generation() const { return generation_; }
  uint32_t preview_edge() const { return preview_edge_; }
  // How many leading steps have a kept output over a tier.
  size_t kept_steps(Tier t) const { return cache_.kept(t).size(); }
  // How many leading steps the whole frame kept for regions has been through; 0 with none.
  size_t kept_frame_steps() const { return cache_.frame() ? cache_.frame()->steps : 0; }
  // Bytes of every kept step output, over the tiers and for regions.
  size_t kept_bytes() const { return cache_.kept_bytes(); }

 private:
  std::vector<Step> steps_;
  std::optional<Image> source_;
  ImageMetadata metadata_;
  std::optional<ImageInfo> info_;
  PreviewCache cache_;
  std::optional<Image> analysis_;
  std::optional<Histogram> histogram_;
  uint64_t generation_ = 0;
  uint32_t preview_edge_ = kDefaultPreviewEdge;
};

}  // namespace bw
