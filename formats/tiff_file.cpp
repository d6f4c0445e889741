// libtiff over the file's bytes, mapped, and the texts of its failures: the first error it
// reports is kept, and the warnings of codecs that cover damage up fail the read.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "formats/libjpeg_support.hpp"
#include "formats/tiff_read.hpp"

namespace bw {

namespace {

tsize_t mem_read(thandle_t h, tdata_t buf, tsize_t size) {
  auto* f = static_cast<MemFile*>(h);
  if (size <= 0 || f->pos >= f->data.size()) return 0;
  uint64_t n = std::min<uint64_t>(uint64_t(size), f->data.size() - f->pos);
  std::memcpy(buf, f->data.data() + f->pos, size_t(n));
  f->pos += n;
  return tsize_t(n);
}
tsize_t mem_write(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t mem_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemFile*>(h);
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->data.size() : 0;
  f->pos = base + off;
  return f->pos;
}
int mem_close(thandle_t) { return 0; }
toff_t mem_size(thandle_t h) { return static_cast<MemFile*>(h)->data.size(); }
int mem_map(thandle_t h, tdata_t* base, toff_t* size) {
  auto* f = static_cast<MemFile*>(h);
  *base = const_cast<uint8_t*>(f->data.data());
  *size = f->data.size();
  return 1;
}
void mem_unmap(thandle_t, tdata_t, toff_t) {}

int on_error(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<MemFile*>(user);
  if (f->message.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->message = module != nullptr && *module ? std::string(module) + ": " + buf : buf;
  }
  return 1;  // handled: nothing goes to stderr
}
// The JPEG codecs only warn about damaged coded data and go on filling the rest of the strip or
// tile with grey, and the fax decoders only warn about bad code words and lines of the wrong
// length and go on with the next line: such a warning is kept and fails the read.
int on_warning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<MemFile*>(user);
  if (!f->damage.empty() || module == nullptr) return 1;
  const std::string_view m(module);
  const bool jpeg = m == "JPEGLib" || m == "LibJpeg";
  const bool fax = m.starts_with("Fax3Decode") || m == "Fax4Decode";
  if (!jpeg && !fax) return 1;
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  const std::string_view text(buf);
  // libjpeg passes on only the first warning of a decoder, so a harmless one would hide any
  // damage after it: here every warning of corrupt data counts.
  if (fax || is_jpeg_damage_text(text) || (jpeg && text.starts_with("Corrupt JPEG data"))) {
    f->damage = buf;
  }
  return 1;
}

}  // namespace

TIFF* open_tiff(MemFile& mem) {
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, on_error, &mem);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, on_warning, &mem);
  // Mapped: libtiff decodes strips and tiles straight from the file's bytes, without a copy.
  TIFF* t = TIFFClientOpenExt("memory", "r", &mem, mem_read, mem_write, mem_seek, mem_close,
                              mem_size, mem_map, mem_unmap, opts);
  TIFFOpenOptionsFree(opts);
  // Where libtiff inflates a strip or tile whole itself, through zlib: libdeflate stops short of
  // the last match of a stream that goes on past the strip or tile, leaving its last bytes
  // unwritten, and libtiff takes that as success.
  uint16_t compression = COMPRESSION_NONE;
  if (t != nullptr && TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression) &&
      (compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE)) {
    TIFFSetField(t, TIFFTAG_DEFLATE_SUBCODEC, DEFLATE_SUBCODEC_ZLIB);
  }
  return t;
}

FormatsError tiff_error(const MemFile& f, const char* fallback) {
  return FormatsError::image(f.message.empty() ? fallback : f.message);
}

bool read_failed(bool failed, const MemFile& mem) { return failed || !mem.damage.empty(); }

std::string unit_name(TIFF* t, uint32_t index) {
  return (TIFFIsTiled(t) ? "tile " : "strip ") + std::to_string(index);
}

// A library text that ends where its detail would be (zlib gives none where a stream ends before
// its strip or tile is full) says what and where instead.
FormatsError read_error(TIFF* t, const MemFile& mem, const char* fallback, uint32_t index) {
  if (mem.message.empty() && !mem.damage.empty()) return FormatsError::image(mem.damage);
  if (mem.message == "ZIPDecode: ZLib error: ") {
    return FormatsError::image("damaged or cut short: the deflate data of " + unit_name(t, index) +
                               " ends early");
  }
  if (mem.message.ends_with(": ") || mem.message.ends_with(", ")) {
    return FormatsError::image(mem.message.substr(0, mem.message.size() - 2) +
                               ": damaged data in " + unit_name(t, index));
  }
  return tiff_error(mem, fallback);
}

std::expected<std::unique_ptr<uint8_t[]>, FormatsError> work_buffer(uint64_t bytes) {
  try {
    return std::make_unique_for_overwrite<uint8_t[]>(size_t(bytes));
  } catch (const std::bad_alloc&) {
    return std::unexpected(FormatsError::from_core(CoreError::out_of_memory(bytes)));
  }
}

}  // namespace bw
