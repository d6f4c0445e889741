// The check of deflate strips and tiles: each is read to its check value within twice the strip or
// tile as declared, inflated here through libdeflate where libtiff would only inflate it and add up
// its differences, or checked beside libtiff's output.

#include "formats/tiff/deflate.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "formats/tiff/read.hpp"

namespace bw {

namespace {

template <typename T>
T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <typename T>
void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

template <typename T>
void swap_samples(uint8_t* p, size_t count) {
  for (size_t i = 0; i < count; ++i)
    store(p + i * sizeof(T), std::byteswap(load<T>(p + i * sizeof(T))));
}

// Adds up the differences of a row of `count` samples, `stride` a pixel (a whole number of
// pixels); the sums of pixels of one, three or four samples are kept at hand, as libtiff keeps
// them.
template <typename T>
void add_up(uint8_t* row, size_t count, uint32_t stride) {
  auto at = [row](size_t i) { return row + i * sizeof(T); };
  if (stride == 3) {
    T r = load<T>(at(0)), g = load<T>(at(1)), b = load<T>(at(2));
    for (size_t i = 3; i < count; i += 3) {
      r = T(r + load<T>(at(i)));
      g = T(g + load<T>(at(i + 1)));
      b = T(b + load<T>(at(i + 2)));
      store(at(i), r);
      store(at(i + 1), g);
      store(at(i + 2), b);
    }
  } else if (stride == 4) {
    T r = load<T>(at(0)), g = load<T>(at(1)), b = load<T>(at(2)), a = load<T>(at(3));
    for (size_t i = 4; i < count; i += 4) {
      r = T(r + load<T>(at(i)));
      g = T(g + load<T>(at(i + 1)));
      b = T(b + load<T>(at(i + 2)));
      a = T(a + load<T>(at(i + 3)));
      store(at(i), r);
      store(at(i + 1), g);
      store(at(i + 2), b);
      store(at(i + 3), a);
    }
  } else if (stride == 1) {
    T v = load<T>(at(0));
    for (size_t i = 1; i < count; ++i) {
      v = T(v + load<T>(at(i)));
      store(at(i), v);
    }
  } else {
    for (size_t i = stride; i < count; ++i) {
      store(at(i), T(load<T>(at(i)) + load<T>(at(i - stride))));
    }
  }
}

// Horizontal differences added up in each row of `bytes`, the samples swapped first if `swab`.
template <typename T>
void add_up_rows(uint8_t* out, uint64_t bytes, uint64_t row, uint32_t stride, bool swab) {
  const size_t count = size_t(row / sizeof(T));
  for (uint64_t at = 0; at < bytes; at += row) {
    uint8_t* r = out + at;
    if constexpr (sizeof(T) > 1) {
      if (swab) swap_samples<T>(r, count);
    }
    add_up<T>(r, count, stride);
  }
}

}  // namespace

void DeflateCheck::start(TIFF* t, std::span<const uint8_t> file) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  mode_ = DeflateMode::off;
  if (compression != COMPRESSION_ADOBE_DEFLATE && compression != COMPRESSION_DEFLATE) return;
  t_ = t;
  file_ = file;
  uint16_t fill = FILLORDER_MSB2LSB, predictor = PREDICTOR_NONE, bps = 8, spp = 1;
  uint16_t planar = PLANARCONFIG_CONTIG, format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(t, TIFFTAG_FILLORDER, &fill);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &predictor);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  // libtiff reverses the bits of each stored byte of the other fill order before inflating.
  reversed_ = fill == FILLORDER_LSB2MSB;
  sample_ = uint8_t(bps / 8);
  stride_ = planar == PLANARCONFIG_CONTIG ? spp : 1;
  const bool tiled = TIFFIsTiled(t);
  row_ = tiled ? uint64_t(TIFFTileRowSize64(t)) : uint64_t(TIFFScanlineSize64(t));
  unit_ = tiled ? uint64_t(TIFFTileSize64(t)) : uint64_t(TIFFStripSize64(t));
  const bool whole = bps == 8 || bps == 16 || bps == 32 || bps == 64;
  // The samples libtiff puts in the machine's byte order, by their size alone (complex samples
  // are swapped by their halves).
  const bool swapped =
      TIFFIsByteSwapped(t) && (bps == 16 || bps == 24 || bps == 32 || bps == 64 || bps == 128);
  const bool complex = format == SAMPLEFORMAT_COMPLEXINT || format == SAMPLEFORMAT_COMPLEXIEEEFP;
  swab_ = swapped && whole;
  const bool rows = row_ > 0 && stride_ > 0;
  if (predictor == PREDICTOR_NONE) {
    mode_ = !swapped                 ? DeflateMode::plain
            : bps != 128 && !complex ? DeflateMode::swapped
                                     : DeflateMode::other;
  } else if (predictor == PREDICTOR_HORIZONTAL && whole && rows) {
    mode_ = DeflateMode::horizontal;
  } else if (predictor == PREDICTOR_FLOATINGPOINT && format == SAMPLEFORMAT_IEEEFP &&
             (bps == 16 || bps == 24 || bps == 32 || bps == 64) && rows) {
    mode_ = DeflateMode::floating;
  } else {
    mode_ = DeflateMode::other;
  }
}

