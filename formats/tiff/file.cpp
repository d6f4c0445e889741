// libtiff over the file's bytes, mapped, and the texts of its failures: the first error it
// reports is kept, and the warnings of codecs that cover damage up fail the read.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "formats/jpeg/libjpeg_support.hpp"
#include "formats/tiff/read.hpp"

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

// The name libtiff gives the file: the module of the texts some codecs give without one of their
// own (LZW's damage among them).
constexpr const char* kFileName = "memory";

// The first of the fields that size a picture and its tiles that is 0 (a missing one reads 0),
// or empty where none is: what leaves libtiff no strip, tile or row to read.
std::string zero_dimension(TIFF* t, bool tiled) {
  const struct {
    ttag_t tag;
    const char* name;
    bool tiles_only;
    uint32_t unset;
  } fields[] = {
      {TIFFTAG_IMAGEWIDTH, "ImageWidth", false, 0}, {TIFFTAG_IMAGELENGTH, "ImageLength", false, 0},
      {TIFFTAG_TILEWIDTH, "TileWidth", true, 0},    {TIFFTAG_TILELENGTH, "TileLength", true, 0},
      {TIFFTAG_IMAGEDEPTH, "ImageDepth", true, 1},
  };
  for (const auto& f : fields) {
    if (f.tiles_only && !tiled) continue;
    uint32_t v = f.unset;  // left as it is where the field is not set
    TIFFGetField(t, f.tag, &v);
    if (v == 0) return f.name;
  }
  return {};
}

int on_error(TIFF* t, void* user, const char* module, const char* fmt, va_list ap) {
  auto* f = static_cast<MemFile*>(user);
  if (f->message.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    f->module = module != nullptr ? module : "";
    f->message = !f->module.empty() ? f->module + ": " + buf : buf;
    // libtiff names no field here, but its directory, still read, shows which one is 0. A width
    // of 0 leaves strips their rows, and fails first as a scanline of no bytes.
    const std::string_view text(buf);
    if (t != nullptr && f->module == "TIFFReadDirectory" &&
        text.starts_with("Cannot handle zero number of")) {
      f->field = zero_dimension(t, text.ends_with("tiles"));
    } else if (t != nullptr && f->module.starts_with("TIFFScanlineSize") &&
               text.starts_with("Computed scanline size is zero")) {
      f->field = zero_dimension(t, false);
    }
  }
  return 1;  // handled: nothing goes to stderr
}

// What a failure libtiff reports means, by the module that reports it.
enum class Cause : uint8_t {
  damaged,    // a codec met data it cannot decode
  misplaced,  // a strip's or tile's place or size in the file is wrong
  scans,      // JPEG data of more scans than libtiff reads
  said,       // the file as a whole, in the table's words
};

struct ModuleCause {
  std::string_view module;  // the module's name, or the start of it where `prefix`
  bool prefix;
  Cause cause;
  // The kind of coded data, for damage. For `said`, the words: "{}" stands for the first number
  // in libtiff's text, "{name}" for the first name it quotes, or where it quotes none, the field
  // its directory shows at fault; words of a name are for texts that have one.
  const char* coding;
  std::string_view text = {};  // where given, only the module's texts that start so
};

