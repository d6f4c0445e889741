#pragma once

// What the row-by-row decoders (JPEG, PNG) build while their library reads: the upright canvas,
// the metadata met on the way and the orientation, or the error that ended the decoding. Each
// decoder's job extends it with its library's state.

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "formats/decode.hpp"

namespace bw {

struct DecodeOutput {
  std::optional<FormatsError> error;
  std::optional<OrientedCanvas> canvas;
  ImageMetadata meta;
  uint8_t orientation = 1;
};

// Makes the canvas of a width x height picture as stored, for `orientation` (and interlaced
// `passes`); false, with the error kept, when it can't be had.
inline bool make_canvas(DecodeOutput& out, uint32_t width, uint32_t height, uint8_t orientation,
                        bool passes = false) {
  auto canvas = OrientedCanvas::create(width, height, orientation, passes);
  if (!canvas) {
    out.error = canvas.error();
    return false;
  }
  out.canvas = std::move(*canvas);
  return true;
}

// The decoded picture, or the error kept.
inline std::expected<DecodedImage, FormatsError> take_result(DecodeOutput& out) {
  if (out.error) return std::unexpected(*out.error);
  return DecodedImage{out.canvas->finish(), std::move(out.meta), out.orientation};
}

}  // namespace bw
