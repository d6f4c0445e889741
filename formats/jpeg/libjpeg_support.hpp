#pragma once

// What every libjpeg user here shares: the error manager that jumps back with libjpeg's message
// instead of ending the process, and the one rule for which warnings mean damaged coded data.

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t first
#include <optional>
#include <string_view>

// clang-format off
#include <jpeglib.h>
// clang-format on

namespace bw {

struct JpegErrorMgr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Sets up `err` for a decoder (`damage_fails`: a damage warning fails like an error) or an
// encoder (warnings are dropped), and returns what goes into the object's `err`. Each libjpeg
// call goes after `if (setjmp(err.jump))`, which is reached again with the message on failure.
jpeg_error_mgr* init_jpeg_errors(JpegErrorMgr& err, bool damage_fails);

// Fails the libjpeg call in progress with the text of the message code set in `cinfo->err`.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo);

// Whether a warning's message code means the coded picture is damaged: libjpeg would go on and
// fill what it cannot decode with grey. The others (extra bytes before a marker, odd SOS fields of
// a sequential file, an unknown JFIF revision or Adobe transform, a bad ICC chunk) leave the
// pixels intact.
bool is_jpeg_damage(int msg_code);

// The same rule for a warning known only by its text, as libtiff's JPEG codec passes it on.
bool is_jpeg_damage_text(std::string_view text);

}  // namespace bw
