/*
 * Adapts libjpeg's error handling. init_jpeg_errors installs handlers that send fatal errors, and
 * for decoders also damage warnings, to jpeg_fail. jpeg_fail formats libjpeg's message into the
 * JpegErrorMgr and longjmps back to the caller's setjmp. Damage means membership in kDamage,
 * matched either by message code or, for text, by the fixed prefix of that code's message format.
 */
#include "formats/jpeg/libjpeg_support.hpp"

#include <array>

// clang-format off
#include <jerror.h>
// clang-format on

namespace bw {

namespace {

constexpr std::array kDamage = {
    JWRN_JPEG_EOF,          JWRN_HIT_MARKER,  JWRN_HUFF_BAD_CODE,
    JWRN_ARITH_BAD_CODE,    JWRN_MUST_RESYNC,
    JWRN_BOGUS_PROGRESSION,  // e.g. AC scans with no DC scan: a few bytes a whole pass
};

void on_message(j_common_ptr cinfo, int level) {
  // libjpeg reports warnings at level -1; damage warnings become failures, and all other messages
  // are dropped.
  if (level == -1 && is_jpeg_damage(cinfo->err->msg_code)) jpeg_fail(cinfo);
}

void ignore_message(j_common_ptr, int) {}
void no_output(j_common_ptr) {}

}  // namespace

jpeg_error_mgr* init_jpeg_errors(JpegErrorMgr& err, bool damage_fails) {
  jpeg_error_mgr* mgr = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = damage_fails ? on_message : ignore_message;
  err.mgr.output_message = no_output;
  err.message[0] = 0;
  return mgr;
}

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  // This cast works because mgr is JpegErrorMgr's first member and init_jpeg_errors pointed
  // cinfo->err at it.
  auto* err = reinterpret_cast<JpegErrorMgr*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

bool is_jpeg_damage(int msg_code) {
  for (int code : kDamage) {
    if (code == msg_code) return true;
  }
  return false;
}

bool is_jpeg_damage_text(std::string_view text) {
  jpeg_error_mgr table;
  jpeg_std_error(&table);
  for (int code : kDamage) {
    // Codes past the end of this libjpeg's message table are skipped rather than read out of
    // range.
    if (code <= table.last_jpeg_message) {
      // The message's fixed text, up to its first argument.
      const std::string_view format = table.jpeg_message_table[code];
      // With no '%', find returns npos and the whole format is kept; an empty prefix is skipped
      // because every text would start with it.
      const std::string_view fixed = format.substr(0, format.find('%'));
      if (!fixed.empty() && text.starts_with(fixed)) return true;
    }
  }
  return false;
}

}  // namespace bw
