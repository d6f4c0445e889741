#pragma once

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <new>
#include <span>
#include <stdexcept>
#include <vector>

#include "core/error.hpp"

namespace bw {

// Zeroed memory for pictures and working maps. Blocks of kHugeBlock bytes and more are anonymous
// mappings aligned to 2 MiB and offered to transparent huge pages, so the first write into a fresh
// picture takes one fault per 2 MiB instead of one per 4 KiB; smaller blocks come from calloc.
// Both are zero from the start, so no memset is needed. Null on failure.
inline constexpr size_t kHugeBlock = size_t(2) << 20;
void* alloc_zeroed(size_t bytes) noexcept;
void free_zeroed(void* p, size_t bytes) noexcept;
// Faults in the pages of a large block that has not been written yet, spread over the pool, so a
// single writer that fills it next (a decoder) does not pay for the kernel's zeroing alone. It
// writes zeros: only for fresh memory from alloc_zeroed. Small blocks are left alone.
void prefault_fresh(std::span<uint8_t> bytes) noexcept;

// Allocates zeroed memory (alloc_zeroed) and skips value-initialisation.
template <typename T>
struct CallocAllocator {
  using value_type = T;
  CallocAllocator() = default;
  template <typename U>
  CallocAllocator(const CallocAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    void* p = alloc_zeroed(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept { free_zeroed(p, n * sizeof(T)); }
  template <typename U>
  void construct(U*) noexcept {}  // already zero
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
