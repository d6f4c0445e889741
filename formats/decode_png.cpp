// PNG decoding with libpng, row by row into the upright output picture.

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "formats/decode_job.hpp"
#include "formats/exif/block.hpp"

namespace bw {

namespace {

// What a walk over the chunk list finds before libpng reads anything.
struct ChunkScan {
  // The file as far as its chunks are whole. libpng sizes (and zero-fills) a chunk's buffer from
  // its length field before it reads the data, so a chunk claiming more bytes than the file has
  // left must end the file before libpng reaches it.
  size_t end = 0;
  // The first eXIf after the image data that libpng would accept (sound CRC, a byte-order mark),
  // so that the orientation is known before the first row is placed.
  std::optional<std::span<const uint8_t>> late_exif;
  // The XMP packet, from the first text chunk of its keyword that reads. libpng is told to skip
  // every text chunk: it would inflate and keep them all, and only this one is used.
  std::optional<ByteVec> xmp;
  // An ICC profile declares more bytes than a profile may have, or the profiles together do
  // (libpng allocates and inflates each one in turn, not only the first), so libpng is told to
  // skip them all.
  bool skip_icc = false;
  // Where the first IDAT chunk starts; 0 when there is none.
  size_t first_idat = 0;
};

bool is_type(const uint8_t* p, const char* name) { return std::memcmp(p, name, 4) == 0; }

// What all text chunks taken together may inflate to.
constexpr size_t kTextBudget = size_t(64) << 20;

// Inflates zlib data into `out` (when given) or only measures it, giving up beyond `limit`
// bytes. Returns the inflated size, or empty when the stream is damaged, cut short or too large.
std::optional<size_t> inflate_into(std::span<const uint8_t> in, uint8_t* out, size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  uint8_t scratch[16384];
  size_t done = 0;
  int rc = Z_OK;
  while (rc == Z_OK && done <= limit) {
    const size_t room = out != nullptr ? std::min<size_t>(limit - done, 1u << 30) : sizeof scratch;
    if (room == 0 && out != nullptr) break;
    z.next_out = out != nullptr ? out + done : scratch;
    z.avail_out = uInt(room);
    rc = inflate(&z, Z_NO_FLUSH);
    done += room - z.avail_out;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END || done > limit) return std::nullopt;
  return done;
}

// The largest ICC profile taken: what a JPEG can carry (254 chunks). The export and the previews
// leave out anything larger.
constexpr size_t kMaxProfile = size_t(254) * 65519;

// The length an iCCP chunk's profile declares in its first four bytes, which libpng allocates and
// inflates in full; empty when the chunk is not laid out as libpng reads it.
std::optional<uint32_t> icc_declared_length(std::span<const uint8_t> data) {
  const auto* nul = static_cast<const uint8_t*>(std::memchr(data.data(), 0, data.size()));
  if (nul == nullptr) return std::nullopt;
  const size_t at = size_t(nul - data.data()) + 2;  // the NUL, then the compression method
  if (at > data.size() || data[at - 1] != 0) return std::nullopt;
  uint8_t head[4];
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = const_cast<Bytef*>(data.data() + at);
  z.avail_in = uInt(data.size() - at);
  z.next_out = head;
  z.avail_out = sizeof head;
  int rc = Z_OK;
  while (rc == Z_OK && z.avail_out > 0 && z.avail_in > 0) rc = inflate(&z, Z_NO_FLUSH);
  const bool whole = z.avail_out == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return get_u32(head, 0, true);
}

// Inflates within `budget`, which is lowered by what the attempt used. Measured first, so that
// the result is allocated once at its size.
std::optional<ByteVec> inflate_capped(std::span<const uint8_t> in, size_t& budget) {
  const auto size = inflate_into(in, nullptr, budget);
  if (!size) {
    budget = 0;  // a stream that is cut short or too large may have cost all of it
    return std::nullopt;
  }
  ByteVec out(*size);
  budget -= *size;
  if (inflate_into(in, out.data(), *size) != size) return std::nullopt;
  return out;
}

// The text of a tEXt, zTXt or iTXt chunk if its keyword is the XMP one and it reads as libpng
// would read it.
std::optional<ByteVec> xmp_text(const uint8_t* type, std::span<const uint8_t> data,
                                size_t& budget) {
  static constexpr std::string_view kKey("XML:com.adobe.xmp\0", 18);
  if (data.size() < kKey.size() || std::memcmp(data.data(), kKey.data(), kKey.size()) != 0) {
    return std::nullopt;
  }
  std::span<const uint8_t> rest = data.subspan(kKey.size());
  if (is_type(type, "tEXt")) return ByteVec(rest.begin(), rest.end());
  if (is_type(type, "zTXt")) {
    if (rest.empty() || rest[0] != 0) return std::nullopt;
    return inflate_capped(rest.subspan(1), budget);
  }
  // iTXt: compression flag and method, then language tag and translated keyword.
  if (rest.size() < 2 || rest[0] > 1 || rest[1] != 0) return std::nullopt;
  const bool compressed = rest[0] == 1;
  rest = rest.subspan(2);
  for (int field = 0; field < 2; ++field) {
    const auto* nul = static_cast<const uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
    if (nul == nullptr) return std::nullopt;
    rest = rest.subspan(size_t(nul - rest.data()) + 1);
  }
  if (!compressed) return ByteVec(rest.begin(), rest.end());
  return inflate_capped(rest, budget);
}

ChunkScan scan_chunks(std::span<const uint8_t> file) {
  ChunkScan scan{.end = file.size()};
  size_t pos = 8;  // after the signature
  bool after_idat = false, after_plte = false;
  size_t budget = kTextBudget;
  uint64_t icc_declared = 0;  // by the profiles libpng may inflate
  while (pos < file.size()) {
    const size_t left = file.size() - pos;
    const uint32_t len = left >= 8 ? get_u32(file, pos, true) : 0;
    if (left < 12 || len > 0x7FFFFFFFu || len > left - 12) {
      scan.end = pos;
      break;
    }
    const uint8_t* type = file.data() + pos + 4;
    const uint8_t* data = type + 4;
    if (is_type(type, "IEND")) break;
    auto crc_ok = [&] {
      return crc32(crc32(0, nullptr, 0), type, len + 4) == get_u32(file, pos + 8 + len, true);
    };
    if (is_type(type, "IDAT")) {
      if (!after_idat) scan.first_idat = pos;
      after_idat = true;
    } else if (is_type(type, "PLTE")) {
      after_plte = true;
    } else if (!after_idat && !after_plte && !scan.skip_icc && is_type(type, "iCCP")) {
      // Whatever the CRC: libpng inflates the profile before it checks it.
      const auto declared = icc_declared_length(std::span<const uint8_t>(data, len));
      if (declared) icc_declared += *declared;
      scan.skip_icc = icc_declared > kMaxProfile;
    } else if (!scan.xmp &&
               (is_type(type, "tEXt") || is_type(type, "zTXt") || is_type(type, "iTXt")) &&
               crc_ok()) {
      scan.xmp = xmp_text(type, std::span<const uint8_t>(data, len), budget);
    } else if (after_idat && !scan.late_exif && is_type(type, "eXIf") && len >= 2 &&
               (data[0] == 'I' || data[0] == 'M') && (data[1] == 'I' || data[1] == 'M') &&
               crc_ok()) {
      scan.late_exif = std::span<const uint8_t>(data, len);
    }
    pos += 12 + size_t(len);
  }
  return scan;
}

// An interlaced picture's passes before the last one spread over the whole picture: they are only
// placed once their data is known to be there (see early_passes_present). Its last pass brings
// the odd rows whole and in order, which the canvas takes as they come, as it does the rows of a
// picture that is not interlaced.
constexpr int kEarlyPasses = 6;

// The filtered rows of the passes before the last, as the image data holds them.
struct EarlyRows {
  uint32_t rows[kEarlyPasses] = {};
  uint64_t row_bytes[kEarlyPasses] = {};  // with the filter byte
};

// From the IHDR chunk; empty when it is not the one libpng would read, which libpng then refuses.
std::optional<EarlyRows> early_rows(std::span<const uint8_t> file) {
  if (file.size() < 33 || get_u32(file, 8, true) != 13 || !is_type(file.data() + 12, "IHDR")) {
    return std::nullopt;
  }
  const uint32_t width = get_u32(file, 16, true), height = get_u32(file, 20, true);
  const uint8_t depth = file[24], color = file[25];
  const int channels = color == 0 || color == 3 ? 1 : color == 2 ? 3 : color == 4 ? 2 : 4;
  if (color > 6 || color == 1 || color == 5 || depth == 0 || depth > 16) return std::nullopt;
  EarlyRows out;
  for (int pass = 0; pass < kEarlyPasses; ++pass) {
    const uint64_t cols = PNG_PASS_COLS(uint64_t(width), pass);
    const uint32_t rows = uint32_t(PNG_PASS_ROWS(uint64_t(height), pass));
    if (cols == 0 || rows == 0) continue;  // an empty pass has no rows in the data
    out.rows[pass] = rows;
    out.row_bytes[pass] = 1 + (cols * uint64_t(channels) * depth + 7) / 8;
  }
  return out;
}

// Whether the image data, from the IDAT chunk at `idat` on, holds every row of the early passes
// with a filter byte libpng takes. Inflated a block at a time and not kept; it stops at the first
// row it misses. When in doubt it answers false: the caller then lets libpng find the fault
// without writing the picture.
bool early_passes_present(std::span<const uint8_t> file, size_t end, size_t idat) {
  const auto rows = early_rows(file);
  if (!rows || idat == 0) return false;
  int pass = 0;
  uint32_t row = 0;
  auto skip_empty = [&] {
    while (pass < kEarlyPasses && rows->rows[pass] == 0) ++pass;
  };
  skip_empty();
  if (pass == kEarlyPasses) return true;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  uint8_t out[1 << 16];
  uint64_t produced = 0;           // stream bytes before out[0]
  uint64_t next = 0;               // where the next row's filter byte is in the stream
  uint64_t whole_at = UINT64_MAX;  // the stream's length once every early row is whole
  int rc = Z_OK;
  for (size_t pos = idat; rc == Z_OK && pos + 12 <= end;) {
    const uint32_t len = get_u32(file, pos, true);
    if (!is_type(file.data() + pos + 4, "IDAT") || len > end - pos - 12) break;
    const uint8_t* data = file.data() + pos + 8;
    // libpng takes a chunk's data before it meets a bad CRC, then fails.
    const bool last =
        crc32(crc32(0, nullptr, 0), data - 4, len + 4) != get_u32(file, pos + 8 + len, true);
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(len);
    while (rc == Z_OK) {
      z.next_out = out;
      z.avail_out = sizeof out;
      rc = inflate(&z, Z_NO_FLUSH);
      const size_t got = sizeof out - z.avail_out;
      while (pass < kEarlyPasses && next < produced + got) {
        if (out[next - produced] > 4) {  // libpng refuses the row
          inflateEnd(&z);
          return false;
        }
        const uint64_t after = next + rows->row_bytes[pass];
        if (++row == rows->rows[pass]) {
          row = 0;
          ++pass;
          skip_empty();
          if (pass == kEarlyPasses) whole_at = after;
        }
        next = after;
      }
      produced += got;
      if (produced >= whole_at) {
        inflateEnd(&z);
        return true;
      }
      if (rc == Z_BUF_ERROR || (rc == Z_OK && z.avail_in == 0 && z.avail_out > 0)) {
        rc = Z_OK;  // this chunk's data is used up
        break;
      }
    }
    if (last) break;
    pos += 12 + size_t(len);
  }
  inflateEnd(&z);
  return false;
}

struct PngJob : DecodeOutput {
  std::span<const uint8_t> file;
  size_t pos = 0;
  size_t end = 0;  // see ChunkScan
  std::optional<std::span<const uint8_t>> late_exif;
  bool skip_icc = false;
  // The rows are read and dropped: libpng is to find the fault in the data that
  // early_passes_present saw, with no pixel written into the picture.
  bool dry = false;
  const DecodeLimits* limits = nullptr;
  std::string message;
  Bytes raw;   // one decoded row
  Bytes rgb;   // one converted row
  Bytes band;  // interlaced and turned by 90 degrees: rows of one pass, converted
};

void read_fn(png_structp png, png_bytep out, size_t len) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (len > job->end - job->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, job->file.data() + job->pos, len);
  job->pos += len;
}

[[noreturn]] void error_fn(png_structp png, png_const_charp msg) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  job->message = msg != nullptr ? msg : "PNG decoding failed";
  png_longjmp(png, 1);
}

