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

// Grids: the picture's size comes from the grid descriptor, whatever its ispe says, and every
// tile named is decoded. A grid must be within the side limit, name distinct tiles and have
// tiles that cover it, or it fails before anything is decoded.
TEST(Heic, GridsAreCheckedBeforeDecoding) {
  // Distinct tiles covering the picture, the last row and column overhanging it.
  auto good = test::make_heic_grid(64, 2, 2, 120, 100, 120, 100, 4);
  if (!good) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  auto img = decode_heic(*good);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width(), 120u);
  EXPECT_EQ(img->height(), 100u);

  const struct {
    const char* what;
    std::optional<std::vector<uint8_t>> file;
    std::string_view text;
  } cases[] = {
      {"one tile under an 8000 x 8000 grid whose ispe says 64",
       test::make_heic_grid(64, 1, 1, 8000, 8000, 64, 64, 1),
       "heic-failed: 0x00020076 the grid's tiles do not cover its picture"},
      {"a grid over the side limit", test::make_heic_grid(64, 1, 1, 40000, 64, 64, 64, 1),
       "image side is out of range: 40000 × 64 (limit 30000)"},
      {"a grid whose ispe is over the side limit",
       test::make_heic_grid(64, 1, 1, 30001, 64, 30001, 64, 1),
       "image side is out of range: 30001 × 64 (limit 30000)"},
      {"an ispe over libheif's default limit", test::make_heic_grid(64, 1, 1, 64, 64, 40000, 64, 1),
       "image side is out of range: 40000 × 64 (limit 30000)"},
      {"one tile used 16 times", test::make_heic_grid(64, 4, 4, 256, 256, 256, 256, 1),
       "heic-failed: 0x00020076 the grid uses a tile more than once"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.file) << c.what;
    auto r = decode_heic(*c.file);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }
}

}  // namespace
}  // namespace bw
