// JPEG decoding with libjpeg-turbo, straight into the upright output picture.

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "formats/decode_job.hpp"
#include "formats/jpeg/libjpeg_support.hpp"

namespace bw {

namespace {

// No real photo has anywhere near this many scans; a file that repeats its scans makes every
// repeat a pass over the whole picture.
constexpr int kMaxScans = 100;

// Called by libjpeg before each row of MCUs it decodes, in every scan.
void on_progress(j_common_ptr common) {
  auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  if (cinfo->input_scan_number > kMaxScans) {
    auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
    std::snprintf(err->message, JMSG_LENGTH_MAX, "JPEG file with more than %d scans", kMaxScans);
    std::longjmp(err->jump, 1);
  }
  // The arithmetic decoder meets the next marker silently and goes on with zeros: its encoder
  // leaves out trailing zero bytes, so that is normal near the end of a scan (or of a restart
  // interval), but a scan whose data ends well before its rows do is damaged.
  const int marker = cinfo->unread_marker;
  const bool restart = marker >= JPEG_RST0 && marker <= JPEG_RST0 + 7;
  if (cinfo->arith_code && marker != 0 && !restart &&
      cinfo->input_iMCU_row < cinfo->total_iMCU_rows) {
    const JDIMENSION left = cinfo->total_iMCU_rows - cinfo->input_iMCU_row;
    if (left > std::max<JDIMENSION>(1, cinfo->total_iMCU_rows / 8)) {
      cinfo->err->msg_code = JWRN_HIT_MARKER;
      jpeg_fail(common);
    }
  }
}

// The APP1 and APP2 segments the metadata comes from. libjpeg's own saving appends each segment
// to its list by walking it, which costs the square of their number; this keeps only segments
// with the signatures read, and reads the others away.
struct AppSegments {
  std::optional<ByteVec> exif, xmp;  // the first segment with each signature, whole
  std::vector<ByteVec> icc;          // every ICC chunk, whole, in file order
  bool icc_bogus = false;    // more chunks than sequence numbers: libjpeg's reading refuses them
  bool header_read = false;  // segments met between scans are read away
};

constexpr std::string_view kExifId("Exif\0\0", 6);
constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/", 29);  // with its NUL
constexpr std::string_view kIccId("ICC_PROFILE", 12);                   // with its NUL
constexpr size_t kIccHeader = 14;  // signature, sequence number, count
constexpr size_t kIccMaxChunks = 255;

// The next byte of the data; at its end the source manager warns and fails the decoding.
uint8_t next_byte(j_decompress_ptr cinfo) {
  jpeg_source_mgr* src = cinfo->src;
  if (src->bytes_in_buffer == 0) (*src->fill_input_buffer)(cinfo);
  --src->bytes_in_buffer;
  return *src->next_input_byte++;
}

bool starts_with(std::span<const uint8_t> data, std::string_view id) {
  return data.size() >= id.size() && std::memcmp(data.data(), id.data(), id.size()) == 0;
}

// An APP1 or APP2 segment, in libjpeg's place (the decoding's source never suspends). Keeps no
// object with a destructor in its own frame, since running out of data jumps out of it.
boolean read_app_segment(j_decompress_ptr cinfo) {
  auto& kept = *static_cast<AppSegments*>(cinfo->client_data);
  const int marker = cinfo->unread_marker;
  const uint32_t hi = next_byte(cinfo);
  const int64_t length = int64_t(hi << 8 | next_byte(cinfo)) - 2;
  if (length <= 0) return TRUE;  // a bogus length word: libjpeg's saving skips it too
  // Enough of the head to tell the signature.
  std::array<uint8_t, kXmpId.size()> bytes;
  const std::span<uint8_t> head(bytes.data(), size_t(std::min<int64_t>(length, bytes.size())));
  for (uint8_t& b : head) b = next_byte(cinfo);
  ByteVec* keep = nullptr;
  if (kept.header_read) {
    // nothing kept
  } else if (marker == JPEG_APP0 + 1 && !kept.exif && starts_with(head, kExifId)) {
    keep = &kept.exif.emplace();
  } else if (marker == JPEG_APP0 + 1 && !kept.xmp && starts_with(head, kXmpId)) {
    keep = &kept.xmp.emplace();
  } else if (marker == JPEG_APP0 + 2 && length >= int64_t(kIccHeader) &&
             starts_with(head, kIccId) && !kept.icc_bogus) {
    if (kept.icc.size() == kIccMaxChunks) {
      kept.icc_bogus = true;
      kept.icc.clear();
    } else {
      keep = &kept.icc.emplace_back();
    }
  }
  const long rest = long(length - int64_t(head.size()));
  if (keep == nullptr) {
    if (rest > 0) (*cinfo->src->skip_input_data)(cinfo, rest);
    return TRUE;
  }
  keep->resize(size_t(length));
  std::copy(head.begin(), head.end(), keep->begin());
  for (size_t i = head.size(); i < keep->size(); ++i) (*keep)[i] = next_byte(cinfo);
  return TRUE;
}

std::optional<ByteVec> tail(const std::optional<ByteVec>& segment, size_t skip) {
  if (!segment || segment->size() <= skip) return std::nullopt;
  return ByteVec(segment->begin() + ptrdiff_t(skip), segment->end());
}

// The ICC profile from its chunks, as libjpeg's jpeg_read_icc_profile joins them: all the chunks
// one count declares, each sequence number once, and not empty.
std::optional<ByteVec> join_icc(const AppSegments& kept) {
  if (kept.icc_bogus || kept.icc.empty()) return std::nullopt;
  unsigned count = 0;
  std::array<const ByteVec*, kIccMaxChunks + 1> by_seq{};
  for (const ByteVec& c : kept.icc) {
    if (count == 0) {
      count = c[13];
    } else if (count != c[13]) {
      return std::nullopt;
    }
    const unsigned seq = c[12];
    if (seq == 0 || seq > count || by_seq[seq] != nullptr) return std::nullopt;
    by_seq[seq] = &c;
  }
  if (count == 0) return std::nullopt;
  ByteVec profile;
  for (unsigned seq = 1; seq <= count; ++seq) {
    if (by_seq[seq] == nullptr) return std::nullopt;
    profile.insert(profile.end(), by_seq[seq]->begin() + kIccHeader, by_seq[seq]->end());
  }
  if (profile.empty()) return std::nullopt;
  return profile;
}

// Everything the decoding keeps across the jump lives here, outside the setjmp frame.
struct JpegJob : DecodeOutput {
  std::span<const uint8_t> file;
  AppSegments segments;
  jpeg_progress_mgr progress;
  const DecodeLimits* limits = nullptr;
  std::vector<uint8_t> row;   // one stored row when it can't be decoded in place
  std::vector<uint8_t> cmyk;  // one CMYK row
};

void convert_cmyk(const uint8_t* src, uint8_t* dst, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
    uint32_t k = inverted ? src[3] : 255u - src[3];
    for (int c = 0; c < 3; ++c) {
      uint32_t v = inverted ? src[c] : 255u - src[c];
      dst[c] = uint8_t((v * k + 127) / 255);
    }
  }
}

// Keeps no object with a destructor in its own frame, so the error jump skips nothing. Returns
// false when libjpeg failed (message in err).
bool run(JpegJob& job, jpeg_decompress_struct& cinfo, JpegErrorMgr& err) {
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  job.progress = {};
  job.progress.progress_monitor = on_progress;
  cinfo.progress = &job.progress;
  cinfo.client_data = &job.segments;
  jpeg_mem_src(&cinfo, job.file.data(), static_cast<unsigned long>(job.file.size()));
  jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 1, read_app_segment);
  jpeg_set_marker_processor(&cinfo, JPEG_APP0 + 2, read_app_segment);
  jpeg_read_header(&cinfo, TRUE);