void warning_fn(png_structp, png_const_charp) {}

// Converts one pixel of `channels` samples of 8 or 16 bits to RGB8, compositing alpha onto white.
inline void convert_pixel(const uint8_t* src, uint8_t* dst, int channels, bool wide) {
  auto sample = [&](int i) -> uint8_t {
    return wide ? sample16_to_8(uint16_t(src[2 * i] << 8 | src[2 * i + 1])) : src[i];
  };
  uint8_t r, g, b, a = 255;
  if (channels <= 2) {
    r = g = b = sample(0);
    if (channels == 2) a = sample(1);
  } else {
    r = sample(0);
    g = sample(1);
    b = sample(2);
    if (channels == 4) a = sample(3);
  }
  if (channels == 2 || channels == 4) {
    r = flatten_channel(r, a);
    g = flatten_channel(g, a);
    b = flatten_channel(b, a);
  }
  dst[0] = r;
  dst[1] = g;
  dst[2] = b;
}

void convert_row(const uint8_t* src, uint8_t* dst, uint32_t width, int channels, bool wide) {
  const size_t pixel = size_t(channels) * (wide ? 2 : 1);
  for (uint32_t x = 0; x < width; ++x, src += pixel, dst += 3)
    convert_pixel(src, dst, channels, wide);
}

