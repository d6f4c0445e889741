// JPEG decoding with libjpeg-turbo, straight into the upright output picture.

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include "formats/decode_job.hpp"

namespace bw {

namespace {

// libjpeg's default error handler ends the process; ours jumps back with the message.
struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  jpeg_progress_mgr progress;
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegErr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings that mean the coded picture is damaged: libjpeg would go on and fill what it cannot
// decode with grey, at the cost of decoding every remaining row of a header that may be huge.
// The others (extra bytes before a marker, odd SOS fields of a sequential file, an unknown JFIF
// revision or Adobe transform, a bad ICC chunk) leave the pixels intact.
bool is_damage(int code) {
  switch (code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:  // e.g. AC scans with no DC scan: a few bytes a whole pass
      return true;
    default:
      return false;
  }
}

void on_message(j_common_ptr cinfo, int level) {
  if (level == -1 && is_damage(cinfo->err->msg_code)) on_error(cinfo);
}

// No real photo has anywhere near this many scans; a file that repeats its scans makes every
// repeat a pass over the whole picture.
constexpr int kMaxScans = 100;

// Called by libjpeg before each row of MCUs it decodes, in every scan.
void on_progress(j_common_ptr common) {
  auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
  if (cinfo->input_scan_number > kMaxScans) {
    std::snprintf(reinterpret_cast<JpegErr*>(cinfo->err)->message, JMSG_LENGTH_MAX,
                  "JPEG file with more than %d scans", kMaxScans);
    std::longjmp(reinterpret_cast<JpegErr*>(cinfo->err)->jump, 1);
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
      on_error(common);
    }
  }
}

jpeg_saved_marker_ptr find_marker(j_decompress_ptr cinfo, int code, const char* prefix,
                                  size_t len) {
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m != nullptr; m = m->next) {
    if (m->marker == code && m->data_length >= len && std::memcmp(m->data, prefix, len) == 0) {
      return m;
    }
  }
  return nullptr;
}

std::optional<ByteVec> marker_tail(jpeg_saved_marker_ptr m, size_t skip) {
  if (m == nullptr || m->data_length <= skip) return std::nullopt;
  return ByteVec(m->data + skip, m->data + m->data_length);
}

// Everything the decoding keeps across the jump lives here, outside the setjmp frame.
struct JpegJob : DecodeOutput {
  std::span<const uint8_t> file;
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
bool run(JpegJob& job, jpeg_decompress_struct& cinfo, JpegErr& err) {
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  err.progress = {};
  err.progress.progress_monitor = on_progress;
  cinfo.progress = &err.progress;
  jpeg_mem_src(&cinfo, job.file.data(), static_cast<unsigned long>(job.file.size()));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);

  if (auto ok = check_header_size(cinfo.image_width, cinfo.image_height, *job.limits); !ok) {
    job.error = ok.error();
    return true;
  }
  static const char exif_id[] = "Exif\0\0";
  static const char xmp_id[] = "http://ns.adobe.com/xap/1.0/";  // with its NUL: 29 bytes
  job.meta.exif = marker_tail(find_marker(&cinfo, JPEG_APP0 + 1, exif_id, 6), 6);
  JOCTET* icc = nullptr;
  unsigned int icc_len = 0;
  if (jpeg_read_icc_profile(&cinfo, &icc, &icc_len) && icc != nullptr && icc_len > 0) {
    job.meta.icc = ByteVec(icc, icc + icc_len);
  }
  std::free(icc);
  job.meta.xmp =
      marker_tail(find_marker(&cinfo, JPEG_APP0 + 1, xmp_id, sizeof(xmp_id)), sizeof(xmp_id));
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
  JpegErr err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.emit_message = on_message;
  err.message[0] = 0;
  bool ok = run(job, cinfo, err);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return std::unexpected(FormatsError::image(err.message));
  return take_result(job);
}

}  // namespace bw
