/*
 * Tests the TIFF readers on small blocks: tiff_header's checks of byte-order marks, the magic
 * number and IFD0's offset; parse_ifd's entry limit, table bounds and next-pointer handling; and
 * find_ifd0_value's lookup of IFD0 values. Most blocks come from TiffBuilder and are then cut
 * short or patched. Expected positions follow the layout: an 8-byte header, a 2-byte entry count,
 * 12-byte entries, then a 4-byte next pointer.
 */
#include <gtest/gtest.h>

#include "formats/exif/block.hpp"
#include "tiff_builder.hpp"

namespace bw {
namespace {

using test::TiffBuilder;

TEST(TiffHeader, AcceptsBothOrdersAndRefusesBadOffsets) {
  std::vector<uint8_t> le = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0};
  auto h = tiff_header(le);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->big_endian);
  EXPECT_EQ(h->ifd0, 8u);
  std::vector<uint8_t> be = {'M', 'M', 0, 0x2A, 0, 0, 0, 8, 0, 0};
  ASSERT_TRUE(tiff_header(be));
  EXPECT_TRUE(tiff_header(be)->big_endian);

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } bad[] = {
      {"offset 7", {'I', 'I', 0x2A, 0, 7, 0, 0, 0, 0, 0}},
      {"offset equals length", {'I', 'I', 0x2A, 0, 10, 0, 0, 0, 0, 0}},
      {"mixed marks", {'I', 'M', 0x2A, 0, 8, 0, 0, 0, 0, 0}},
      {"II with big-endian 42", {'I', 'I', 0, 0x2A, 8, 0, 0, 0, 0, 0}},
      {"BigTIFF", {'I', 'I', 0x2B, 0, 8, 0, 0, 0, 0, 0}},
      {"short", {'I', 'I', 0x2A, 0, 8, 0}},
  };
  // Each bad case differs from the accepted little-endian header in one respect. Offset 7 falls
  // inside the header, and offset 10 equals the block's length.
  for (const auto& c : bad) EXPECT_FALSE(tiff_header(c.bytes)) << c.what;
}

TEST(ParseIfd, EntryCountLimitsAndBounds) {
  TiffBuilder b(false);
  auto make = [&](size_t n) {
    test::TIfd ifd;
    for (size_t i = 0; i < n; ++i) ifd.entries.push_back(b.short_(uint16_t(1000 + i), 1));
    return b.build(ifd);
  };
  auto ok = make(512);
  auto t = parse_ifd(ok, false, 8);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->entries.size(), 512u);
  EXPECT_EQ(t->entries[3].tag, 1003);
  // Entry 3's value field: 8 header + 2 count + 3 * 12 entries + 8 for tag, type and count = 54.
  EXPECT_EQ(t->entries[3].value_pos, 8 + 2 + 12 * 3 + 8u);
  // 8 + 2 + 12 * 512 = 6154, right after the last entry.
  EXPECT_EQ(t->next_pos, 8 + 2 + 12 * 512u);
  // 512 entries read and 513 are refused, which pins the limit at 512.
  EXPECT_FALSE(parse_ifd(make(513), false, 8));

  std::vector<uint8_t> zero = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // An IFD0 with an entry count of 0 is refused here.
  EXPECT_FALSE(parse_ifd(zero, false, 8));
  auto table_cut = make(2);
  table_cut.resize(8 + 2 + 24 - 1);  // the last entry one byte short
  EXPECT_FALSE(parse_ifd(table_cut, false, 8));
  // An offset of 2^40 lies far past the block.
  EXPECT_FALSE(parse_ifd(ok, false, uint64_t(1) << 40));
}

// A next pointer that the block's end cuts reads as none, however many of its bytes are there; a
// whole one reads as it is.
TEST(ParseIfd, NextPointerCutByTheEndReadsAsNone) {
  for (const bool be : {false, true}) {
    TiffBuilder b(be);
    test::TIfd ifd;
    ifd.entries.push_back(b.short_(1000, 1));
    ifd.entries.push_back(b.short_(1001, 2));
    auto whole = b.build(ifd);
    constexpr size_t next_pos = 8 + 2 + 24;
    // All ones makes a pointer that was read differ from the 0 that means none.
    put_u32(whole, next_pos, 0xFFFFFFFF, be);
    for (size_t present = 0; present <= 4; ++present) {
      auto block = whole;
      block.resize(next_pos + present);
      const auto t = parse_ifd(block, be, 8);
      ASSERT_TRUE(t) << present << " bytes";
      EXPECT_EQ(t->entries.size(), 2u) << present << " bytes";
      EXPECT_EQ(t->next_pos, next_pos) << present << " bytes";
      // Only a whole 4-byte pointer is read; 0 to 3 bytes give 0.
      EXPECT_EQ(t->next, present == 4 ? 0xFFFFFFFF : 0u) << present << " bytes";
      EXPECT_EQ(t->end, next_pos + present) << present << " bytes";
    }
  }
}

TEST(FindIfd0Value, TypesInlineAndOffsetValues) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    test::TIfd ifd;
    ifd.entries.push_back(b.short_(700, 5));
    ifd.entries.push_back(b.raw(700, 7, "later"));
    ifd.entries.push_back(b.raw(34675, 7, "abcd"));
    ifd.entries.push_back(b.raw(270, 7, "abcde"));
    ifd.entries.push_back(b.raw(271, 1, "xy"));
    ifd.entries.push_back(b.ascii(272, "model"));
    auto block = b.build(ifd);
    auto str = [](std::optional<std::span<const uint8_t>> v) {
      return std::string(v->begin(), v->end());
    };
    // The first entry of tag 700 decides the lookup. Its SHORT type gives no value, so the later
    // UNDEFINED entry is never used.
    EXPECT_FALSE(find_ifd0_value(block, 700)) << "first entry is SHORT";
    ASSERT_TRUE(find_ifd0_value(block, 34675));
    EXPECT_EQ(str(find_ifd0_value(block, 34675)), "abcd");
    EXPECT_EQ(str(find_ifd0_value(block, 270)), "abcde");
    EXPECT_EQ(str(find_ifd0_value(block, 271)), "xy");
    // The ASCII value keeps its NUL, so it is 6 bytes.
    EXPECT_EQ(str(find_ifd0_value(block, 272)), std::string("model\0", 6));
    EXPECT_FALSE(find_ifd0_value(block, 999));
    // The out-of-line value of tag 270 is the last thing in the block: cutting it off refuses it.
    auto cut = block;
    cut.resize(cut.size() - 2);
    EXPECT_FALSE(find_ifd0_value(cut, 272));
  }
}

}  // namespace
}  // namespace bw