// Takes the blocks that `info` holds and that are still missing: called for the chunks before
// the image data and again for those after it.
void read_metadata(png_structp png, png_infop info, PngJob& job) {
  png_bytep exif = nullptr;
  png_uint_32 exif_len = 0;
  if (!job.meta.exif && png_get_eXIf_1(png, info, &exif_len, &exif) != 0 && exif != nullptr &&
      exif_len > 0) {
    job.meta.exif = ByteVec(exif, exif + exif_len);
  }
  png_charp name = nullptr;
  int compression = 0;
  png_bytep icc = nullptr;
  png_uint_32 icc_len = 0;
  if (!job.meta.icc && png_get_iCCP(png, info, &name, &compression, &icc, &icc_len) != 0 &&
      icc != nullptr && icc_len > 0) {
    job.meta.icc = ByteVec(icc, icc + icc_len);
  }
}

bool resize_buffer(PngJob& job, Bytes& buf, uint64_t bytes) {
  try {
    buf.resize(size_t(bytes));
  } catch (const std::exception&) {
    job.error = FormatsError::from_core(CoreError::out_of_memory(bytes));
    return false;
  }
  return true;
}

// The most a band of one pass's rows holds while they wait to be turned into columns.
constexpr size_t kPassBand = size_t(8) << 20;

