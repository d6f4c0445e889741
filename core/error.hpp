#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace bw {

// Failures of the image core. The display text is what the user finally sees.
struct CoreError {
  enum class Kind : uint8_t {
    ZeroSize,
    TooLarge,
    BufferLength,
    OutOfMemory,
    RectOutside,
    SizeMismatch,
    UnknownFilter,
    Param,
  };

  Kind kind = Kind::ZeroSize;
  // Numeric fields, used as the kind needs them (in display order).
  uint64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
  // Text fields: the filter id, or the parameter id and its message.
  std::string s1, s2;

  static CoreError zero_size();
  static CoreError too_large(uint32_t side, uint32_t limit);
  static CoreError buffer_length(uint64_t len, uint32_t width, uint32_t height);
  static CoreError out_of_memory(uint64_t bytes);
  static CoreError rect_outside(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t width,
                                uint32_t height);
  static CoreError size_mismatch(uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th);
  static CoreError unknown_filter(std::string id);
  static CoreError param(std::string id, std::string message);

  std::string message() const;
  bool operator==(const CoreError&) const = default;
};

}  // namespace bw
