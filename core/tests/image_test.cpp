#include "core/image.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/sanitizers.hpp"

namespace bw {
namespace {

TEST(Image, CreateChecksSidesInOrder) {
  struct Case {
    uint32_t w, h;
    const char* error;  // null when it succeeds
  } cases[] = {
      {1, 1, nullptr},
      {30000, 1, nullptr},
      {30001, 1, "image side 30001 exceeds the limit of 30000 px"},
      {1, 30001, "image side 30001 exceeds the limit of 30000 px"},
      {40000, 50000, "image side 40000 exceeds the limit of 30000 px"},
      {0, 50000, "image has zero width or height"},
      {5, 0, "image has zero width or height"},
  };
  for (const auto& c : cases) {
    auto img = Image::create(c.w, c.h);
    if (c.error == nullptr) {
      ASSERT_TRUE(img.has_value()) << c.w << "x" << c.h;
      EXPECT_EQ(img->bytes().size(), size_t(c.w) * c.h * 3);
    } else {
      ASSERT_FALSE(img.has_value()) << c.w << "x" << c.h;
      EXPECT_EQ(img.error().message(), c.error);
    }
  }
  auto one = Image::create(1, 1);
  EXPECT_EQ(std::vector<uint8_t>(one->bytes().begin(), one->bytes().end()),
            std::vector<uint8_t>(3, 0));
}

TEST(Image, FromRawKeepsBytesOrReportsLength) {
  Bytes eleven(11, 7);
  auto bad = Image::from_raw(2, 2, std::move(eleven));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "pixel buffer length 11 does not match 2x2x3");

  Bytes twelve(12);
  for (size_t i = 0; i < 12; ++i) twelve[i] = uint8_t(i);
  const uint8_t* storage = twelve.data();
  auto ok = Image::from_raw(2, 2, std::move(twelve));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->bytes().data(), storage);  // not copied
  EXPECT_EQ(ok->row(1)[0], 6);
  EXPECT_EQ(Image::from_raw(0, 2, Bytes{}).error().message(), "image has zero width or height");
}

TEST(Image, CropBoundsAndCopy) {
  auto img = Image::create(100, 50).value();
  for (size_t i = 0; i < img.bytes().size(); ++i) img.bytes_mut()[i] = uint8_t(i * 7);
  EXPECT_TRUE(img.crop(90, 0, 10, 50));
  auto outside = img.crop(91, 0, 10, 50);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "rectangle 91,0 10x50 does not fit into 100x50");
  EXPECT_EQ(img.crop(0, 0, 0, 5).error().message(), "rectangle 0,0 0x5 does not fit into 100x50");
  // Sums that would wrap in 32 bits are still outside.
  EXPECT_FALSE(img.crop(0xFFFFFFF0u, 0, 0x20, 1));

  auto whole = img.crop(0, 0, 100, 50).value();
  EXPECT_TRUE(std::equal(whole.bytes().begin(), whole.bytes().end(), img.bytes().begin()));
  auto part = img.crop(3, 2, 4, 5).value();
  EXPECT_EQ(part.row(1)[0], img.row(3)[9]);
  EXPECT_EQ(part.row(4)[11], img.row(6)[3 * 3 + 11]);
}

TEST(Image, RowsAreContiguousAndBounded) {
  auto img = Image::create(4, 3).value();
  auto last = img.row(2);
  EXPECT_EQ(last.data(), img.bytes().data() + 24);
  EXPECT_EQ(last.size(), 12u);
  EXPECT_TRUE(img.row(3).empty());
}

TEST(Image, BlocksOfEverySizeStartZeroAndFailuresAreReported) {
  // Below, at and above the size from which blocks are mapped (and faulted in ahead), with tails
  // that are not whole pages; a block freed and taken again is zero again.
  for (size_t n : {size_t(100), kHugeBlock - 1, kHugeBlock, kHugeBlock * 3 / 2 + 5,
                   (size_t(17) << 20) + 3, kHugeBlock * 3 / 2 + 5}) {
    auto block = try_alloc<uint8_t>(n);
    ASSERT_TRUE(block) << n;
    ASSERT_EQ(block->size(), n);
    EXPECT_TRUE(std::all_of(block->begin(), block->end(), [](uint8_t b) { return b == 0; })) << n;
    std::fill(block->begin(), block->end(), uint8_t(7));
  }
  auto pic = Image::create(1000, 1000);  // 3 MB: a mapped block
  ASSERT_TRUE(pic);
  pic->row_mut(999)[2999] = 1;
  Image copy = *pic;  // a plain value: copying copies the bytes
  EXPECT_EQ(copy.row(999)[2999], 1);
#if !defined(BW_ADDRESS_SANITIZER)  // the sanitizer's allocator ends the process instead
  // More than the address space holds: a reported failure with the byte count.
  const size_t huge = size_t(1) << 50;
  auto none = try_alloc<uint8_t>(huge);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), CoreError::out_of_memory(huge));
#endif
}

TEST(CoreError, Texts) {
  EXPECT_EQ(CoreError::out_of_memory(2700000000ull).message(),
            "out of memory allocating 2700000000 bytes");
  EXPECT_EQ(CoreError::size_mismatch(4, 3, 3, 3).message(), "images differ in size: 4x3 vs 3x3");
  EXPECT_EQ(CoreError::unknown_filter("Basic").message(), "unknown filter: Basic");
  EXPECT_EQ(CoreError::param("amount", "bad").message(), "parameter amount: bad");
}

}  // namespace
}  // namespace bw