// The passes of an interlaced picture, each pixel converted as its pass brings it. For
// orientations 1 to 4 (in which a stored row stays a row) into its place in the canvas; for 5 to
// 8 each pass's rows are gathered in a band, which the canvas writes out as columns. No object
// with a destructor lives here.
void read_passes(png_structp png, PngJob& job, uint32_t width, uint32_t height, int passes,
                 int channels, size_t rowbytes) {
  OrientedCanvas& canvas = *job.canvas;
  const bool in_place = job.orientation <= 4;
  const bool plain = channels == 3 && job.orientation == 1 && !job.dry;
  if (!plain && !resize_buffer(job, job.raw, rowbytes)) return;
  for (int pass = 0; pass < passes; ++pass) {
    const uint32_t x0 = PNG_PASS_START_COL(pass), xstep = 1u << PNG_PASS_COL_SHIFT(pass);
    const uint32_t y0 = PNG_PASS_START_ROW(pass), ystep = 1u << PNG_PASS_ROW_SHIFT(pass);
    const uint32_t cols = PNG_PASS_COLS(width, pass);
    const bool empty = cols == 0;
    uint32_t band_rows = 0, count = 0, first = y0;
    if (!in_place && !job.dry && !empty) {
      const uint64_t row = uint64_t(cols) * 3;
      band_rows = uint32_t(std::clamp<uint64_t>(kPassBand / row, 1, PNG_PASS_ROWS(height, pass)));
      if (job.band.size() < row * band_rows && !resize_buffer(job, job.band, row * band_rows)) {
        return;
      }
    }
    for (uint32_t y = 0; y < height; ++y) {
      if (empty || !PNG_ROW_IN_INTERLACE_PASS(y, pass)) {
        png_read_row(png, nullptr, nullptr);  // libpng skips it
        continue;
      }
      if (job.dry) {
        png_read_row(png, job.raw.data(), nullptr);
        continue;
      }
      if (!in_place) {
        png_read_row(png, job.raw.data(), nullptr);
        uint8_t* dst = job.band.data() + size_t(count) * cols * 3;
        for (uint32_t x = x0; x < width; x += xstep, dst += 3) {
          convert_pixel(job.raw.data() + size_t(x) * size_t(channels), dst, channels, false);
        }
        if (++count == band_rows) {
          canvas.put_pass_rows(job.band.data(), cols, x0, xstep, first, ystep, count);
          first += count * ystep;
          count = 0;
        }
        continue;
      }
      bool mirrored = false;
      uint8_t* dst = canvas.stored_row(y, mirrored).data();
      if (plain) {
        png_read_row(png, dst, nullptr);  // libpng writes only this pass's pixels
        continue;
      }
      png_read_row(png, job.raw.data(), nullptr);
      for (uint32_t x = x0; x < width; x += xstep) {
        const uint32_t dx = mirrored ? width - 1 - x : x;
        convert_pixel(job.raw.data() + size_t(x) * size_t(channels), dst + size_t(dx) * 3, channels,
                      false);
      }
    }
    if (count > 0) canvas.put_pass_rows(job.band.data(), cols, x0, xstep, first, ystep, count);
  }
}

