#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <new>
#include <stdexcept>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace bw {

// Allocates zeroed memory with calloc and skips value-initialisation, so a new picture costs no
// memset (large blocks come straight from the kernel as zero pages).
template <typename T>
struct CallocAllocator {
  using value_type = T;
  CallocAllocator() = default;
  template <typename U>
  CallocAllocator(const CallocAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    void* p = std::calloc(n, sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { std::free(p); }
  template <typename U>
  void construct(U*) noexcept {}  // calloc already zeroed it
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <typename U>
  bool operator==(const CallocAllocator<U>&) const noexcept {
    return true;
  }
};

using Bytes = std::vector<uint8_t, CallocAllocator<uint8_t>>;

// Allocates n zeroed elements, reporting failure instead of throwing.
template <typename T>
std::expected<std::vector<T, CallocAllocator<T>>, CoreError> try_alloc(size_t n) {
  try {
    return std::vector<T, CallocAllocator<T>>(n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::out_of_memory(uint64_t(n) * sizeof(T)));
  } catch (const std::length_error&) {
    return std::unexpected(CoreError::out_of_memory(uint64_t(n) * sizeof(T)));
  }
}

// An RGB8 picture: 3 bytes a pixel (R, G, B), rows top to bottom, stride width * 3, no padding.
// Every picture the factories return has both sides in 1..kMaxSide. A default-constructed Image
// is empty (0 x 0) and stands for "no picture".
class Image {
 public:
  static constexpr uint32_t kMaxSide = 30000;

  Image() = default;

  // A zero-filled picture.
  static std::expected<Image, CoreError> create(uint32_t width, uint32_t height);
  // Wraps decoded bytes without copying them.
  static std::expected<Image, CoreError> from_raw(uint32_t width, uint32_t height, Bytes bytes);
  // Checks the side limits shared by the factories (and by decoders before they allocate).
  static std::expected<void, CoreError> check_size(uint32_t width, uint32_t height);

  std::expected<Image, CoreError> crop(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const;

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  bool empty() const { return width_ == 0 || height_ == 0; }
  size_t stride() const { return size_t(width_) * 3; }

  // Row y as width * 3 bytes; an out-of-range y gives an empty span.
  std::span<const uint8_t> row(uint32_t y) const;
  std::span<uint8_t> row_mut(uint32_t y);

  std::span<const uint8_t> bytes() const { return {data_.data(), data_.size()}; }
  std::span<uint8_t> bytes_mut() { return {data_.data(), data_.size()}; }
  const Bytes& data() const { return data_; }
  // Gives up the pixel bytes; the picture becomes empty.
  Bytes release();

 private:
  Bytes data_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
};

}  // namespace bw
