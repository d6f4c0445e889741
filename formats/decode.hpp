#pragma once

// The decoding layer's inner interface: format sniffing, one decoder per container (the table of
// formats in api.hpp names them), and the pieces they share (the orienting canvas, sample
// conversions, alpha flattening).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/image.hpp"
#include "formats/api.hpp"
#include "formats/error.hpp"
#include "formats/metadata.hpp"

namespace bw {

// The format of the first entry of photo_formats() whose sniff accepts the file.
std::optional<SourceFormat> sniff_format(std::span<const uint8_t> file);

// decode_photo for the formats decoded here rather than through libheif: a HEIF file fails
// with FormatsError::heic().
std::expected<DecodedImage, FormatsError> decode_image(std::span<const uint8_t> file,
                                                       const DecodeLimits& limits = {});
// The decoders of the table, one a format.
std::expected<DecodedImage, FormatsError> decode_jpeg(std::span<const uint8_t> file,
                                                      const DecodeLimits& limits = {});
std::expected<DecodedImage, FormatsError> decode_png(std::span<const uint8_t> file,
                                                     const DecodeLimits& limits);
std::expected<DecodedImage, FormatsError> decode_tiff(std::span<const uint8_t> file,
                                                      const DecodeLimits& limits);
// HEIF through libheif; failures carry libheif's code (FormatsError::heic_failed).
std::expected<DecodedImage, FormatsError> decode_heif(std::span<const uint8_t> file,
                                                      const DecodeLimits& limits);

// RGBA8 composited onto white; trailing bytes short of a pixel are ignored.
std::expected<Bytes, FormatsError> flatten_onto_white(std::span<const uint8_t> rgba);

// The side limits of a header, width first, then the extra pixel cap.
std::expected<void, FormatsError> check_header_size(uint32_t width, uint32_t height,
                                                    const DecodeLimits& limits);

// The Orientation an EXIF block (or a classic TIFF file) holds, as source_orientation reads it:
// 1 to 8, or 1 when it holds none.
uint8_t exif_orientation(std::span<const uint8_t> exif);

inline uint8_t sample16_to_8(uint16_t v) { return uint8_t((uint32_t(v) + 128) / 257); }
uint8_t sample_float_to_8(float f);
inline uint8_t flatten_channel(uint8_t c, uint8_t a) {
  return uint8_t((uint32_t(c) * a + 255u * (255u - a) + 127u) / 255u);
}

// The upright output picture: decoded rows (of the picture as stored) are written straight to
// their place for the orientation, so no second full-size buffer is needed. Its memory follows
// the rows decoded: a file that claims a huge picture but holds little data costs little.
class OrientedCanvas {
 public:
  // `passes`: the rows come in interlaced passes (put_pass_rows), each spread over the whole
  // picture, rather than one after another.
  static std::expected<OrientedCanvas, FormatsError> create(uint32_t width, uint32_t height,
                                                            uint8_t orientation,
                                                            bool passes = false);
  // Where stored row y can be decoded in place (orientation 1 only), else empty.
  std::span<uint8_t> direct_row(uint32_t y);
  // Places stored row y (width RGB8 pixels). Rows come top to bottom.
  void put_row(uint32_t y, const uint8_t* rgb);
  // For orientations 1 to 4, in which a stored row stays a row: the upright row that stored row y
  // becomes, to be written a pixel at a time (stored x at width - 1 - x when `mirrored`). Empty
  // for 5 to 8.
  std::span<uint8_t> stored_row(uint32_t y, bool& mirrored);
  // For orientations 5 to 8, in a canvas made for passes: places `count` stored rows of one
  // interlaced pass, y0, y0 + ystep, ..., each holding only the stored columns x0, x0 + xstep,
  // ... (`cols` RGB8 pixels), one row after another in `rgb`, as columns.
  void put_pass_rows(const uint8_t* rgb, uint32_t cols, uint32_t x0, uint32_t xstep, uint32_t y0,
                     uint32_t ystep, uint32_t count);
  Image finish();

 private:
  // Faults in the destination of the stored rows from y on, a slice at a time, just before they
  // are written (orientations 1 to 4).
  void prefault_from(uint32_t y);
  // The same in rows of the picture as it stands, for the passes of orientations 5 to 8.
  void prefault_upright_from(uint32_t row);
  // How many rows of the picture as it stands a slice faults in, of the `left` from there on.
  uint32_t slice_rows(uint32_t left) const;
  // Orientations 5 to 8 turn stored rows into columns, which cross every row of the picture:
  // stored rows are gathered in a band and written out once the band holds enough of them to
  // fill whole pages of the picture's rows.
  void flush_band();

  Image image_;
  uint32_t width_ = 0, height_ = 0;  // as stored
  uint8_t orientation_ = 1;
  // Stored rows before this have their destination faulted in; for the passes of orientations
  // 5 to 8, rows of the picture as it stands.
  uint32_t faulted_to_ = 0;
  std::unique_ptr<uint8_t[]> band_;
  uint32_t band_rows_ = 0;   // capacity, in stored rows
  uint32_t band_first_ = 0;  // the stored row in the band's first slot
  uint32_t band_count_ = 0;  // rows gathered from band_first_ on
};

}  // namespace bw
