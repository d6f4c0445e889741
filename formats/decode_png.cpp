// PNG decoding with libpng, row by row into the upright output picture.

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "formats/decode.hpp"
#include "formats/tiff.hpp"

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
  // The ICC profile declares more bytes than a profile may have (libpng would allocate and
  // inflate them all), so libpng is told to skip it.
  bool skip_icc = false;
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
  bool after_idat = false, seen_icc = false;
  size_t budget = kTextBudget;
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
      after_idat = true;
    } else if (!after_idat && !seen_icc && is_type(type, "iCCP")) {
      seen_icc = true;  // libpng reads the first one only
      const auto declared = icc_declared_length(std::span<const uint8_t>(data, len));
      scan.skip_icc = crc_ok() && declared && *declared > kMaxProfile;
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

struct PngJob {
  std::span<const uint8_t> file;
  size_t pos = 0;
  size_t end = 0;  // see ChunkScan
  std::optional<std::span<const uint8_t>> late_exif;
  bool skip_icc = false;
  const DecodeLimits* limits;
  std::string message;
  std::optional<FormatsError> error;
  std::optional<OrientedCanvas> canvas;
  ImageMetadata meta;
  uint8_t orientation = 1;
  Bytes raw;    // one decoded row
  Bytes rgb;    // one converted row
  Bytes evens;  // interlaced and turned by 90 degrees: the even rows, until their odd row comes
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

bool make_canvas(PngJob& job, uint32_t width, uint32_t height) {
  auto canvas = OrientedCanvas::create(width, height, job.orientation);
  if (!canvas) {
    job.error = canvas.error();
    return false;
  }
  job.canvas = std::move(*canvas);
  return true;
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

// The passes of an interlaced picture, each pixel converted as its pass brings it: into its
// place in the canvas for orientations 1 to 4 (in which a stored row stays a row), else into a
// buffer of the even rows (the first six passes hold only those) that the last pass, which brings
// every odd row whole, hands to the canvas in order. No object with a destructor lives here.
void read_passes(png_structp png, PngJob& job, uint32_t width, uint32_t height, int passes,
                 int channels, size_t rowbytes) {
  OrientedCanvas& canvas = *job.canvas;
  const bool in_place = job.orientation <= 4;
  const bool plain = channels == 3 && job.orientation == 1;
  const size_t row3 = size_t(width) * 3;
  if (!plain && !resize_buffer(job, job.raw, rowbytes)) return;
  if (!in_place && !resize_buffer(job, job.evens, uint64_t(row3) * ((height + 1) / 2))) return;
  for (int pass = 0; pass < passes; ++pass) {
    const uint32_t x0 = PNG_PASS_START_COL(pass), step = 1u << PNG_PASS_COL_SHIFT(pass);
    const bool empty = PNG_PASS_COLS(width, pass) == 0;
    for (uint32_t y = 0; y < height; ++y) {
      if (empty || !PNG_ROW_IN_INTERLACE_PASS(y, pass)) {
        png_read_row(png, nullptr, nullptr);  // libpng skips it
        continue;
      }
      bool mirrored = false;
      uint8_t* dst = nullptr;
      if (in_place) {
        dst = canvas.stored_row(y, mirrored).data();
        if (plain) {
          png_read_row(png, dst, nullptr);  // libpng writes only this pass's pixels
          continue;
        }
      } else {
        dst = y % 2 == 0 ? job.evens.data() + row3 * (y / 2) : job.rgb.data();
      }
      png_read_row(png, job.raw.data(), nullptr);
      for (uint32_t x = x0; x < width; x += step) {
        const uint32_t dx = mirrored ? width - 1 - x : x;
        convert_pixel(job.raw.data() + size_t(x) * size_t(channels), dst + size_t(dx) * 3, channels,
                      false);
      }
      if (!in_place && y % 2 == 1) {
        canvas.put_row(y - 1, job.evens.data() + row3 * (y / 2));
        canvas.put_row(y, job.rgb.data());
      }
    }
  }
  if (!in_place && height % 2 == 1) {
    canvas.put_row(height - 1, job.evens.data() + row3 * (height / 2));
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
  if (!make_canvas(job, width, height)) return true;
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

std::expected<DecodedImage, FormatsError> decode_png(std::span<const uint8_t> file,
                                                     const DecodeLimits& limits) {
  const ChunkScan scan = scan_chunks(file);
  PngJob job{.file = file,
             .end = scan.end,
             .late_exif = scan.late_exif,
             .skip_icc = scan.skip_icc,
             .limits = &limits};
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
  if (job.error) return std::unexpected(*job.error);
  return DecodedImage{job.canvas->finish(), std::move(job.meta), job.orientation};
}

}  // namespace bw