// The stored bytes of strip or tile `index` as libtiff inflates them: no more than ten times the
// strip or tile and 4 KiB once they pass 1 MiB, as far as the file holds them.
uint64_t DeflateCheck::stored_count(uint32_t index) const {
  const uint64_t n = TIFFGetStrileByteCount(t_, index);
  if (n > (uint64_t(1) << 20) && unit_ != 0 && (n - 4096) / 10 > unit_) return unit_ * 10 + 4096;
  return n;
}

std::span<const uint8_t> DeflateCheck::stored(uint32_t index) const {
  const uint64_t at = TIFFGetStrileOffset(t_, index), n = stored_count(index);
  if (at >= file_.size()) return {};
  return file_.subspan(size_t(at), size_t(std::min<uint64_t>(n, file_.size() - at)));
}

bool DeflateCheck::decompressor() {
  if (decompressor_ == nullptr) decompressor_.reset(libdeflate_alloc_decompressor());
  return decompressor_ != nullptr;
}

// Whether libtiff's output can be taken back to the inflated bytes, a row at a time.
bool DeflateCheck::undoes() const {
  return mode_ == DeflateMode::plain || mode_ == DeflateMode::horizontal ||
         mode_ == DeflateMode::floating || (mode_ == DeflateMode::swapped && sample_ != 3);
}

// Inflates the stream through libdeflate into `out`, which holds a whole unit, as libtiff would.
libdeflate_result DeflateCheck::inflate_whole(std::span<const uint8_t> stream, uint8_t* out,
                                              size_t* got) {
  if (reversed_) {
    flipped_.assign(stream.begin(), stream.end());
    TIFFReverseBits(flipped_.data(), tmsize_t(flipped_.size()));
    stream = flipped_;
  }
  return libdeflate_zlib_decompress_ex(decompressor_.get(), stream.data(), stream.size(), out,
                                       size_t(unit_), nullptr, got);
}

std::expected<bool, FormatsError> DeflateCheck::read_whole(uint32_t index, uint8_t* out,
                                                           uint64_t bytes) {
  if (mode_ == DeflateMode::off || mode_ == DeflateMode::other || bytes > unit_) return false;
  // libtiff fails rows that do not split into whole pixels.
  if ((mode_ == DeflateMode::horizontal || mode_ == DeflateMode::floating) &&
      (bytes % row_ != 0 || row_ % (uint64_t(stride_) * sample_) != 0)) {
    return false;
  }
  // libtiff reads only a unit that lies whole within the file.
  const uint64_t at = TIFFGetStrileOffset(t_, index), n = stored_count(index);
  if (n == 0 || at > file_.size() || n > file_.size() - at) return false;
  if (!decompressor()) return false;
  const std::span<const uint8_t> stream = file_.subspan(size_t(at), size_t(n));
  size_t got = 0;
  const libdeflate_result result = inflate_whole(stream, out, &got);
  if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
    // A stream that goes on past the unit: read on for its check value, with the bytes the
    // picture uses written whole.
    if (auto ok = inflate_within(stream, index, out, bytes); !ok)
      return std::unexpected(ok.error());
  } else if (result != LIBDEFLATE_SUCCESS || got < bytes) {
    return false;
  }
  redo(out, bytes);
  return true;
}