// No object with a destructor lives in this frame (see png_longjmp). False: libpng failed.
bool run(PngJob& job, png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &job, read_fn);
  // A chunk can't be larger than the file; the default cap would silently drop a big ICC or
  // EXIF chunk. An inflated profile gets room beyond that.
  png_set_chunk_malloc_max(png, std::max<size_t>(job.file.size(), size_t(64) << 20));
  png_set_user_limits(png, 0x7FFFFFFF, 0x7FFFFFFF);
  static const png_byte kText[] = "tEXt\0zTXt\0iTXt";
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kText, 3);
  static const png_byte kIcc[] = "iCCP";
  if (job.skip_icc) png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kIcc, 1);
  png_read_info(png, info);
  png_uint_32 width = png_get_image_width(png, info);
  png_uint_32 height = png_get_image_height(png, info);
  if (auto ok = check_header_size(width, height, *job.limits); !ok) {
    job.error = ok.error();
    return true;
  }
  read_metadata(png, info, job);
  if (!job.meta.exif && job.late_exif) {
    job.meta.exif = ByteVec(job.late_exif->begin(), job.late_exif->end());
  }
  if (job.meta.exif) job.orientation = exif_orientation(*job.meta.exif);

  int color = png_get_color_type(png, info);
  int depth = png_get_bit_depth(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  bool interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
  // Interlaced pixels are converted as their pass brings them, from 8 bits (libpng's scaling
  // rounds like ours).
  if (interlaced && depth == 16) png_set_scale_16(png);
  int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  int channels = png_get_channels(png, info);
  bool wide = png_get_bit_depth(png, info) == 16;
  size_t rowbytes = png_get_rowbytes(png, info);
  if (!make_canvas(job, width, height, job.orientation, interlaced)) return true;
  if (!resize_buffer(job, job.rgb, uint64_t(width) * 3)) return true;
  bool plain = channels == 3 && !wide;
  if (interlaced) {
    read_passes(png, job, width, height, passes, channels, rowbytes);
    return true;
  }
  if (!resize_buffer(job, job.raw, rowbytes)) return true;
  for (png_uint_32 y = 0; y < height; ++y) {
    std::span<uint8_t> direct = plain ? job.canvas->direct_row(y) : std::span<uint8_t>();
    if (!direct.empty()) {
      png_read_row(png, direct.data(), nullptr);
      continue;
    }
    png_read_row(png, job.raw.data(), nullptr);
    if (plain) {
      job.canvas->put_row(y, job.raw.data());
    } else {
      convert_row(job.raw.data(), job.rgb.data(), width, channels, wide);
      job.canvas->put_row(y, job.rgb.data());
    }
  }
  return true;
}