// The one table of libtiff's modules whose texts reach the user in words of their own; of one
// module, the entries for some of its texts come before the one for all. The deflate check's
// failures (deflate.cpp) are worded here too, under libtiff's module.
constexpr ModuleCause kModules[] = {
    // The first directory and the values of its fields.
    {"TIFFFetchDirectory", false, Cause::said, "damaged file: its first directory is empty",
     "Sanity check on directory count failed, zero tag"},
    {"TIFFFetchDirectory", false, Cause::said, "damaged file: it ends before its first directory",
     "Can not read TIFF directory count"},
    {"TIFFFetchDirectory", false, Cause::said, "damaged file: it ends within its first directory",
     "Can not read TIFF directory"},
    {"TIFFFetchDirectory", false, Cause::said, "damaged file: its first directory cannot be read"},
    {"TIFFReadDirectory", false, Cause::said,
     "samples of different sizes in one pixel, which this program does not read",
     "Cannot handle different values per sample for \"BitsPerSample\""},
    {"TIFFReadDirectory", false, Cause::said,
     "samples of different kinds in one pixel, which this program does not read",
     "Cannot handle different values per sample for \"SampleFormat\""},
    {"TIFFReadDirectory", false, Cause::said,
     "samples whose {name} differs in one pixel, which this program does not read",
     "Cannot handle different values per sample"},
    {"TIFFReadDirectory", false, Cause::said,
     "damaged file: {name} is 0 or missing in its first directory", "Cannot handle zero number of"},
    {"TIFFReadDirectory", false, Cause::said,
     "damaged file: a field of its first directory cannot be read"},
    {"MissingRequired", false, Cause::said, "damaged file: its first directory has no {name}"},
    // The places and sizes of strips and tiles in the first directory.
    {"TIFFFetchStripThing", false, Cause::said,
     "damaged file: {name} of the wrong type in its first directory", "Incompatible type for"},
    {"TIFFFetchStripThing", false, Cause::said,
     "damaged file: the {name} of its first directory lie past the file's end",
     "IO error during reading of"},
    {"TIFFFetchStripThing", false, Cause::said,
     "damaged file: far too many {name} in its first directory", "Sanity check on size of"},
    {"TIFFFetchStripThing", false, Cause::said,
     "damaged file: the places or sizes of its strips or tiles cannot be read"},
    {"_TIFFVSetField", false, Cause::said, "damaged file: a value that cannot be ({name} {})",
     "Bad value"},
    {"_TIFFVSetField", false, Cause::said, "damaged file: a value that cannot be"},
    {"PredictorSetup", false, Cause::said,
     "coded with a predictor this program does not read (predictor {})", "\"Predictor\" value"},
    {"PredictorSetup", false, Cause::said,
     "coded with differences of samples of {} bits, which this program does not read",
     "Horizontal differencing"},
    {"PredictorSetup", false, Cause::said,
     "coded with floating-point differences of samples that are not floating point, which this "
     "program does not read",
     "Floating point"},
    {"PredictorSetup", false, Cause::said, "coded with a predictor this program does not read"},
    // Strips and tiles.
    {kFileName, false, Cause::damaged, nullptr},
    {"ZIPDecode", false, Cause::damaged, "deflate"},
    {"LZW", true, Cause::damaged, "LZW"},
    {"PackBits", true, Cause::damaged, "PackBits"},
    {"ZSTD", true, Cause::damaged, "zstd"},
    {"LZMA", true, Cause::damaged, "LZMA"},
    {"WebP", true, Cause::damaged, "WebP"},
    {"LERC", true, Cause::damaged, "LERC"},
    {"JBIG", true, Cause::damaged, "JBIG"},
    {"PixarLog", true, Cause::damaged, "PixarLog"},
    {"LogL", true, Cause::damaged, "LogLuv"},
    {"LogLuv", true, Cause::damaged, "LogLuv"},
    {"SGILog", true, Cause::damaged, "LogLuv"},
    {"Thunder", true, Cause::damaged, "ThunderScan"},
    {"NeXT", true, Cause::damaged, "NeXT"},
    {"Fax3", true, Cause::damaged, "fax"},
    {"Fax4", true, Cause::damaged, "fax"},
    {"OJPEG", true, Cause::damaged, "old-style JPEG"},
    {"TIFFjpeg_progress_monitor", false, Cause::scans, nullptr},
    {"JPEG", true, Cause::damaged, "JPEG"},
    {"LibJpeg", false, Cause::damaged, "JPEG"},
    // The sizes of strips, tiles and rows, from fields that do not agree.
    {"TIFFVStripSize", true, Cause::damaged, nullptr},
    {"TIFFScanlineSize", true, Cause::said,
     "damaged file: {name} is 0 or missing in its first directory",
     "Computed scanline size is zero"},
    {"TIFFScanlineSize", true, Cause::damaged, nullptr},
    {"TIFFVTileSize", true, Cause::damaged, nullptr},
    {"TIFFTileRowSize", true, Cause::damaged, nullptr},
    {"TIFFTileSize", true, Cause::damaged, nullptr},
    {"TIFFFillStrip", false, Cause::misplaced, nullptr},
    {"TIFFFillTile", false, Cause::misplaced, nullptr},
    {"TIFFReadRawStrip", true, Cause::misplaced, nullptr},
    {"TIFFReadRawTile", true, Cause::misplaced, nullptr},
    {"TIFFStartStrip", false, Cause::misplaced, nullptr},
    {"TIFFStartTile", false, Cause::misplaced, nullptr},
    {"TIFFReadEncodedStrip", false, Cause::misplaced, nullptr},
    {"TIFFReadEncodedTile", false, Cause::misplaced, nullptr},
    {"TIFFReadTile", false, Cause::misplaced, nullptr},
    {"TIFFReadScanline", false, Cause::misplaced, nullptr},
    {"TIFFCheckRead", false, Cause::misplaced, nullptr},
};

// The text libtiff gave under its module, without the file's name some texts start with.
std::string_view text_of(std::string_view message, std::string_view module) {
  std::string_view text = module.empty() ? message : message.substr(module.size() + 2);
  const std::string_view file = kFileName;
  if (text.starts_with(file) && text.substr(file.size()).starts_with(": ")) {
    text.remove_prefix(file.size() + 2);
  }
  return text;
}

// The name of a field a text is of: the first it quotes, else `field`.
std::string_view name_in(std::string_view text, std::string_view field) {
  const size_t open = text.find('"'), close = text.find('"', open + 1);
  return close == std::string_view::npos ? field : text.substr(open + 1, close - open - 1);
}

