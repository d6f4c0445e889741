// Opening photo files through decode_photo, HEIF ones through libheif: the checks made before
// libheif decodes anything, and the texts its failures carry.

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <iterator>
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
using test::libheif_picture;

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
       "heic-failed: 0x00020076 the picture's items use some bytes of the file more than once"},
      {"a tile whose data begins in another's last byte", moved(2, at(2) - 1, size),
       "heic-failed: 0x00020076 the picture's items use some bytes of the file more than once"},
      {"a tile whose data ends in another's first byte", moved(1, at(1) + 1, size),
       "heic-failed: 0x00020076 the picture's items use some bytes of the file more than once"},
      {"a tile whose data lies within another's", moved(1, at(4) + 8, 8),
       "heic-failed: 0x00020076 the picture's items use some bytes of the file more than once"},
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

// libheif decodes a derived item (a grid, an identity, an overlay) from the items it names, each
// time it is named: through them, one coded tile must still back one tile of the picture, every
// grid is checked as the primary one is, and the chain of derived items stays short.
TEST(Heic, DerivedItemsAreFollowedToTheirTiles) {
  using test::grid_descriptor;
  using test::HeicItem;
  constexpr uint32_t T = 64;
  const HeicItem tile{"hvc1", {}, T, T};
  auto grid = [](std::vector<uint32_t> refs, uint32_t rows, uint32_t columns, uint32_t w,
                 uint32_t h) {
    return HeicItem{"grid", std::move(refs), w, h, grid_descriptor(rows, columns, w, h)};
  };
  auto iden = [](uint32_t to) { return HeicItem{"iden", {to}, T, T}; };
  // Items 1 to 16: tiles with data of their own (or all with the first one's).
  auto tiles = [&](bool own_data) {
    std::vector<HeicItem> items;
    for (uint32_t i = 0; i < 16; ++i) {
      items.push_back(tile);
      items.back().copy = own_data ? i : 0;
    }
    return items;
  };
  // A 4 x 4 grid of 2 x 2 grids of the tiles; item 21 is the whole.
  auto grid_of_grids = [&](std::vector<HeicItem> items, auto tile_of) {
    for (uint32_t g = 0; g < 4; ++g) {
      std::vector<uint32_t> refs;
      for (uint32_t k = 0; k < 4; ++k) refs.push_back(tile_of(g * 4 + k));
      items.push_back(grid(refs, 2, 2, 2 * T, 2 * T));
    }
    items.push_back(grid({17, 18, 19, 20}, 2, 2, 4 * T, 4 * T));
    return test::make_heic_items(T, items, 21);
  };
  auto chain = [&](uint32_t idens) {
    std::vector<HeicItem> items{tile};
    for (uint32_t i = 1; i <= idens; ++i) items.push_back(iden(i));
    return test::make_heic_items(T, items, idens + 1);
  };

  auto nested = grid_of_grids(tiles(true), [](uint32_t k) { return k + 1; });
  if (!nested) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  {
    // Legitimate: a grid of grids, a grid of identities, an identity of a grid, a chain of eight.
    std::vector<HeicItem> idens = tiles(true);
    std::vector<uint32_t> refs;
    for (uint32_t i = 1; i <= 16; ++i) {
      idens.push_back(iden(i));
      refs.push_back(16 + i);
    }
    idens.push_back(grid(refs, 4, 4, 4 * T, 4 * T));
    std::vector<HeicItem> turned = tiles(true);
    turned.resize(4);
    turned.push_back(grid({1, 2, 3, 4}, 2, 2, 2 * T, 2 * T));
    turned.push_back(HeicItem{"iden", {5}, 2 * T, 2 * T});
    const struct {
      const char* what;
      std::optional<std::vector<uint8_t>> file;
      uint32_t side;
    } good[] = {
        {"a grid of grids", nested, 4 * T},
        {"a grid of identities", test::make_heic_items(T, idens, 33), 4 * T},
        {"an identity of a grid", test::make_heic_items(T, turned, 6), 2 * T},
        {"a chain of eight identities", chain(8), T},
    };
    for (const auto& c : good) {
      ASSERT_TRUE(c.file) << c.what;
      auto img = decode_heic(*c.file);
      ASSERT_TRUE(img) << c.what << ": " << img.error();
      EXPECT_EQ(img->width(), c.side) << c.what;
      EXPECT_EQ(img->height(), c.side) << c.what;
    }
  }

  // Sixteen identities of one tile under a grid.
  std::vector<HeicItem> one_tile{tile};
  std::vector<uint32_t> idens;
  for (uint32_t i = 0; i < 16; ++i) {
    one_tile.push_back(iden(1));
    idens.push_back(i + 2);
  }
  one_tile.push_back(grid(idens, 4, 4, 4 * T, 4 * T));
  // Two identities naming each other.
  const std::vector<HeicItem> loop{tile, iden(3), iden(2)};
  // An inner grid with a column of tiles outside its picture.
  std::vector<HeicItem> outside = tiles(true);
  outside.resize(5);
  outside.push_back(grid({1, 2, 3}, 1, 3, 2 * T, T));
  outside.push_back(grid({4, 5}, 1, 2, 2 * T, T));
  outside.push_back(grid({6, 7}, 2, 1, 2 * T, 2 * T));
  const struct {
    const char* what;
    std::optional<std::vector<uint8_t>> file;
    std::string_view text;
  } cases[] = {
      {"inner grids that all use one tile", grid_of_grids(tiles(true), [](uint32_t) { return 1u; }),
       "heic-failed: 0x00020076 the grid uses a tile more than once"},
      {"inner grids whose tiles share their bytes",
       grid_of_grids(tiles(false), [](uint32_t k) { return k + 1; }),
       "heic-failed: 0x00020076 the picture's items use some bytes of the file more than once"},
      {"identities of one tile", test::make_heic_items(T, one_tile, 18),
       "heic-failed: 0x00020076 the picture uses an item more than once"},
      {"identities in a loop", test::make_heic_items(T, loop, 2),
       "heic-failed: 0x00020076 the picture uses an item more than once"},
      {"an inner grid with tiles outside its picture", test::make_heic_items(T, outside, 8),
       "heic-failed: 0x00020076 the grid has tiles outside its picture"},
      {"a chain of nine identities", chain(9),
       "heic-failed: 0x00020076 the picture is derived through more than 8 items"},
      // libheif follows this one by recursion, to the end of its stack.
      {"a chain of 8000 identities", chain(8000),
       "heic-failed: 0x00020076 the picture is derived through more than 8 items"},
      // libheif asserts on these rather than failing.
      {"an identity of an item the file does not hold",
       test::make_heic_items(T, {tile, iden(7)}, 2),
       "heic-failed: 0x000207d0 the picture names item 7, which the file does not hold"},
      {"an identity of an item that is not a picture",
       test::make_heic_items(T, {tile, HeicItem{"Exif", {}, T, T}, iden(2)}, 3),
       "heic-failed: 0x000207d0 the picture names item 2, which is not a picture"},
      {"a grid with a tile the file does not hold",
       test::make_heic_items(T, {tile, grid({1, 9}, 1, 2, 2 * T, T)}, 2),
       "heic-failed: 0x000207d0 the picture names item 9, which the file does not hold"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.file) << c.what;
    auto r = decode_heic(*c.file);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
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

// A grid is decoded a tile at a time where that gives libheif's own picture, and by libheif
// elsewhere: the picture is the same to the byte either way, whatever the tiles' colours, the
// overhang of the last row and column, and the turns and mirrors of the grid.
TEST(Heic, GridsDecodeAsLibheifComposesThem) {
  using test::HeicItem;
  constexpr uint32_t T = 64;
  struct Grid {
    uint32_t rows = 3, columns = 3, width = 180, height = 170;
    std::vector<std::vector<uint8_t>> props = {};       // the grid's
    std::vector<std::vector<uint8_t>> tile_props = {};  // every tile's
    std::vector<uint8_t> first_tile_prop = {};          // the first tile's only
    bool alpha = false;                                 // an alpha grid of tiles of its own
  };
  const auto nclx709 = test::nclx_box(1, 13, 1, true);
  const auto nclx601 = test::nclx_box(1, 13, 6, false);
  std::vector<std::pair<std::string, Grid>> cases = {
      {"the last row and column overhanging", {}},
      {"tiles that fit exactly", {.rows = 2, .columns = 2, .width = 128, .height = 128}},
      {"odd sides", {.width = 179, .height = 171}},
      {"one row", {.rows = 1, .columns = 3, .width = 150, .height = 64}},
      {"one column", {.rows = 3, .columns = 1, .width = 64, .height = 150}},
      {"its own colour, the tiles none", {.props = {nclx709}}},
      {"no colour of its own, the tiles theirs", {.tile_props = {nclx709}}},
      {"its own colour, the tiles another", {.props = {nclx709}, .tile_props = {nclx601}}},
      {"the tiles' colours differing", {.first_tile_prop = nclx709}},
      {"a clean aperture", {.props = {test::clap_box(100, 90)}}},
      {"an alpha plane", {.alpha = true}},
  };
  // Every turn, with no mirror and with each, either side of it.
  for (uint32_t turns = 0; turns < 4; ++turns) {
    cases.push_back({strfmt("irot {}", turns), {.props = {test::irot_box(turns)}}});
    for (uint32_t axis = 0; axis < 2; ++axis) {
      cases.push_back({strfmt("irot {} then imir {}", turns, axis),
                       {.props = {test::irot_box(turns), test::imir_box(axis)}}});
      cases.push_back({strfmt("imir {} then irot {}", axis, turns),
                       {.props = {test::imir_box(axis), test::irot_box(turns)}}});
    }
  }
  // libheif takes one of each at most.
  cases.push_back(
      {"imir 0 then imir 1", {.width = 150, .props = {test::imir_box(0), test::imir_box(1)}}});
  cases.push_back({"irot 1, its own colour, odd sides",
                   {.width = 179, .height = 171, .props = {test::irot_box(1), nclx709}}});
  for (const auto& [what, g] : cases) {
    const uint32_t n = g.rows * g.columns;
    const test::TiledGrid shape{
        .rows = g.rows, .columns = g.columns, .side = T, .width = g.width, .height = g.height};
    std::vector<HeicItem> items = test::tiled_grid(shape);
    for (uint32_t i = 0; i < n; ++i) items[i].properties = g.tile_props;
    if (!g.first_tile_prop.empty()) items[0].properties.push_back(g.first_tile_prop);
    items.back().properties = g.props;
    const uint32_t grid_id = n + 1;
    if (g.alpha) {
      test::TiledGrid alpha = shape;
      alpha.first_id = grid_id + 1;
      alpha.first_copy = n;
      std::ranges::copy(test::tiled_grid(alpha), std::back_inserter(items));
      items.back().alpha_of = grid_id;
    }
    const auto file = test::make_heic_items(int(T), items, grid_id, true);
    if (!file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
    const auto want = libheif_picture(*file);
    auto img = decode_heic(*file);
    if (!want) {
      // libheif refuses it: so does the decode.
      EXPECT_FALSE(img) << what;
      continue;
    }
    ASSERT_TRUE(img) << what << ": " << img.error();
    ASSERT_EQ(int(img->width()), want->width) << what;
    ASSERT_EQ(int(img->height()), want->height) << what;
    const auto got = img->data();
    const size_t same =
        size_t(std::mismatch(got.begin(), got.end(), want->rgb.begin()).first - got.begin());
    EXPECT_EQ(same, want->rgb.size()) << what << ": first differs at pixel "
                                      << same / 3 % img->width() << ", " << same / 3 / img->width();
  }
  // A tile that fails to decode fails the picture with libheif's own word on it (its NAL unit's
  // length is kept: the checks refuse data that cannot be split into units).
  auto damaged = test::make_heic_grid(int(T), 2, 2, 2 * T, 2 * T, 2 * T, 2 * T, 4);
  ASSERT_TRUE(damaged);
  const auto [offset, length] = test::grid_item_extent(*damaged, 4);
  std::fill(damaged->begin() + offset + 4, damaged->begin() + offset + length, uint8_t(0));
  const auto want = libheif_picture(*damaged);
  ASSERT_FALSE(want);
  auto r = decode_heic(*damaged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("heic-failed: 0x")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" " + want.error())) << r.error();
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
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->orientation, 6);
  EXPECT_EQ(d->image.width(), 20u);
  EXPECT_EQ(d->image.height(), 40u);

  EXPECT_EQ(decode_photo({}).error().message(),
            "unsupported format: not a JPEG, PNG, TIFF or HEIC file");
  const std::vector<uint8_t> cut = {0xFF, 0xD8, 0xFF};
  EXPECT_EQ(decode_photo(cut).error(), decode_image(cut).error());

  auto heic = test::make_heic(64, 48);
  if (!heic) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  auto h = decode_photo(*heic);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->orientation, 1);
  EXPECT_EQ(h->image.width(), 64u);
  const ImageMetadata m = read_heif_metadata(*heic);
  EXPECT_EQ(h->metadata.exif, m.exif);
  EXPECT_EQ(h->metadata.icc, m.icc);
  EXPECT_EQ(h->metadata.xmp, m.xmp);
}

}  // namespace
}  // namespace bw
