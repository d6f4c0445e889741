// HEIF files that make libheif follow alpha planes and long lists: the checks made on them before
// libheif reads or decodes anything.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/strfmt.hpp"
#include "formats/api.hpp"
#include "formats/decode.hpp"
#include "formats/tests/fixtures.hpp"
#include "formats/tests/heic_fixture.hpp"

namespace bw {
namespace {

using test::decode_heic;
using test::grid;
using test::grid_descriptor;
using test::HeicItem;
using test::tile;

constexpr uint32_t T = 64;

HeicItem iden(uint32_t to, uint32_t alpha_of = 0) {
  HeicItem i{"iden", {to}, T, T};
  i.alpha_of = alpha_of;
  return i;
}

// The primary picture (item 1) with an alpha plane given through a chain of `idens` identities
// of a tile of its own.
std::optional<std::vector<uint8_t>> alpha_through_idens(uint32_t idens) {
  std::vector<HeicItem> items{tile(0), tile(1)};
  for (uint32_t i = 0; i < idens; ++i) {
    items.push_back(iden(uint32_t(items.size()), i + 1 == idens ? 1 : 0));
  }
  return test::make_heic_items(int(T), items, 1);
}

// Planes each the alpha of the one before, from the primary picture (item 1) down.
std::optional<std::vector<uint8_t>> alpha_of_alpha(uint32_t planes, bool own_data) {
  std::vector<HeicItem> items{tile(0)};
  for (uint32_t i = 1; i <= planes; ++i) items.push_back(tile(own_data ? i : 0, i));
  return test::make_heic_items(int(T), items, 1);
}

TEST(HeicAlpha, LegitimatePlanesOpen) {
  const auto one = alpha_of_alpha(1, true);
  if (!one) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  // A grid with an alpha grid of tiles of its own.
  std::vector<HeicItem> grids;
  for (uint32_t i = 0; i < 8; ++i) grids.push_back(tile(i));
  grids.push_back(grid({1, 2, 3, 4}, 2, 2));
  grids.push_back(grid({5, 6, 7, 8}, 2, 2, 9));
  const struct {
    const char* what;
    std::optional<std::vector<uint8_t>> file;
    uint32_t side;
  } good[] = {
      {"an alpha plane", one, T},
      {"an alpha grid", test::make_heic_items(int(T), grids, 9), 2 * T},
      {"an alpha through six identities", alpha_through_idens(6), T},
      {"planes seven deep", alpha_of_alpha(7, true), T},
  };
  for (const auto& c : good) {
    ASSERT_TRUE(c.file) << c.what;
    auto img = decode_heic(*c.file);
    ASSERT_TRUE(img) << c.what << ": " << img.error();
    EXPECT_EQ(img->width(), c.side != 0 ? c.side : 2 * T) << c.what;
    EXPECT_EQ(img->height(), c.side != 0 ? c.side : T) << c.what;
  }
}

// libheif follows an alpha plane and its own derivation by recursion, and decodes one tile as
// often as it is named: the deep ones end its stack, the wide ones its time and memory.
TEST(HeicAlpha, PlanesAreHeldToThePicturesRules) {
  // A 40 x 40 grid of one tile as the alpha plane of the primary picture.
  std::vector<HeicItem> one_tile{tile(0), tile(1)};
  one_tile.push_back(grid(std::vector<uint32_t>(1600, 2), 40, 40, 1));
  // An alpha grid whose tiles are the primary grid's.
  std::vector<HeicItem> shared{tile(0), tile(1), grid({1, 2}, 1, 2), grid({1, 2}, 1, 2, 3)};
  // An alpha plane coded in the primary picture's own bytes.
  const std::vector<HeicItem> same_bytes{tile(0), tile(0, 1)};
  // Two planes, each the alpha of the other.
  const std::vector<HeicItem> loop{tile(0, 2), tile(1, 1)};
  // The alpha plane of a tile of the grid, an identity of the grid itself.
  const std::vector<HeicItem> back{tile(0), tile(1), grid({1, 2}, 1, 2), iden(3, 1)};
  const struct {
    const char* what;
    std::optional<std::vector<uint8_t>> file;
    std::string_view text;
  } cases[] = {
      {"an alpha grid of one tile", test::make_heic_items(int(T), one_tile, 1),
       "heic-failed: 0x00020076 the grid uses a tile more than once"},
      {"an alpha grid of the picture's tiles", test::make_heic_items(int(T), shared, 3),
       "heic-failed: 0x00020076 the grid uses a tile more than once"},
      {"an alpha in the picture's bytes", test::make_heic_items(int(T), same_bytes, 1),
       "heic-failed: 0x00020076 the picture's items use some bytes of the file more than once"},
      {"planes each the alpha of the other", test::make_heic_items(int(T), loop, 1),
       "heic-failed: 0x00020076 the picture uses an item more than once"},
      {"an alpha derived from its picture", test::make_heic_items(int(T), back, 3),
       "heic-failed: 0x00020076 the picture uses an item more than once"},
      {"an alpha through eight identities", alpha_through_idens(8),
       "heic-failed: 0x00020076 the picture is derived through more than 8 items"},
      {"an alpha through 8000 identities", alpha_through_idens(8000),
       "heic-failed: 0x00020076 the picture is derived through more than 8 items"},
      {"planes eight deep", alpha_of_alpha(8, true),
       "heic-failed: 0x00020076 the picture's auxiliary planes are nested more than 8 deep"},
      {"planes 8000 deep", alpha_of_alpha(8000, false),
       "heic-failed: 0x00020076 the picture's auxiliary planes are nested more than 8 deep"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.file) << c.what;
    auto r = decode_heic(*c.file);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }
}

// libheif composes an overlay from its pictures' declared sides and reads past one that decodes
// smaller; it also costs twice its canvas however little it holds: no overlay is opened, whether
// small, huge, with an alpha plane or with pictures placed outside it.
TEST(HeicOverlay, OverlaysAreRefused) {
  auto overlay = [](uint32_t w, uint32_t h, std::pair<int32_t, int32_t> at, bool alpha) {
    std::vector<HeicItem> items{
        tile(0), tile(1),
        HeicItem{"iovl", {1, 2}, w, h, test::overlay_descriptor(w, h, {{0, 0}, at})}};
    if (alpha) items.push_back(tile(2, 3));
    return test::make_heic_items(int(T), items, 3);
  };
  const struct {
    uint32_t w, h;
    std::pair<int32_t, int32_t> at;
    bool alpha;
  } cases[] = {
      {2 * T, T, {T, 0}, false},     {2 * T, T, {T, 0}, true},
      {4096, 4096, {0, 0}, false},   {2 * T, T, {-1, -1}, false},
      {2 * T, T, {T + 1, 0}, false}, {30000, 30000, {30000 - T, 0}, false},
  };
  for (const auto& c : cases) {
    const auto file = overlay(c.w, c.h, c.at, c.alpha);
    if (!file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
    auto r = decode_heic(*file);
    ASSERT_FALSE(r) << c.w << " x " << c.h;
    EXPECT_EQ(r.error(),
              "heic-failed: 0x00020bba the picture is an overlay (item 3), which is not opened");
  }
}

// libheif looks every item up in its lists once for each item: long lists are refused before it
// reads them. Items that are not pictures (with no data) make the file long cheaply.
TEST(HeicLists, LongListsAreRefusedBeforeReading) {
  auto with_items = [](uint32_t extra) {
    std::vector<HeicItem> items{tile(0)};
    items.resize(extra + 1, HeicItem{"Exif", {}, T, T});
    return test::make_heic_items(int(T), items, 1);
  };
  const auto fits = with_items(8191);
  if (!fits) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  auto img = decode_heic(*fits);
  ASSERT_TRUE(img) << img.error();
  const auto over = with_items(8192);
  ASSERT_TRUE(over);
  auto r = decode_heic(*over);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "heic-failed: 0x000203e8 the file declares 8193 items, more than 8192");
}

// A grid is decoded a row of tiles at a time into the picture: libheif's composition of the
// whole grid, its conversion and a copy of it would hold the picture's size two to three times.
TEST(HeicGrid, DecodesWithinItsPictureAndABand) {
  constexpr uint32_t kSide = 8192, kTile = 512, kTiles = kSide / kTile;
  const auto file =
      test::make_heic_grid(int(kTile), kTiles, kTiles, kSide, kSide, kSide, kSide, kTiles * kTiles);
  if (!file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  std::string text = "ok";
  uint32_t width = 0;
  auto grew = test::peak_growth([&] {
    auto d = decode_photo(*file);
    if (!d) {
      text = d.error().message();
      return;
    }
    width = d->image.width();
  });
  ASSERT_EQ(text, "ok");
  EXPECT_EQ(width, kSide);
  if (!grew) GTEST_SKIP() << "the peak resident memory is not measured here";
  const int64_t picture = int64_t(kSide) * kSide * 3;
  EXPECT_LT(*grew, picture + (64 << 20)) << "the decode raised the peak by " << (*grew >> 20)
                                         << " MiB for a picture of " << (picture >> 20) << " MiB";
}

}  // namespace
}  // namespace bw