const ModuleCause* cause_of(std::string_view module, std::string_view text,
                            std::string_view field = {}) {
  for (const ModuleCause& m : kModules) {
    if ((m.prefix ? module.starts_with(m.module) : module == m.module) &&
        text.starts_with(m.text) &&
        (m.cause != Cause::said || !std::string_view(m.coding).contains("{name}") ||
         !name_in(text, field).empty())) {
      return &m;
    }
  }
  return nullptr;
}

const ModuleCause* cause_of(const MemFile& f) {
  return f.message.empty() ? nullptr : cause_of(f.module, text_of(f.message, f.module), f.field);
}

// The table's words for the file as a whole, their "{}" and "{name}" from libtiff's `text` (the
// name from `field` where it quotes none).
std::string said(std::string_view words, std::string_view text, std::string_view field) {
  const size_t digit = text.find_first_of("0123456789");
  const std::string_view number =
      digit == std::string_view::npos
          ? std::string_view()
          : text.substr(digit, text.find_first_not_of("0123456789", digit) - digit);
  const std::string_view name = name_in(text, field);
  std::string out(words);
  for (const auto& [mark, value] :
       {std::pair{std::string_view("{name}"), name}, std::pair{std::string_view("{}"), number}}) {
    if (const size_t at = out.find(mark); at != std::string::npos) {
      out.replace(at, mark.size(), value);
    }
  }
  return out;
}

// The words for a cause, at `where` (a strip or tile; empty where none is known), from libtiff's
// `text` (and the `field` its directory shows at fault).
std::string words(const ModuleCause& m, const std::string& where, std::string_view text,
                  std::string_view field = {}) {
  const std::string in = where.empty() ? "" : " in " + where;
  switch (m.cause) {
    case Cause::damaged:
      // A text under the file's name, or of sizes, while the file is opened and judged.
      if (where.empty() && m.coding == nullptr) return "damaged file";
      return std::string("damaged ") + (m.coding != nullptr ? m.coding + std::string(" ") : "") +
             "data" + in;
    case Cause::misplaced:
      return "damaged file: the place or size of " + (where.empty() ? "a strip or tile" : where) +
             " in it is wrong";
    case Cause::scans:
      return "JPEG data of too many scans" + in;
    case Cause::said:
      return said(m.coding, text, field);
  }
  return {};
}

// Whether libtiff's deflate text says the stream ended before its strip or tile was full: zlib
// names no cause where its input ran out (libtiff's text ends where zlib's would be), and libtiff
// says it had not enough data where the stream ended there.
bool deflate_ends_early(const MemFile& mem) {
  const std::string_view text = text_of(mem.message, mem.module);
  return text.ends_with(": ") || text.starts_with("Not enough data");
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
    f->damage_module = module;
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
  if (const ModuleCause* m = cause_of(f)) {
    return FormatsError::image(words(*m, "", text_of(f.message, f.module), f.field));
  }
  return FormatsError::image(f.message.empty() ? fallback : f.message);
}

bool read_failed(bool failed, const MemFile& mem) { return failed || !mem.damage.empty(); }

FormatsError unsupported_compression(uint16_t compression) {
  const TIFFCodec* codec = TIFFFindCODEC(compression);
  return FormatsError::image("compressed with a method this program does not read (" +
                             (codec != nullptr ? std::string(codec->name) + ", " : std::string()) +
                             "compression " + std::to_string(compression) + ")");
}

std::string unit_name(TIFF* t, uint32_t index) {
  return (TIFFIsTiled(t) ? "tile " : "strip ") + std::to_string(index);
}

FormatsError damage_in(TIFF* t, std::string_view module, uint32_t index) {
  const ModuleCause* m = cause_of(module, "");
  return FormatsError::image(m != nullptr ? words(*m, unit_name(t, index), "")
                                          : "damaged data in " + unit_name(t, index));
}

// A library text that ends where its detail would be says what and where instead.
FormatsError read_error(TIFF* t, const MemFile& mem, const char* fallback, uint32_t index) {
  if (mem.message.empty() && !mem.damage.empty()) {
    // libjpeg's texts of damage are its own words, as for JPEG files.
    const ModuleCause* m = cause_of(mem.damage_module, mem.damage);
    if (m != nullptr && m->coding != nullptr && std::string_view(m->coding) == "fax") {
      return FormatsError::image(words(*m, unit_name(t, index), mem.damage));
    }
    return FormatsError::image(mem.damage);
  }
  if (const ModuleCause* m = cause_of(mem)) {
    if (m->coding != nullptr && std::string_view(m->coding) == "deflate" &&
        deflate_ends_early(mem)) {
      return FormatsError::image("damaged or cut short: the deflate data of " +
                                 unit_name(t, index) + " ends early");
    }
    ModuleCause named = *m;
    // A codec's text under the file's name: the codec is the picture's.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    const TIFFCodec* codec = TIFFFindCODEC(compression);
    if (named.coding == nullptr && named.cause == Cause::damaged && codec != nullptr &&
        compression != COMPRESSION_NONE) {
      named.coding = codec->name;
    }
    return FormatsError::image(
        words(named, unit_name(t, index), text_of(mem.message, mem.module), mem.field));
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