// What libtiff does to the first `bytes` inflated bytes of a strip or tile.
void DeflateCheck::redo(uint8_t* out, uint64_t bytes) {
  switch (mode_) {
    case DeflateMode::swapped:
      if (sample_ == 3) {
        for (uint64_t i = 0; i + 3 <= bytes; i += 3) std::swap(out[i], out[i + 2]);
      } else if (sample_ == 2) {
        swap_samples<uint16_t>(out, size_t(bytes / 2));
      } else if (sample_ == 4) {
        swap_samples<uint32_t>(out, size_t(bytes / 4));
      } else {
        swap_samples<uint64_t>(out, size_t(bytes / 8));
      }
      return;
    case DeflateMode::horizontal:
      switch (sample_) {
        case 1:
          add_up_rows<uint8_t>(out, bytes, row_, stride_, false);
          return;
        case 2:
          add_up_rows<uint16_t>(out, bytes, row_, stride_, swab_);
          return;
        case 4:
          add_up_rows<uint32_t>(out, bytes, row_, stride_, swab_);
          return;
        default:
          add_up_rows<uint64_t>(out, bytes, row_, stride_, swab_);
      }
      return;
    case DeflateMode::floating: {
      const size_t n = size_t(row_), count = n / sample_;
      if (scratch_.size() < n) scratch_.resize(n);
      for (uint64_t at = 0; at < bytes; at += row_) {
        uint8_t* r = out + at;
        for (size_t i = stride_; i < n; ++i) r[i] = uint8_t(r[i] + r[i - stride_]);
        std::memcpy(scratch_.data(), r, n);
        for (size_t i = 0; i < count; ++i) {
          for (size_t b = 0; b < sample_; ++b) {
            const size_t plane = std::endian::native == std::endian::big ? b : sample_ - 1 - b;
            r[i * sample_ + b] = scratch_[plane * count + i];
          }
        }
      }
      return;
    }
    default:
      return;
  }
}

std::expected<void, FormatsError> DeflateCheck::check(uint32_t index) {
  if (mode_ == DeflateMode::off) return {};
  std::span<const uint8_t> stream = stored(index);
  if (unit_ <= kMaxCheckBuffer && decompressor()) {
    if (inflated_size_ < unit_) {
      auto buf = work_buffer(unit_);
      if (!buf) return std::unexpected(buf.error());
      inflated_ = std::move(*buf);
      inflated_size_ = unit_;
    }
    size_t got = 0;
    const libdeflate_result result = inflate_whole(stream, inflated_.get(), &got);
    if (result == LIBDEFLATE_SUCCESS) return {};
  }
  // By zlib, for a stream that goes on past the unit or for the text of a failure.
  return inflate_within(stream, index, nullptr, 0);
}

void DeflateCheck::add(const uint8_t* out, uint64_t bytes) {
  if (!undoes()) return;
  if (mode_ == DeflateMode::plain) {
    adler_ = libdeflate_adler32(adler_, out, size_t(bytes));
    return;
  }
  if (scratch_.size() < row_) scratch_.resize(size_t(row_));
  for (uint64_t at = 0; at < bytes; at += row_) {
    const size_t n = size_t(std::min(row_, bytes - at));
    if (mode_ == DeflateMode::floating) {
      undo_floating(out + at, n);
    } else if (sample_ == 1) {
      undo<uint8_t>(out + at, n);
    } else if (sample_ == 2) {
      undo<uint16_t>(out + at, n);
    } else if (sample_ == 4) {
      undo<uint32_t>(out + at, n);
    } else {
      undo<uint64_t>(out + at, n);
    }
    adler_ = libdeflate_adler32(adler_, scratch_.data(), n);
  }
}

std::expected<void, FormatsError> DeflateCheck::end(uint32_t index) {
  if (mode_ == DeflateMode::off) return {};
  const std::span<const uint8_t> stream = stored(index);
  if (undoes() && stream.size() >= 4) {
    uint8_t tail[4];
    std::memcpy(tail, stream.data() + stream.size() - 4, 4);
    if (reversed_) TIFFReverseBits(tail, 4);
    const uint32_t value = uint32_t(tail[0]) << 24 | uint32_t(tail[1]) << 16 |
                           uint32_t(tail[2]) << 8 | uint32_t(tail[3]);
    if (value == adler_) return {};
  }
  // A stream followed by padding or going on past the strip, or damaged.
  return inflate_within(stream, index, nullptr, 0);
}