// The chunks after the image data. The picture is whole by now: a failure here only leaves the
// blocks it would have read absent.
void read_end(png_structp png, png_infop end_info) {
  if (setjmp(png_jmpbuf(png)) == 0) png_read_end(png, end_info);
}

}  // namespace

namespace {

std::expected<DecodedImage, FormatsError> decode_png_once(std::span<const uint8_t> file,
                                                          const DecodeLimits& limits,
                                                          const ChunkScan& scan, bool dry) {
  PngJob job;
  job.file = file;
  job.end = scan.end;
  job.late_exif = scan.late_exif;
  job.skip_icc = scan.skip_icc;
  job.dry = dry;
  job.limits = &limits;
  job.meta.xmp = scan.xmp;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &job, error_fn, warning_fn);
  if (png == nullptr) return std::unexpected(FormatsError::image("cannot set up the PNG decoder"));
  png_infop info = png_create_info_struct(png);
  png_infop end_info = info != nullptr ? png_create_info_struct(png) : nullptr;
  if (end_info == nullptr) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::unexpected(FormatsError::image("cannot set up the PNG decoder"));
  }
  bool ok = run(job, png, info);
  if (ok && !job.error) {
    read_end(png, end_info);
    read_metadata(png, end_info, job);
  }
  png_destroy_read_struct(&png, &info, &end_info);
  if (!ok) return std::unexpected(FormatsError::image(job.message));
  return take_result(job);
}

}  // namespace

std::expected<DecodedImage, FormatsError> decode_png(std::span<const uint8_t> file,
                                                     const DecodeLimits& limits) {
  const ChunkScan scan = scan_chunks(file);
  const bool interlaced = file.size() >= 29 && file[28] != 0;  // IHDR's interlace method
  if (interlaced && !early_passes_present(file, scan.end, scan.first_idat)) {
    // Damaged or cut short: libpng names the fault; a file it reads after all is read again.
    auto dry = decode_png_once(file, limits, scan, true);
    if (!dry) return dry;
  }
  return decode_png_once(file, limits, scan, false);
}

}  // namespace bw
