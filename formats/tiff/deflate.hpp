#pragma once

// The check of deflate strips and tiles. libtiff inflates a strip or tile only as far as the
// picture needs, so a damaged stream is never read to its check value (the Adler-32 of the
// inflated bytes) and its noise opens as a picture. Here each strip or tile is read to its check
// value wherever that lies within twice the strip or tile as declared (all its rows, also for a
// last strip the picture ends inside), and a failing check value or a broken stream is damage in
// that strip or tile: damage that lengthens a stream a little is found too, at the cost of at
// most one more inflating of the strip or tile. A stream that goes on further than that is read no
// further, as libtiff reads it: its check value cannot be had without inflating all it holds,
// which may be gigabytes.

#include <libdeflate.h>
#include <tiffio.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "formats/decode.hpp"

namespace bw {

// What libtiff does to a strip's or tile's inflated bytes to give its output.
enum class DeflateMode : uint8_t {
  off,         // not deflate-coded: nothing to check
  plain,       // nothing
  swapped,     // samples of 16, 24, 32 or 64 bits put in the machine's byte order
  horizontal,  // samples (swapped first, if they need it) added up along each row
  floating,    // bytes added up along each row, then each sample gathered from its row's planes
  other,       // anything else: libtiff decodes, and the stream is inflated again for its check
};

class DeflateCheck {
 public:
  // For the directory `t` is on, whose file is `file`.
  void start(TIFF* t, std::span<const uint8_t> file);
  bool on() const { return mode_ != DeflateMode::off; }

  // Reads strip or tile `index` into `out` (room for the whole strip or
  // tile as declared) as libtiff would give its first `bytes`, inflating it here, which checks it
  // on the way. False where libtiff is to read it instead (another layout, or libtiff's own text
  // for a stream that fails to inflate), and `check` it after.
  std::expected<bool, FormatsError> read_whole(uint32_t index, uint8_t* out, uint64_t bytes);

  // Checks strip or tile `index` by inflating it anew, for output that libtiff keeps to itself.
  std::expected<void, FormatsError> check(uint32_t index);

  // For a strip that libtiff reads a scanline at a time: `begin` it, `add` its output in order in
  // whole rows, and `end` it, which fails if its check value does.
  void begin() { adler_ = 1; }
  void add(const uint8_t* out, uint64_t bytes);
  std::expected<void, FormatsError> end(uint32_t index);

 private:
  uint64_t stored_count(uint32_t index) const;
  std::span<const uint8_t> stored(uint32_t index) const;
  bool decompressor();
  bool undoes() const;
  libdeflate_result inflate_whole(std::span<const uint8_t> stream, uint8_t* out, size_t* got);
  std::expected<void, FormatsError> inflate_within(std::span<const uint8_t> stream, uint32_t index,
                                                   uint8_t* out, uint64_t keep);
  void redo(uint8_t* out, uint64_t bytes);
  template <typename T>
  void undo(const uint8_t* out, size_t n);
  void undo_floating(const uint8_t* out, size_t n);

  DeflateMode mode_ = DeflateMode::off;
  bool reversed_ = false;  // each stored byte's bits reversed before inflating
  bool swab_ = false;      // samples swapped before they are added up
  TIFF* t_ = nullptr;
  std::span<const uint8_t> file_;
  uint8_t sample_ = 1;   // bytes a sample
  uint32_t stride_ = 1;  // samples a pixel, as the differences step
  uint64_t row_ = 0;     // bytes a row of a strip or tile
  uint64_t unit_ = 0;    // bytes a strip or tile as declared
  uint32_t adler_ = 1;
  std::vector<uint8_t> scratch_, flipped_;
  struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor_;
  std::unique_ptr<uint8_t[]> inflated_;  // what a check by libdeflate inflates, thrown away
  uint64_t inflated_size_ = 0;
};

}  // namespace bw
