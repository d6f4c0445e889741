#pragma once

// Small photo files made in memory with the codec libraries, for the decoding tests.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/image.hpp"

namespace bw::test {

using Buf = std::vector<uint8_t>;

#ifdef BW_TEST_DATA_DIR
// The folder of the checked-in test files: BW_TEST_DATA when set, else the tests folder of the
// library the binary tests, fixed when it was built, so that a binary run by hand finds it too.
inline std::filesystem::path test_data_dir() {
  const char* env = std::getenv("BW_TEST_DATA");
  return env != nullptr ? std::filesystem::path(env) : std::filesystem::path(BW_TEST_DATA_DIR);
}
#endif

struct JpegSpec {
  uint32_t width = 8, height = 8;
  int components = 3;  // 1 (grey), 3 (RGB) or 4 (CMYK, written with an Adobe marker)
  Buf pixels;          // width * height * components; a flat grey when empty
  // Instead of pixels, for pictures too large to hold: the sample at (x, y), all channels alike.
  std::function<uint8_t(uint32_t, uint32_t)> sample;
  int quality = 95;
  std::vector<std::pair<int, Buf>> markers;  // (marker code, payload) written after JFIF
  std::optional<Buf> icc;                    // written with libjpeg's ICC chunking
  bool progressive = false;
  bool arithmetic = false;  // arithmetic entropy coding instead of Huffman
  // With progressive: one DC scan, then one full-precision AC scan a component.
  bool two_step_progression = false;
};
Buf make_jpeg(const JpegSpec& spec);

struct PngSpec {
  uint32_t width = 2, height = 2;
  int color_type = 2;  // PNG colour type: 0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA
  int bit_depth = 8;
  Buf rows;  // packed rows as PNG stores them (16-bit samples big-endian)
  bool interlaced = false;
  std::vector<std::array<uint8_t, 3>> palette;
  Buf trns;  // palette alpha
  std::optional<Buf> exif, icc;
  std::optional<std::string> xmp;
};
Buf make_png(const PngSpec& spec);

struct TiffSpec {
  uint32_t width = 2, height = 2;
  uint16_t spp = 3, bps = 8, photometric = 2, sample_format = 1;
  Buf data;  // contiguous samples in host order (rows of samples under 8 bits packed)
  bool big_endian = false, bigtiff = false, tiled = false;
  uint32_t tile_side = 16;         // with tiled
  bool planar = false;             // each sample in a plane of its own
  uint16_t compression = 1;        // 7: JPEG, written from RGB as YCbCr
  uint16_t predictor = 1;          // 2: horizontal differencing (with LZW or deflate)
  uint16_t fill_order = 1;         // 2: the bits of each stored byte reversed
  uint32_t rows_per_strip = 0;     // 0: 2 rows (16 for JPEG)
  uint16_t extra_alpha = 0;        // ExtraSamples value for the last sample when spp is 2 or 4
  bool extra_unspecified = false;  // ExtraSamples 0 (unspecified) for the last sample
  std::optional<uint16_t> orientation;
  std::vector<uint16_t> colormap;  // 3 x 2^bps entries for palette pictures
  std::optional<std::string> make;
  std::optional<Buf> icc;
  std::optional<Buf> xmp;
  bool second_page = false;  // adds a 1 x 1 second directory with its own Make
};
Buf make_tiff(const TiffSpec& spec);

// A fuzzer's find: 166 bytes claiming 61816 samples a pixel over 1282 x 2050 (big-endian,
// uncompressed strips of 2 rows), whose stored rows are 158 MB each.
Buf many_samples_tiff();

// The text decode_image fails with, or "ok" when it succeeds.
std::string error_text(std::span<const uint8_t> file);

// The picture of a HEIF file as decode_photo gives it, or the text of its failure. A file that
// is_heif does not take, or a picture handed over with an orientation still to apply, fails too:
// HEIF files are opened through libheif, whose pictures come upright.
std::expected<Image, std::string> decode_heic(std::span<const uint8_t> file);

// A minimal EXIF block (little-endian) holding only the orientation.
Buf exif_with_orientation(uint16_t orientation);

// How far the process's peak resident memory rose above its resident memory while `f` ran, in
// bytes; empty where the kernel does not let the peak be reset, or under the address sanitizer.
std::optional<int64_t> peak_growth(const std::function<void()>& f);

// Runs `f` with the process's address space held to what it maps now plus `room` bytes, so that
// a buffer larger than that cannot be had even if it would never be touched; false where it ran
// without that hold (under the address sanitizer, which maps terabytes of shadow memory).
bool with_address_room(int64_t room, const std::function<void()>& f);

}  // namespace bw::test