  if (auto ok = check_header_size(cinfo.image_width, cinfo.image_height, *job.limits); !ok) {
    job.error = ok.error();
    return true;
  }
  job.meta.exif = tail(job.segments.exif, kExifId.size());
  job.meta.icc = join_icc(job.segments);
  job.meta.xmp = tail(job.segments.xmp, kXmpId.size());
  job.segments = {};
  job.segments.header_read = true;
  if (job.meta.exif) job.orientation = exif_orientation(*job.meta.exif);

  bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
  cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&cinfo);
  if (!make_canvas(job, cinfo.output_width, cinfo.output_height, job.orientation)) return true;
  const uint32_t width = cinfo.output_width;
  job.row.resize(size_t(width) * 3);
  if (cmyk) job.cmyk.resize(size_t(width) * 4);
  while (cinfo.output_scanline < cinfo.output_height) {
    uint32_t y = cinfo.output_scanline;
    std::span<uint8_t> direct = cmyk ? std::span<uint8_t>() : job.canvas->direct_row(y);
    if (!direct.empty()) {
      // A whole group of rows straight into the picture spares libjpeg its own row buffer.
      JSAMPROW rows[16];
      const uint32_t n = std::min<uint32_t>(
          {uint32_t(std::clamp(cinfo.rec_outbuf_height, 1, 16)), cinfo.output_height - y});
      for (uint32_t i = 0; i < n; ++i) rows[i] = job.canvas->direct_row(y + i).data();
      jpeg_read_scanlines(&cinfo, rows, n);
      continue;
    }
    JSAMPROW target = cmyk ? job.cmyk.data() : !direct.empty() ? direct.data() : job.row.data();
    jpeg_read_scanlines(&cinfo, &target, 1);
    if (cmyk) convert_cmyk(job.cmyk.data(), job.row.data(), width, cinfo.saw_Adobe_marker);
    if (direct.empty()) job.canvas->put_row(y, job.row.data());
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

}  // namespace

std::expected<DecodedImage, FormatsError> decode_jpeg(std::span<const uint8_t> file,
                                                      const DecodeLimits& limits) {
  auto format = sniff_format(file);
  if (!format) return std::unexpected(FormatsError::not_jpeg("unknown format"));
  switch (*format) {
    case SourceFormat::Jpeg:
      break;
    case SourceFormat::Png:
      return std::unexpected(FormatsError::not_jpeg("Png"));
    case SourceFormat::Tiff:
      return std::unexpected(FormatsError::not_jpeg("Tiff"));
    case SourceFormat::Heif:
      return std::unexpected(FormatsError::not_jpeg("Heif"));
  }
  JpegJob job;
  job.file = file;
  job.limits = &limits;
  jpeg_decompress_struct cinfo;
  JpegErrorMgr err;
  cinfo.err = init_jpeg_errors(err, true);
  bool ok = run(job, cinfo, err);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return std::unexpected(FormatsError::image(err.message));
  return take_result(job);
}

}  // namespace bw
