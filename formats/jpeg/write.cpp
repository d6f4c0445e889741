// JPEG writing: baseline, the standard Huffman tables, JFIF 1.02 first, then our metadata
// segments in a fixed order. Whole pictures go through libjpeg's classic interface as RGB; exports
// are pulled from a row source by our own encoder (encoder.cpp), which writes the same bytes
// libjpeg writes from the YCbCr planes converted here.

#include "formats/jpeg/write.hpp"

#include <jerror.h>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "formats/api.hpp"
#include "formats/exif/export.hpp"
#include "formats/jpeg/encoder.hpp"
#include "formats/jpeg/libjpeg_support.hpp"
#include "formats/xmp.hpp"

namespace bw {
namespace {

constexpr size_t kMaxSegmentData = 65533;  // a segment's length field counts itself too
constexpr size_t kIccPiece = 65519;        // 65533 less the 14-byte chunk header
constexpr size_t kIccMaxPieces = 254;

bool contains(std::span<const uint8_t> hay, std::string_view needle) {
  if (hay.size() < needle.size()) return false;
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Gain-map, container-directory and motion-photo packets describe pixels we do not write.
bool xmp_excluded(std::span<const uint8_t> packet) {
  return contains(packet, "hdrgm:") || contains(packet, "Container:Directory") ||
         contains(packet, "GCamera:MotionPhoto");
}

// ---- libjpeg glue ----

// The encoder's output, gathered in chunks of growing size and joined once at the end, so the
// bytes are never zero-filled or moved while the picture is encoded. Plain heap blocks: only the
// part the encoder writes becomes resident (huge pages would make a half-used chunk resident).
struct Output {
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
  };
  std::vector<Chunk> chunks;
  size_t last_used = 0;  // bytes written into the last chunk

  bool add_chunk() {
    const size_t size =
        chunks.empty() ? size_t(1) << 16 : std::min(chunks.back().size * 2, size_t(1) << 22);
    std::unique_ptr<uint8_t[]> c(new (std::nothrow) uint8_t[size]);
    if (!c) return false;
    try {
      chunks.push_back({std::move(c), size});
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }
};

struct ChunkDest {
  jpeg_destination_mgr pub;
  Output* out;
};

void next_chunk(j_compress_ptr c) {
  auto* d = reinterpret_cast<ChunkDest*>(c->dest);
  if (!d->out->add_chunk()) ERREXIT(c, JERR_OUT_OF_MEMORY);
  d->pub.next_output_byte = d->out->chunks.back().data.get();
  d->pub.free_in_buffer = d->out->chunks.back().size;
}

void dest_init(j_compress_ptr c) { next_chunk(c); }

boolean dest_empty(j_compress_ptr c) {
  next_chunk(c);
  return TRUE;
}

void dest_term(j_compress_ptr c) {
  auto* d = reinterpret_cast<ChunkDest*>(c->dest);
  d->out->last_used = d->out->chunks.back().size - d->pub.free_in_buffer;
}

// What one encoder run needs; everything is owned by the caller, so a failure that jumps out of
// libjpeg leaves nothing to destroy.
struct Job {
  uint32_t width = 0, height = 0;
  int quality = 0;
  const std::vector<AppSegment>* segments = nullptr;
  const Image* image = nullptr;  // RGB
  Output* out = nullptr;
  char* message = nullptr;  // JMSG_LENGTH_MAX bytes
};

void write_rows(j_compress_ptr c, JSAMPROW* rows, JDIMENSION n) {
  JDIMENSION done = 0;
  while (done < n) done += jpeg_write_scanlines(c, rows + done, n - done);
}

bool run(const Job& job) {
  jpeg_compress_struct c;
  JpegErrorMgr err;
  ChunkDest dest;
  std::memset(&c, 0, sizeof c);
  c.err = init_jpeg_errors(err, false);  // warnings and traces are not shown anywhere
  if (setjmp(err.jump)) {
    std::memcpy(job.message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&c);
    return false;
  }
  jpeg_create_compress(&c);
  dest.out = job.out;
  dest.pub.init_destination = dest_init;
  dest.pub.empty_output_buffer = dest_empty;
  dest.pub.term_destination = dest_term;
  c.dest = &dest.pub;

  c.image_width = job.width;
  c.image_height = job.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, job.quality, TRUE);
  c.optimize_coding = FALSE;
  c.restart_interval = 0;
  c.restart_in_rows = 0;
  c.smoothing_factor = 0;
  c.write_JFIF_header = TRUE;
  c.JFIF_major_version = 1;
  c.JFIF_minor_version = 2;
  c.density_unit = 0;
  c.X_density = 1;
  c.Y_density = 1;
  for (int i = 0; i < 3; ++i) c.comp_info[i].h_samp_factor = c.comp_info[i].v_samp_factor = 1;

  jpeg_start_compress(&c, TRUE);
  for (const AppSegment& s : *job.segments) {
    jpeg_write_marker(&c, JPEG_APP0 + (s.marker - 0xE0), s.data.data(),
                      static_cast<unsigned>(s.data.size()));
  }

  JSAMPROW ptrs[16];
  const size_t stride = job.image->stride();
  auto* base = const_cast<uint8_t*>(job.image->bytes().data());  // libjpeg only reads it
  for (uint32_t y = 0; y < job.height; y += 16) {
    const uint32_t n = std::min<uint32_t>(16, job.height - y);
    for (uint32_t i = 0; i < n; ++i) ptrs[i] = base + size_t(y + i) * stride;
    write_rows(&c, ptrs, n);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  return true;
}

std::optional<FormatsError> check_sides(uint32_t width, uint32_t height) {
  if (auto ok = Image::check_size(width, height); !ok) return FormatsError::from_core(ok.error());
  return std::nullopt;
}

int clamp_quality(uint8_t q) { return std::clamp<int>(q, 1, 100); }

std::expected<ByteVec, FormatsError> finish(Job& job) {
  char message[JMSG_LENGTH_MAX] = {};
  Output chunks;
  job.out = &chunks;
  job.message = message;
  if (!run(job)) return std::unexpected(FormatsError::jpeg_encoding(message));
  size_t total = chunks.last_used;
  for (size_t i = 0; i + 1 < chunks.chunks.size(); ++i) total += chunks.chunks[i].size;
  ByteVec out;
  try {
    out.reserve(total);
  } catch (const std::bad_alloc&) {
    return std::unexpected(FormatsError::from_core(CoreError::out_of_memory(total)));
  }
  for (size_t i = 0; i < chunks.chunks.size(); ++i) {
    Output::Chunk& c = chunks.chunks[i];
    const size_t n = i + 1 < chunks.chunks.size() ? c.size : chunks.last_used;
    out.insert(out.end(), c.data.get(), c.data.get() + n);
    c.data.reset();  // so the output is held about once, not twice, while it is joined
  }
  return out;
}

}  // namespace

bool is_rgb_profile(std::span<const uint8_t> icc) {
  return icc.size() > 127 && std::memcmp(icc.data() + 16, "RGB ", 4) == 0;
}

std::optional<std::vector<AppSegment>> icc_segments(std::span<const uint8_t> icc) {
  const size_t pieces = (icc.size() + kIccPiece - 1) / kIccPiece;
  if (pieces > kIccMaxPieces) return std::nullopt;
  std::vector<AppSegment> out;
  out.reserve(pieces);
  for (size_t i = 0; i < pieces; ++i) {
    const size_t at = i * kIccPiece;
    const size_t len = std::min(kIccPiece, icc.size() - at);
    AppSegment s{0xE2, {}};
    s.data.reserve(14 + len);
    constexpr std::string_view sig{"ICC_PROFILE\0", 12};
    s.data.assign(sig.begin(), sig.end());
    s.data.push_back(uint8_t(i + 1));
    s.data.push_back(uint8_t(pieces));
    s.data.insert(s.data.end(), icc.begin() + ptrdiff_t(at), icc.begin() + ptrdiff_t(at + len));
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<AppSegment> metadata_segments(const ImageMetadata& metadata, uint32_t width,
                                          uint32_t height,
                                          const std::optional<std::string>& software) {
  std::vector<AppSegment> out;

  const std::optional<ByteVec> exif = exif_for_save(
      metadata.exif ? std::optional<std::span<const uint8_t>>(*metadata.exif) : std::nullopt,
      {.upright = true,
       .dimensions = std::pair{width, height},
       .software = software ? std::optional<std::string_view>(*software) : std::nullopt});
  if (exif && exif->size() + 6 <= kMaxSegmentData) {
    AppSegment s{0xE1, {'E', 'x', 'i', 'f', 0, 0}};
    s.data.insert(s.data.end(), exif->begin(), exif->end());
    out.push_back(std::move(s));
  }

  if (metadata.xmp && !xmp_excluded(*metadata.xmp)) {
    ByteVec payload = xmp_app1_payload(*metadata.xmp);
    if (payload.size() <= kMaxSegmentData) out.push_back({0xE1, std::move(payload)});
  }

  if (metadata.icc && is_rgb_profile(*metadata.icc)) {
    if (auto chunks = icc_segments(*metadata.icc)) {
      for (auto& c : *chunks) out.push_back(std::move(c));
    }
  }
  return out;
}

// The conversion is the export's main cost beside the encoder itself: with AVX2 GCC vectorises the
// 32-bit products, which plain SSE2 can't, so the function is built for both and picked at load.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default"), optimize("tree-vectorize")))
#endif
void rgb_to_ycbcr(const uint8_t* __restrict rgb, uint8_t* __restrict y, uint8_t* __restrict cb,
                  uint8_t* __restrict cr, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int32_t r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
    y[i] = uint8_t((19595 * r + 38470 * g + 7471 * b + 32767) >> 16);
    cb[i] = uint8_t((-11059 * r - 21709 * g + 32768 * b + 8421375) >> 16);
    cr[i] = uint8_t((32768 * r - 27439 * g - 5329 * b + 8421375) >> 16);
  }
}

// The largest profile a whole picture carries. These pictures (previews, thumbnails) are shown on
// screen and served again on every view; a screen profile takes a few kilobytes and a device
// profile with tables some hundreds, while a profile of many megabytes would outweigh the picture
// many times over. The export still carries it.
constexpr size_t kMaxShownProfile = size_t(1) << 20;

std::expected<ByteVec, FormatsError> encode_jpeg(const Image& img, uint8_t quality,
                                                 std::optional<std::span<const uint8_t>> icc) {
  if (auto e = check_sides(img.width(), img.height())) return std::unexpected(*e);
  std::vector<AppSegment> segments;
  if (icc && icc->size() <= kMaxShownProfile && is_rgb_profile(*icc)) {
    if (auto chunks = icc_segments(*icc)) segments = std::move(*chunks);
  }
  Job job;
  job.width = img.width();
  job.height = img.height();
  job.quality = clamp_quality(quality);
  job.segments = &segments;
  job.image = &img;
  return finish(job);
}

std::expected<ByteVec, FormatsError> encode_rows(uint32_t width, uint32_t height,
                                                 const RowSource& rows, const JpegOptions& options,
                                                 const ImageMetadata& metadata) {
  if (auto e = check_sides(width, height)) return std::unexpected(*e);
  std::vector<AppSegment> segments;
  if (options.keep_metadata)
    segments = metadata_segments(metadata, width, height, options.software);

  JpegFrame frame;
  frame.width = width;
  frame.height = height;
  frame.quality = clamp_quality(options.quality);
  frame.subsample = options.quality < 90;
  return encode_frame(frame, rows, segments);
}

}  // namespace bw