// Back from libtiff's output to the inflated bytes, one row of a strip or tile into `scratch_`.
template <typename T>
void DeflateCheck::undo(const uint8_t* out, size_t n) {
  const size_t count = n / sizeof(T);
  const bool differenced = mode_ == DeflateMode::horizontal;
  const bool swab = swab_ || mode_ == DeflateMode::swapped;
  uint8_t* dst = scratch_.data();
  for (size_t i = 0; i < count; ++i) {
    T v = load<T>(out + i * sizeof(T));
    if (differenced && i >= stride_) v = T(v - load<T>(out + (i - stride_) * sizeof(T)));
    if constexpr (sizeof(T) > 1) {
      if (swab) v = std::byteswap(v);
    }
    store(dst + i * sizeof(T), v);
  }
  std::memcpy(dst + count * sizeof(T), out + count * sizeof(T), n - count * sizeof(T));
}

// The same for floating-point differences: the row's bytes spread into planes, most significant
// first, and each byte's difference from the one `stride_` before it taken.
void DeflateCheck::undo_floating(const uint8_t* out, size_t n) {
  const size_t wc = n / sample_;
  uint8_t* dst = scratch_.data();
  for (size_t i = 0; i < wc; ++i) {
    for (size_t b = 0; b < sample_; ++b) {
      const size_t plane = std::endian::native == std::endian::big ? b : sample_ - 1 - b;
      dst[plane * wc + i] = out[i * sample_ + b];
    }
  }
  for (size_t i = wc * sample_; i < n; ++i) dst[i] = out[i];
  for (size_t i = wc * sample_; i-- > stride_;) dst[i] = uint8_t(dst[i] - dst[i - stride_]);
}

// Inflates the stream by zlib, its first `keep` bytes into `out` (when given) and the rest thrown
// away through a fixed window, to its check value or no further than twice the unit as declared:
// a stream that goes on past that is left there, and one that ends before its check value is not
// failed here (libtiff had what it needed, or fails it itself).
std::expected<void, FormatsError> DeflateCheck::inflate_within(std::span<const uint8_t> stream,
                                                               uint32_t index, uint8_t* out,
                                                               uint64_t keep) {
  constexpr size_t kChunk = size_t(1) << 16;
  z_stream z{};
  // zlib fails to start only for want of memory (or a library that does not match its header).
  if (const int rc = inflateInit(&z); rc != Z_OK) {
    return std::unexpected(rc == Z_MEM_ERROR
                               ? FormatsError::from_core(CoreError::out_of_memory(kChunk))
                               : FormatsError::image("this program's zlib does not start"));
  }
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::vector<uint8_t> sink(kChunk), flipped;
  size_t fed = 0;
  uint64_t produced = 0;
  // As far again as the unit: the check costs at most one more inflating of it.
  const uint64_t reach = unit_ + std::min(unit_, std::numeric_limits<uint64_t>::max() - 1 - unit_);
  for (;;) {
    if (z.avail_in == 0) {
      if (fed == stream.size()) return {};
      const size_t n = std::min(kChunk, stream.size() - fed);
      if (reversed_) {
        flipped.assign(stream.begin() + long(fed), stream.begin() + long(fed + n));
        TIFFReverseBits(flipped.data(), tmsize_t(n));
        z.next_in = flipped.data();
      } else {
        z.next_in = const_cast<uint8_t*>(stream.data() + fed);
      }
      z.avail_in = uInt(n);
      fed += n;
    }
    const bool kept = out != nullptr && produced < keep;
    // One byte past the reach tells a stream that goes on from one that ends there.
    const uint64_t room = std::min<uint64_t>(kept ? keep - produced : kChunk, reach + 1 - produced);
    z.next_out = kept ? out + produced : sink.data();
    z.avail_out = uInt(std::min<uint64_t>(room, kChunk));
    const uInt before = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (rc == Z_STREAM_END || produced > reach) return {};
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      return std::unexpected(damage_in(t_, "ZIPDecode", index));
    }
    if (rc == Z_MEM_ERROR) {
      return std::unexpected(FormatsError::from_core(CoreError::out_of_memory(kChunk)));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return {};
  }
}

}  // namespace bw
