/*
 * Builds the core's error values and turns each one back into user text. Each factory fills only
 * the fields its kind reads. message() switches on the kind and places those fields into the text
 * in display order.
 */
#include "core/error.hpp"

#include "core/strfmt.hpp"

namespace bw {

// Designated initialisers leave unnamed fields zero or empty. The defaulted equality therefore
// compares two errors of one kind only by the fields that kind sets.
CoreError CoreError::zero_size() { return {.kind = Kind::ZeroSize}; }

CoreError CoreError::too_large(uint32_t side, uint32_t limit) {
  return {.kind = Kind::TooLarge, .a = side, .b = limit};
}

CoreError CoreError::buffer_length(uint64_t len, uint32_t width, uint32_t height) {
  return {.kind = Kind::BufferLength, .a = len, .b = width, .c = height};
}

CoreError CoreError::out_of_memory(uint64_t bytes) {
  return {.kind = Kind::OutOfMemory, .a = bytes};
}

CoreError CoreError::rect_outside(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t width,
                                  uint32_t height) {
  // rect_outside(10, 20, 300, 200, 256, 256) reads as "rectangle 10,20 300x200 does not fit into
  // 256x256".
  return {.kind = Kind::RectOutside, .a = x, .b = y, .c = w, .d = h, .e = width, .f = height};
}

CoreError CoreError::size_mismatch(uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
  return {.kind = Kind::SizeMismatch, .a = sw, .b = sh, .c = tw, .d = th};
}

CoreError CoreError::unknown_filter(std::string id) {
  return {.kind = Kind::UnknownFilter, .s1 = std::move(id)};
}

CoreError CoreError::param(std::string id, std::string message) {
  return {.kind = Kind::Param, .s1 = std::move(id), .s2 = std::move(message)};
}

std::string CoreError::message() const {
  switch (kind) {
    case Kind::ZeroSize:
      return "image has zero width or height";
    case Kind::TooLarge:
      return strfmt("image side {} exceeds the limit of {} px", a, b);
    case Kind::BufferLength:
      // The expected length is width × height × 3 bytes, which is why the text prints the x3.
      return strfmt("pixel buffer length {} does not match {}x{}x3", a, b, c);
    case Kind::OutOfMemory:
      return strfmt("out of memory allocating {} bytes", a);
    case Kind::RectOutside:
      return strfmt("rectangle {},{} {}x{} does not fit into {}x{}", a, b, c, d, e, f);
    case Kind::SizeMismatch:
      return strfmt("images differ in size: {}x{} vs {}x{}", a, b, c, d);
    case Kind::UnknownFilter:
      return strfmt("unknown filter: {}", s1);
    case Kind::Param:
      return strfmt("parameter {}: {}", s1, s2);
  }
  // This is reached only by a kind value outside the enumerators, and yields an empty message.
  return {};
}

}  // namespace bw
