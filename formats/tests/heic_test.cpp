// Opening photo files through decode_photo, HEIF ones through libheif: the checks made before
// libheif decodes anything, and the texts its failures carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "formats/api.hpp"
#include "formats/decode.hpp"
#include "formats/tests/fixtures.hpp"
#include "formats/tests/heic_fixture.hpp"

namespace bw {
namespace {

// The picture of a HEIF file, or the text of its failure.
std::expected<Image, std::string> decode_heic(std::span<const uint8_t> file) {
  EXPECT_TRUE(is_heif(file));
  auto d = decode_photo(file);
  if (!d) return std::unexpected(d.error());
  EXPECT_EQ(d->orientation, 1);
  return std::move(d->image);
}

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
  // Distinct tiles covering the picture, the last row and column overhanging it; their data lie
  // back to back.
  auto good = test::make_heic_grid(64, 2, 2, 120, 100, 120, 100, 4);
  if (!good) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  auto img = decode_heic(*good);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(img->width(), 120u);
  EXPECT_EQ(img->height(), 100u);
  // The good grid with the data of tile `item` moved to [offset, offset + length).
  auto moved = [&](uint32_t item, uint32_t offset, uint32_t length) {
    std::vector<uint8_t> file = *good;
    test::set_grid_item_extent(file, item, offset, length);
    return std::optional(file);
  };
  // The tiles' data, back to back: tile i at [at(i), at(i) + size).
  auto at = [&](uint32_t item) { return test::grid_item_extent(*good, item).first; };
  const uint32_t size = test::grid_item_extent(*good, 1).second;
  ASSERT_EQ(at(2), at(1) + size);
  // Where the tiles' data lie is the file's choice, as long as no bytes serve two.
  auto swapped = moved(1, at(2), size);
  test::set_grid_item_extent(*swapped, 2, at(1), size);
  EXPECT_TRUE(decode_heic(*swapped));

