#include "formats/decode.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "formats/api.hpp"
#include "formats/exif/block.hpp"

namespace bw {

namespace {

bool is_jpeg(std::span<const uint8_t> f) {
  return f.size() >= 3 && f[0] == 0xFF && f[1] == 0xD8 && f[2] == 0xFF;
}

bool is_png(std::span<const uint8_t> f) {
  static const uint8_t png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  return f.size() >= 8 && std::memcmp(f.data(), png, 8) == 0;
}

// Classic TIFF and BigTIFF, either byte order.
bool is_tiff(std::span<const uint8_t> f) {
  return f.size() >= 4 &&
         ((f[0] == 'I' && f[1] == 'I' && (f[2] == 0x2A || f[2] == 0x2B) && f[3] == 0) ||
          (f[0] == 'M' && f[1] == 'M' && f[2] == 0 && (f[3] == 0x2A || f[3] == 0x2B)));
}

constexpr std::string_view kJpegExtensions[] = {"jpg", "jpeg"};
constexpr std::string_view kJpegTypes[] = {"image/jpeg"};
constexpr std::string_view kPngExtensions[] = {"png"};
constexpr std::string_view kPngTypes[] = {"image/png"};
constexpr std::string_view kTiffExtensions[] = {"tif", "tiff"};
constexpr std::string_view kTiffTypes[] = {"image/tiff"};
constexpr std::string_view kHeifExtensions[] = {"heic", "heif"};
constexpr std::string_view kHeifTypes[] = {"image/heic", "image/heif"};

const PhotoFormat kFormats[] = {
    {SourceFormat::Jpeg, "JPEG", kJpegExtensions, kJpegTypes, is_jpeg, decode_jpeg},
    {SourceFormat::Png, "PNG", kPngExtensions, kPngTypes, is_png, decode_png},
    {SourceFormat::Tiff, "TIFF", kTiffExtensions, kTiffTypes, is_tiff, decode_tiff},
    {SourceFormat::Heif, "HEIC", kHeifExtensions, kHeifTypes, is_heif, decode_heif},
};

const PhotoFormat* sniff(std::span<const uint8_t> file) {
  for (const PhotoFormat& f : kFormats) {
    if (f.sniff(file)) return &f;
  }
  return nullptr;
}

// The decoders size their work buffers from the header; a failed request must not escape.
std::expected<DecodedImage, FormatsError> decode_as(const PhotoFormat& format,
                                                    std::span<const uint8_t> file,
                                                    const DecodeLimits& limits) {
  try {
    return format.decode(file, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(FormatsError::from_core(CoreError::out_of_memory(file.size())));
  } catch (const std::length_error&) {
    return std::unexpected(FormatsError::from_core(CoreError::out_of_memory(file.size())));
  }
}

}  // namespace

std::span<const PhotoFormat> photo_formats() { return kFormats; }

std::string not_a_photo_text() {
  std::string text = "not a ";
  for (size_t i = 0; i < std::size(kFormats); ++i) {
    if (i > 0) text += i + 1 == std::size(kFormats) ? " or " : ", ";
    text += kFormats[i].name;
  }
  return text + " file";
}

std::optional<SourceFormat> sniff_format(std::span<const uint8_t> file) {
  const PhotoFormat* f = sniff(file);
  if (f == nullptr) return std::nullopt;
  return f->id;
}

std::expected<DecodedImage, FormatsError> decode_photo(std::span<const uint8_t> file,
                                                       const DecodeLimits& limits) {
  const PhotoFormat* format = sniff(file);
  if (format == nullptr) return std::unexpected(FormatsError::unsupported(not_a_photo_text()));
  return decode_as(*format, file, limits);
}

std::expected<DecodedImage, FormatsError> decode_image(std::span<const uint8_t> file,
                                                       const DecodeLimits& limits) {
  const PhotoFormat* format = sniff(file);
  if (format == nullptr) return std::unexpected(FormatsError::unsupported(not_a_photo_text()));
  if (format->id == SourceFormat::Heif) return std::unexpected(FormatsError::heic());
  return decode_as(*format, file, limits);
}

std::expected<Bytes, FormatsError> flatten_onto_white(std::span<const uint8_t> rgba) {
  size_t pixels = rgba.size() / 4;
  auto out = try_alloc<uint8_t>(pixels * 3);
  if (!out) return std::unexpected(FormatsError::from_core(out.error()));
  const uint8_t* s = rgba.data();
  uint8_t* d = out->data();
  for (size_t i = 0; i < pixels; ++i, s += 4, d += 3) {
    d[0] = flatten_channel(s[0], s[3]);
    d[1] = flatten_channel(s[1], s[3]);
    d[2] = flatten_channel(s[2], s[3]);
  }
  return std::move(*out);
}

std::expected<void, FormatsError> check_header_size(uint32_t width, uint32_t height,
                                                    const DecodeLimits& limits) {
  if (auto ok = Image::check_size(width, height); !ok) {
    return std::unexpected(FormatsError::from_core(ok.error()));
  }
  if (uint64_t(width) * height > limits.max_pixels) {
    return std::unexpected(FormatsError::image("picture exceeds the decoding limit"));
  }
  return {};
}

uint8_t exif_orientation(std::span<const uint8_t> exif) {
  const auto o = source_orientation(exif);
  return o ? uint8_t(o->value) : 1;
}

uint8_t sample_float_to_8(float f) {
  if (!(f > 0.0f)) return 0;  // NaN and negatives
  if (f >= 1.0f) return 255;
  return round_u8(f * 255.0f);
}

namespace {

constexpr size_t kPageBytes = 4096;

// Stored rows to gather before they are written out as columns: enough to fill a page of every
// row of the upright picture, so its memory grows as the data does.
constexpr uint32_t kBandRows = uint32_t((kPageBytes + 2) / 3);

constexpr size_t kSmallCanvas = size_t(64) << 20;

// Keeps the canvas of a rotated picture out of huge pages: the first band of columns touches
// every row, and with 2 MiB pages that would fault in the whole picture.
void use_small_pages(std::span<uint8_t> bytes) {
  const auto begin = reinterpret_cast<uintptr_t>(bytes.data());
  const uintptr_t first = (begin + kPageBytes - 1) & ~uintptr_t(kPageBytes - 1);
  const uintptr_t end = (begin + bytes.size()) & ~uintptr_t(kPageBytes - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_NOHUGEPAGE);
}

}  // namespace

std::expected<OrientedCanvas, FormatsError> OrientedCanvas::create(uint32_t width, uint32_t height,
                                                                   uint8_t orientation,
                                                                   bool passes) {
  if (orientation < 1 || orientation > 8) orientation = 1;
  bool swap = orientation >= 5;
  auto img = Image::create(swap ? height : width, swap ? width : height);
  if (!img) return std::unexpected(FormatsError::from_core(img.error()));
  OrientedCanvas c;
  c.image_ = std::move(*img);
  c.width_ = width;
  c.height_ = height;
  c.orientation_ = orientation;
  // Each pass crosses the whole picture, which it writes in place (huge pages suit it): no band.
  if (swap && !passes) {
    // A canvas within the slack a damaged file may cost anyway keeps its huge pages.
    if (c.image_.bytes().size() > kSmallCanvas) use_small_pages(c.image_.bytes_mut());
    c.band_rows_ = std::min(height, kBandRows);
    const uint64_t bytes = uint64_t(c.band_rows_) * width * 3;
    try {
      // Not zero-filled: only the rows gathered are ever read.
      c.band_ = std::make_unique_for_overwrite<uint8_t[]>(size_t(bytes));
    } catch (const std::bad_alloc&) {
      return std::unexpected(FormatsError::from_core(CoreError::out_of_memory(bytes)));
    }
  }
  return c;
}

uint32_t OrientedCanvas::slice_rows(uint32_t left) const {
  constexpr size_t kSlice = size_t(16) << 20;
  return uint32_t(std::clamp<size_t>(kSlice / image_.stride(), 1, left));
}

void OrientedCanvas::prefault_from(uint32_t y) {
  if (y < faulted_to_ || y >= height_ || orientation_ >= 5) return;
  const size_t stride = image_.stride();
  const uint32_t rows = slice_rows(height_ - y);
  const bool flipped = orientation_ == 3 || orientation_ == 4;
  const uint32_t top = flipped ? height_ - y - rows : y;
  prefault_fresh(image_.bytes_mut().subspan(size_t(top) * stride, size_t(rows) * stride));
  faulted_to_ = y + rows;
}

void OrientedCanvas::prefault_upright_from(uint32_t row) {
  // The picture as it stands is width_ rows high.
  if (row < faulted_to_ || row >= width_) return;
  const size_t stride = image_.stride();
  const uint32_t rows = slice_rows(width_ - row);
  prefault_fresh(image_.bytes_mut().subspan(size_t(row) * stride, size_t(rows) * stride));
  faulted_to_ = row + rows;
}

void OrientedCanvas::put_pass_rows(const uint8_t* rgb, uint32_t cols, uint32_t x0, uint32_t xstep,
                                   uint32_t y0, uint32_t ystep, uint32_t count) {
  if (orientation_ <= 4) return;  // rows stay rows: see stored_row
  const uint32_t w = width_, h = height_;
  // Stored (x, y) goes to column dx(y) of row dy(x), as in flush_band; a block of rows of the
  // picture as it stands at a time, so that both the pass's rows and the picture are walked in
  // order.
  const bool reverse = orientation_ == 7 || orientation_ == 8;
  const bool down = orientation_ == 5 || orientation_ == 8;
  constexpr uint32_t kBlock = 32;
  uint8_t* rows[kBlock];
  for (uint32_t i0 = 0; i0 < cols; i0 += kBlock) {
    const uint32_t n = std::min(kBlock, cols - i0);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t x = x0 + (i0 + i) * xstep;
      const uint32_t row = reverse ? w - 1 - x : x;
      prefault_upright_from(row);
      rows[i] = image_.row_mut(row).data();
    }
    for (uint32_t j = 0; j < count; ++j) {
      const uint32_t y = y0 + j * ystep;
      const size_t at = size_t(down ? y : h - 1 - y) * 3;
      const uint8_t* src = rgb + (size_t(j) * cols + i0) * 3;
      for (uint32_t i = 0; i < n; ++i, src += 3) std::memcpy(rows[i] + at, src, 3);
    }
  }
}

std::span<uint8_t> OrientedCanvas::direct_row(uint32_t y) {
  if (orientation_ != 1) return {};
  prefault_from(y);
  return image_.row_mut(y);
}

std::span<uint8_t> OrientedCanvas::stored_row(uint32_t y, bool& mirrored) {
  mirrored = orientation_ == 2 || orientation_ == 3;
  if (orientation_ >= 5 || y >= height_) return {};
  prefault_from(y);
  return image_.row_mut(orientation_ == 3 || orientation_ == 4 ? height_ - 1 - y : y);
}

void OrientedCanvas::put_row(uint32_t y, const uint8_t* src) {
  const uint32_t w = width_, h = height_;
  if (y >= h) return;
  if (orientation_ <= 4) {
    prefault_from(y);
    uint32_t dy = (orientation_ == 3 || orientation_ == 4) ? h - 1 - y : y;
    uint8_t* d = image_.row_mut(dy).data();
    if (orientation_ == 1 || orientation_ == 4) {
      if (d != src) std::memcpy(d, src, size_t(w) * 3);
    } else {
      for (uint32_t x = 0; x < w; ++x)
        std::memcpy(d + size_t(w - 1 - x) * 3, src + size_t(x) * 3, 3);
    }
    return;
  }
  if (!band_) return;  // a canvas for passes takes put_pass_rows only
  if (y < band_first_ || y >= band_first_ + band_rows_) {
    flush_band();
    band_first_ = y - y % band_rows_;
  }
  std::memcpy(band_.get() + size_t(y - band_first_) * w * 3, src, size_t(w) * 3);
  band_count_ = std::max(band_count_, y - band_first_ + 1);
}

void OrientedCanvas::flush_band() {
  if (band_count_ == 0) return;
  // Rows become columns: stored (x, y) goes to column dx(y), row dy(x). Written in blocks, so
  // that both the band and the picture are walked a cache line at a time.
  const uint32_t w = width_, h = height_;
  const bool reverse = orientation_ == 7 || orientation_ == 8;
  const bool down = orientation_ == 5 || orientation_ == 8;
  uint8_t* base = image_.bytes_mut().data();
  const size_t stride = image_.stride();
  const size_t band_stride = size_t(w) * 3;
  // Fault in the band's columns first, spread over the pool as prefault_fresh does: faults of
  // small pages cost far more than the copying.
  {
    const uint32_t lo = down ? band_first_ : h - band_first_ - band_count_;
    const size_t from = size_t(lo) * 3, len = size_t(band_count_) * 3;
    constexpr uint32_t kRowsPerTask = 256;
    parallel_for_each_index((w + kRowsPerTask - 1) / kRowsPerTask, [&](size_t t) {
      const uint32_t end = uint32_t(std::min<size_t>(w, (t + 1) * kRowsPerTask));
      for (uint32_t x = uint32_t(t * kRowsPerTask); x < end; ++x) {
        uint8_t* row = base + size_t(x) * stride + from;
        const uintptr_t first = reinterpret_cast<uintptr_t>(row);
        const uintptr_t last = first + len - 1;
        for (uintptr_t at = first & ~uintptr_t(kPageBytes - 1); at <= last; at += kPageBytes) {
          // A byte of the band's own columns, which it writes next.
          *reinterpret_cast<volatile uint8_t*>(std::max(at, first)) = 0;
        }
      }
    });
  }
  // Outer blocks keep the pages in use (a page of a band row, a page of a picture row, each)
  // within the TLB; inner ones keep the bytes within the first-level cache.
  constexpr uint32_t kOuter = 512, kInner = 32;
  for (uint32_t ox = 0; ox < w; ox += kOuter) {
    for (uint32_t orow = 0; orow < band_count_; orow += kOuter) {
      const uint32_t ox1 = std::min(w, ox + kOuter), orow1 = std::min(band_count_, orow + kOuter);
      for (uint32_t x0 = ox; x0 < ox1; x0 += kInner) {
        const uint32_t x1 = std::min(ox1, x0 + kInner);
        for (uint32_t r0 = orow; r0 < orow1; r0 += kInner) {
          const uint32_t r1 = std::min(orow1, r0 + kInner);
          for (uint32_t x = x0; x < x1; ++x) {
            uint8_t* row = base + size_t(reverse ? w - 1 - x : x) * stride;
            const uint8_t* from = band_.get() + size_t(x) * 3;
            for (uint32_t r = r0; r < r1; ++r) {
              const uint32_t y = band_first_ + r;
              const uint32_t dx = down ? y : h - 1 - y;
              std::memcpy(row + size_t(dx) * 3, from + size_t(r) * band_stride, 3);
            }
          }
        }
      }
    }
  }
  band_count_ = 0;
}

Image OrientedCanvas::finish() {
  flush_band();
  band_.reset();
  return std::move(image_);
}

}  // namespace bw
