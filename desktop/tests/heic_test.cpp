#include "desktop/heic.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "desktop/tests/heic_fixture.hpp"

namespace bw {
namespace {

TEST(Heic, DecodesToRgbInOrder) {
  auto file = test::make_heic(64, 48);
  if (!file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  for (int round = 0; round < 2; ++round) {  // a second decode on the same thread works too
    auto img = decode_heic(*file);
    ASSERT_TRUE(img) << img.error();
    EXPECT_EQ(img->width(), 64u);
    EXPECT_EQ(img->height(), 48u);
    auto row = img->row(24);
    EXPECT_GT(row[8 * 3 + 0], 150);  // left: red
    EXPECT_LT(row[8 * 3 + 2], 100);
    EXPECT_LT(row[56 * 3 + 0], 100);  // right: blue
    EXPECT_GT(row[56 * 3 + 2], 150);
  }
}

TEST(Heic, FailuresCarryTheCodeWord) {
  const std::vector<uint8_t> not_heif = {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c',
                                         0, 0, 0, 0,  'm', 'i', 'f', '1', 'h', 'e', 'i', 'c'};
  auto r = decode_heic(not_heif);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("heic-failed: not a readable HEIC (0x")) << r.error();
  EXPECT_TRUE(r.error().ends_with(")")) << r.error();

  EXPECT_TRUE(decode_heic({}).error().starts_with("heic-failed")) << decode_heic({}).error();

  if (auto file = test::make_heic(64, 48)) {
    file->resize(file->size() * 2 / 3);  // the coded picture cut short
    auto cut = decode_heic(*file);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("heic-failed")) << cut.error();
  }
}

// The container reads, but the decoder fails on the coded picture: that is a damaged file, not a
// missing codec, which would send the user to install packages that are there.
TEST(Heic, DamagedCodedDataIsAFailureNotAMissingCodec) {
  auto file = test::make_heic(64, 48);
  if (!file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  const std::string_view bytes(reinterpret_cast<const char*>(file->data()), file->size());
  const size_t mdat = bytes.find("mdat");
  ASSERT_NE(mdat, std::string_view::npos);
  // Keep the first NAL unit's length field, zero the coded data after it.
  std::fill(file->begin() + std::ptrdiff_t(mdat + 8), file->end(), uint8_t(0));
  auto r = decode_heic(*file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("heic-failed: 0x")) << r.error();
  EXPECT_NE(r.error().find("Decoder plugin generated an error"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace bw