  const struct {
    const char* what;
    std::optional<std::vector<uint8_t>> file;
    std::string_view text;
  } cases[] = {
      {"one tile under an 8000 x 8000 grid whose ispe says 64",
       test::make_heic_grid(64, 1, 1, 8000, 8000, 64, 64, 1),
       "heic-failed: 0x00020076 the grid's tiles do not cover its picture"},
      {"a column of tiles wholly outside the picture",
       test::make_heic_grid(64, 1, 3, 120, 64, 120, 64, 3),
       "heic-failed: 0x00020076 the grid has tiles outside its picture"},
      {"a grid over the side limit", test::make_heic_grid(64, 1, 1, 40000, 64, 64, 64, 1),
       "image side is out of range: 40000 × 64 (limit 30000)"},
      {"a grid whose ispe is over the side limit",
       test::make_heic_grid(64, 1, 1, 30001, 64, 30001, 64, 1),
       "image side is out of range: 30001 × 64 (limit 30000)"},
      {"an ispe over libheif's default limit", test::make_heic_grid(64, 1, 1, 64, 64, 40000, 64, 1),
       "image side is out of range: 40000 × 64 (limit 30000)"},
      {"one tile used 16 times", test::make_heic_grid(64, 4, 4, 256, 256, 256, 256, 1),
       "heic-failed: 0x00020076 the grid uses a tile more than once"},
      {"16 tiles with the bytes of one", test::make_heic_grid(64, 4, 4, 256, 256, 256, 256, 16, 1),
       "heic-failed: 0x00020076 the grid's tiles share their data"},
      {"a tile whose data begins in another's last byte", moved(2, at(2) - 1, size),
       "heic-failed: 0x00020076 the grid's tiles share their data"},
      {"a tile whose data ends in another's first byte", moved(1, at(1) + 1, size),
       "heic-failed: 0x00020076 the grid's tiles share their data"},
      {"a tile whose data lies within another's", moved(1, at(4) + 8, 8),
       "heic-failed: 0x00020076 the grid's tiles share their data"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.file) << c.what;
    auto r = decode_heic(*c.file);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }
}

// libheif refuses a picture whose side reaches its limit; 30000 on a side is still within ours.
TEST(Heic, PicturesAtTheSideLimitOpen) {
  for (const auto& [w, h] : {std::pair{30000u, 64u}, std::pair{64u, 30000u}}) {
    const bool wide = w > h;
    auto file = test::make_heic_grid(128, wide ? 1 : 235, wide ? 235 : 1, w, h, w, h, 235);
    if (!file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
    auto img = decode_heic(*file);
    ASSERT_TRUE(img) << w << " x " << h << ": " << img.error();
    EXPECT_EQ(img->width(), w);
    EXPECT_EQ(img->height(), h);
  }
}

// A check made on one of several boxes would not hold for a reader that takes another (libheif
// takes the last top-level meta box and the first of each box inside it): a file holding two
// where one belongs fails before anything is decoded.
TEST(Heic, RepeatedBoxesAreRefused) {
  auto good = test::make_heic_grid(64, 2, 2, 120, 100, 120, 100, 4);
  // The same but for the tiles' locations, which all point at the first tile's data.
  auto shared = test::make_heic_grid(64, 2, 2, 120, 100, 120, 100, 4, 1);
  if (!good || !shared) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  using test::grid_detail::be32;
  using test::grid_detail::box_at;
  const size_t good_meta = box_at(*good, "meta").value();
  const size_t shared_meta = box_at(*shared, "meta").value();
  ASSERT_EQ(good_meta, shared_meta);
  ASSERT_EQ(be32(*good, good_meta), be32(*shared, shared_meta));
  auto put32 = [](std::vector<uint8_t>& f, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  // Items 1 to 4 are the tiles, 5 the grid; an item's extent offset, then its length.
  auto extent = [](size_t iloc, uint32_t item) { return iloc + 16 + (item - 1) * 14 + 6; };
  const size_t good_iloc = box_at(*good, "iloc").value();
  const uint32_t grid_data = be32(*good, extent(good_iloc, 5));

  // The shared file's meta box after the whole good file, its grid item pointed at the good
  // grid's descriptor: its tiles' locations point into the good file's data as into their own.
  std::vector<uint8_t> two_metas = *good;
  two_metas.insert(two_metas.end(), shared->begin() + long(shared_meta),
                   shared->begin() + long(shared_meta + be32(*shared, shared_meta)));
  put32(two_metas, extent(box_at(two_metas, "iloc", good->size()).value(), 5), grid_data);

  // The good file with the box of this type from `from` put before its own, the boxes around it
  // grown and the data's offsets moved along.
  auto doubled = [&](std::string_view type, const std::vector<uint8_t>& from) {
    std::vector<uint8_t> f = *good;
    const size_t at = box_at(f, type).value(), from_at = box_at(from, type).value();
    const uint32_t size = be32(from, from_at);
    for (std::string_view outer : {"meta", "iprp"}) {
      const size_t o = box_at(f, outer).value();
      if (o < at && o + be32(f, o) > at) put32(f, o, be32(f, o) + size);
    }
    f.insert(f.begin() + long(at), from.begin() + long(from_at),
             from.begin() + long(from_at + size));
    const size_t first = box_at(f, "iloc").value();
    std::vector<size_t> ilocs = {first};
    if (type == "iloc") {
      ilocs.push_back(first + size);
      put32(f, extent(first, 5), grid_data);
    }
    for (size_t iloc : ilocs) {
      for (uint32_t item = 1; item <= 5; ++item) {
        put32(f, extent(iloc, item), be32(f, extent(iloc, item)) + size);
      }
    }
    return f;
  };

  const struct {
    std::string_view type;
    std::vector<uint8_t> file;
  } cases[] = {
      {"meta", two_metas},
      {"iloc", doubled("iloc", *shared)},
      {"pitm", doubled("pitm", *good)},
      {"iinf", doubled("iinf", *good)},
      {"iref", doubled("iref", *good)},
      {"ipma", doubled("ipma", *good)},
  };
  for (const auto& c : cases) {
    auto r = decode_heic(c.file);
    if (r) {
      ADD_FAILURE() << "opened with two " << c.type << " boxes";
      continue;
    }
    EXPECT_EQ(r.error(), "heic-failed: 0x00020000 the file holds more than one " +
                             std::string(c.type) + " box")
        << c.type;
  }
}

// Every other file goes through decode_image, with its orientation; a HEIF file's picture is
// taken as it comes, with the metadata of its container.
TEST(DecodePhoto, SendsEachFileToItsDecoder) {
  const auto jpeg = test::make_jpeg(
      {.width = 40, .height = 20, .markers = {{0xE1, [] {
                                                 test::Buf b = {'E', 'x', 'i', 'f', 0, 0};
                                                 const auto t = test::exif_with_orientation(6);
                                                 b.insert(b.end(), t.begin(), t.end());
                                                 return b;
                                               }()}}});
  auto d = decode_photo(jpeg);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->orientation, 6);
  EXPECT_EQ(d->image.width(), 20u);
  EXPECT_EQ(d->image.height(), 40u);

  EXPECT_EQ(decode_photo({}).error(), "unsupported format: not a JPEG, PNG, TIFF or HEIC file");
  const std::vector<uint8_t> cut = {0xFF, 0xD8, 0xFF};
  EXPECT_EQ(decode_photo(cut).error(), decode_image(cut).error().message());

  auto heic = test::make_heic(64, 48);
  if (!heic) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  auto h = decode_photo(*heic);
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->orientation, 1);
  EXPECT_EQ(h->image.width(), 64u);
  const ImageMetadata m = read_heif_metadata(*heic);
  EXPECT_EQ(h->metadata.exif, m.exif);
  EXPECT_EQ(h->metadata.icc, m.icc);
  EXPECT_EQ(h->metadata.xmp, m.xmp);
}

}  // namespace
}  // namespace bw
