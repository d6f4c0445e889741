#include "core/image.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/parallel.hpp"
#include "core/sanitizers.hpp"

namespace bw {

namespace {

constexpr size_t kPage = 4096;
// Below this the pool's start-up costs more than the faults it spreads.
constexpr size_t kPrefaultMin = size_t(4) << 20;

size_t mapped_length(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

#if defined(BW_ADDRESS_SANITIZER)
// The address sanitizer guards heap blocks only: keep every picture on the heap for it.
constexpr bool kMapLargeBlocks = false;
#else
constexpr bool kMapLargeBlocks = true;
#endif

}  // namespace

void* alloc_zeroed(size_t bytes) noexcept {
  if (!kMapLargeBlocks || bytes < kHugeBlock) return std::calloc(bytes == 0 ? 1 : bytes, 1);
  const size_t len = mapped_length(bytes);
  if (len < bytes || len > SIZE_MAX - kHugeBlock) return nullptr;
  // Map one huge page more than needed and trim both ends to a 2 MiB boundary.
  const size_t span = len + kHugeBlock;
  void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (base + kHugeBlock - 1) & ~(uintptr_t(kHugeBlock) - 1);
  if (start > base) munmap(raw, start - base);
  const uintptr_t end = start + len;
  if (base + span > end) munmap(reinterpret_cast<void*>(end), base + span - end);
  // Only a hint: without transparent huge pages the mapping simply keeps 4 KiB pages.
  madvise(reinterpret_cast<void*>(start), len, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

void prefault_fresh(std::span<uint8_t> bytes) noexcept {
  if (!kMapLargeBlocks || bytes.size() < kPrefaultMin) return;
  // Touch only page starts inside the span: a page it shares with rows already written is
  // resident, and writing a zero into fresh memory leaves it as it is.
  const auto begin = reinterpret_cast<uintptr_t>(bytes.data());
  const uintptr_t first = (begin + kPage - 1) & ~(uintptr_t(kPage) - 1);
  const uintptr_t end = begin + bytes.size();
  if (first >= end) return;
  const size_t chunks = (end - first + kHugeBlock - 1) / kHugeBlock;
  parallel_for_each_index(chunks, [&](size_t c) {
    const uintptr_t from = first + c * kHugeBlock;
    const uintptr_t to = std::min(end, from + kHugeBlock);
    for (uintptr_t at = from; at < to; at += kPage) *reinterpret_cast<volatile uint8_t*>(at) = 0;
  });
}

void free_zeroed(void* p, size_t bytes) noexcept {
  if (p == nullptr) return;
  if (!kMapLargeBlocks || bytes < kHugeBlock) {
    std::free(p);
    return;
  }
  munmap(p, mapped_length(bytes));
}

std::expected<void, CoreError> Image::check_size(uint32_t width, uint32_t height) {
  if (width == 0 || height == 0) return std::unexpected(CoreError::zero_size());
  if (width > kMaxSide) return std::unexpected(CoreError::too_large(width, kMaxSide));
  if (height > kMaxSide) return std::unexpected(CoreError::too_large(height, kMaxSide));
  return {};
}

std::expected<Image, CoreError> Image::create(uint32_t width, uint32_t height) {
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
  auto bytes = try_alloc<uint8_t>(size_t(width) * height * 3);
  if (!bytes) return std::unexpected(bytes.error());
  Image img;
  img.data_ = std::move(*bytes);
  img.width_ = width;
  img.height_ = height;
  return img;
}

std::expected<Image, CoreError> Image::from_raw(uint32_t width, uint32_t height, Bytes bytes) {
  if (auto ok = check_size(width, height); !ok) return std::unexpected(ok.error());
  if (bytes.size() != uint64_t(width) * height * 3) {
    return std::unexpected(CoreError::buffer_length(bytes.size(), width, height));
  }
  Image img;
  img.data_ = std::move(bytes);
  img.width_ = width;
  img.height_ = height;
  return img;
}

std::expected<Image, CoreError> Image::crop(uint32_t x, uint32_t y, uint32_t w, uint32_t h) const {
  if (w == 0 || h == 0 || uint64_t(x) + w > width_ || uint64_t(y) + h > height_) {
    return std::unexpected(CoreError::rect_outside(x, y, w, h, width_, height_));
  }
  auto out = create(w, h);
  if (!out) return out;
  for (uint32_t i = 0; i < h; ++i) {
    std::memcpy(out->row_mut(i).data(), row(y + i).data() + size_t(x) * 3, size_t(w) * 3);
  }
  return out;
}

std::span<const uint8_t> Image::row(uint32_t y) const {
  if (y >= height_) return {};
  return {data_.data() + size_t(y) * stride(), stride()};
}

std::span<uint8_t> Image::row_mut(uint32_t y) {
  if (y >= height_) return {};
  return {data_.data() + size_t(y) * stride(), stride()};
}

Bytes Image::release() {
  width_ = height_ = 0;
  return std::move(data_);
}

}  // namespace bw
