// libheif reads a container written from what the checks passed, not the file: a file that says
// one thing twice is seen one way by both, items the picture is not made of are never read, and
// the row-of-tiles decode takes only grids that libheif composes the same way.

#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/strfmt.hpp"
#include "formats/api.hpp"
#include "formats/decode.hpp"
#include "formats/heic/container.hpp"
#include "formats/tests/fixtures.hpp"
#include "formats/tests/heic_fixture.hpp"

namespace bw {
namespace {

using test::decode_heic;
using test::grid;
using test::HeicItem;
using test::libheif_picture;
using test::tile;
using test::tiled_grid;

constexpr uint32_t T = 64;

// The primary picture decoded by libheif from the written container, and how many bytes of the
// file libheif asked for on the way.
struct ThroughContainer {
  std::string error;  // empty when it decoded
  uint64_t file_bytes_read = 0;
};
ThroughContainer decode_through_container(std::span<const uint8_t> file) {
  auto container = read_heic_container(file);
  if (!container) return {container.error(), 0};
  const test::HeifInit init;
  HeicSource source(*container);
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  heif_error e = source.open(ctx);
  if (e.code == heif_error_Ok) e = heif_context_get_primary_image_handle(ctx, &handle);
  if (e.code == heif_error_Ok) {
    e = heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr);
  }
  ThroughContainer out{e.code == heif_error_Ok ? "" : e.message, source.file_bytes_read()};
  if (img) heif_image_release(img);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(ctx);
  return out;
}

// An item declared twice is what its first declaration says, as libheif takes it: a second one
// neither hides the primary picture from the checks nor makes libheif see another picture.
TEST(HeicContainer, AnItemIsWhatItsFirstDeclarationSays) {
  // The primary an overlay with an alpha plane, placed far outside its canvas: libheif's alpha
  // blend then writes past its plane. Declared again as an unknown type, which a reader that
  // keeps the last declaration takes for the item, and libheif does not.
  std::vector<HeicItem> overlay{
      tile(0), tile(1, 3),
      HeicItem{"iovl", {1}, T, T, test::overlay_descriptor(T, T, {{-512, 0}})}};
  const auto crash = test::make_heic_items(int(T), overlay, 3);
  if (!crash) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  // Hostile files the checks refuse, each with its primary item declared again.
  std::vector<HeicItem> one_tile{tile(0), tile(1)};
  one_tile.push_back(grid(std::vector<uint32_t>(1600, 2), 40, 40, 1));
  std::vector<HeicItem> deep{tile(0)};
  for (uint32_t i = 1; i <= 100; ++i) deep.push_back(tile(i, i));
  std::vector<HeicItem> huge_overlay{
      tile(0), tile(1),
      HeicItem{
          "iovl", {1, 2}, 30000, 30000, test::overlay_descriptor(30000, 30000, {{0, 0}, {T, 0}})}};
  const struct {
    const char* what;
    std::optional<std::vector<uint8_t>> file;
    uint32_t primary;
    std::string_view text;
  } cases[] = {
      {"an overlay outside its canvas, with an alpha plane", crash, 3,
       "heic-failed: 0x00020bba the picture is an overlay (item 3), which is not opened"},
      {"one tile under a 30000 x 30000 grid",
       test::make_heic_grid(int(T), 1, 1, 30000, 30000, T, T, 1), 2,
       "heic-failed: 0x00020076 the grid's tiles do not cover its picture"},
      {"a grid that names one tile 16 times",
       test::make_heic_grid(int(T), 4, 4, 4 * T, 4 * T, 4 * T, 4 * T, 1), 2,
       "heic-failed: 0x00020076 the grid uses a tile more than once"},
      {"a 30000 x 30000 overlay", test::make_heic_items(int(T), huge_overlay, 3), 3,
       "heic-failed: 0x00020bba the picture is an overlay (item 3), which is not opened"},
      {"an alpha grid of one tile", test::make_heic_items(int(T), one_tile, 1), 1,
       "heic-failed: 0x00020076 the grid uses a tile more than once"},
      {"alpha planes 100 deep", test::make_heic_items(int(T), deep, 1), 1,
       "heic-failed: 0x00020076 the picture's auxiliary planes are nested more than 8 deep"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.file) << c.what;
    // Refused as they are...
    auto plain = decode_heic(*c.file);
    ASSERT_FALSE(plain) << c.what;
    EXPECT_EQ(plain.error(), c.text) << c.what;
    // ...and declared again after the first declaration, as another type.
    for (std::string_view type : {"unkn", "Exif", "hvc1"}) {
      auto r = decode_heic(test::with_declaration(*c.file, c.primary, type));
      ASSERT_FALSE(r) << c.what << ", again as " << type;
      EXPECT_EQ(r.error(), c.text) << c.what << ", again as " << type;
    }
    // Declared first as an unknown type: to libheif and here alike, the primary is no picture.
    auto first = decode_heic(test::with_declaration(*c.file, c.primary, "unkn", true));
    ASSERT_FALSE(first) << c.what;
    EXPECT_TRUE(first.error().starts_with("heic-failed: not a readable HEIC (0x")) << first.error();
    EXPECT_FALSE(libheif_picture(test::with_declaration(*c.file, c.primary, "unkn", true)));
  }

  // A legitimate picture declared twice opens as the first declaration says, as libheif's own.
  const auto good = test::make_heic_grid(int(T), 2, 2, 2 * T - 8, 2 * T - 6, 2 * T, 2 * T, 4);
  ASSERT_TRUE(good);
  const auto twice = test::with_declaration(*good, 1, "Exif");
  const auto want = libheif_picture(twice);
  ASSERT_TRUE(want) << want.error();
  auto img = decode_heic(twice);
  ASSERT_TRUE(img) << img.error();
  EXPECT_EQ(int(img->width()), want->width);
  EXPECT_EQ(int(img->height()), want->height);
  EXPECT_TRUE(std::ranges::equal(img->data(), want->rgb));
}

// An item associated with properties twice has those of its first association, as libheif reads
// them; the row-of-tiles decode turns the picture no other way.
TEST(HeicContainer, AnItemHasTheFirstAssociationsProperties) {
  constexpr uint32_t S = 120;
  const auto file =
      test::make_heic_items(int(S), tiled_grid({.rows = 2, .columns = 3, .side = S}), 7, true);
  if (!file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  const struct {
    const char* what;
    std::vector<uint8_t> file;
  } cases[] = {
      {"the grid turned by a second association",
       test::with_association(*file, 7, test::irot_box(1))},
      {"the grid mirrored by a second association",
       test::with_association(*file, 7, test::imir_box(0))},
      {"a tile turned by a second association",
       test::with_association(*file, 2, test::irot_box(2))},
  };
  for (const auto& c : cases) {
    const auto want = libheif_picture(c.file);
    ASSERT_TRUE(want) << c.what << ": " << want.error();
    EXPECT_EQ(want->width, int(3 * S)) << c.what;
    auto img = decode_heic(c.file);
    ASSERT_TRUE(img) << c.what << ": " << img.error();
    EXPECT_EQ(img->width(), 3 * S) << c.what;
    EXPECT_EQ(img->height(), 2 * S) << c.what;
    EXPECT_TRUE(std::ranges::equal(img->data(), want->rgb)) << c.what;
  }
}

// An item with two ispe properties has the sides of the last, which libheif places a grid's
// tiles by: the checks hold the grid to those.
TEST(HeicContainer, AnItemHasTheSidesOfItsLastIspe) {
  auto second_ispe = [](uint32_t side) {
    std::vector<uint8_t> p;
    for (uint32_t v : {0u, side, side}) test::grid_detail::put(p, v, 4);
    return test::grid_detail::box("ispe", p);
  };
  // A 2 x 2 grid of 64-pixel tiles whose tiles say `side` in a second ispe.
  auto tiles_also = [&](uint32_t side) {
    std::vector<HeicItem> items = tiled_grid({});
    for (uint32_t i = 0; i < 4; ++i) items[i].properties = {second_ispe(side)};
    return test::make_heic_items(int(T), items, 5, true);
  };
  const auto smaller = tiles_also(T / 2);
  if (!smaller) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  auto r = decode_heic(*smaller);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "heic-failed: 0x00020076 the grid's tiles do not cover its picture");
  const auto same = tiles_also(T);
  ASSERT_TRUE(same);
  const auto want = libheif_picture(*same);
  ASSERT_TRUE(want) << want.error();
  auto img = decode_heic(*same);
  ASSERT_TRUE(img) << img.error();
  EXPECT_TRUE(std::ranges::equal(img->data(), want->rgb));
}

// Of two lists of tiles for one grid libheif follows the first, and of two locations of an item
// it reads the first: so does the decode, and the checks hold for what it reads. Data in idat is
// read from its place in the file, as the written container points at it.
TEST(HeicContainer, RepeatedReferencesAndLocationsAreReadAsLibheifReadsThem) {
  const auto good = test::make_heic_grid(int(T), 2, 2, 2 * T - 6, 2 * T - 2, 2 * T, 2 * T, 4);
  if (!good) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  const auto [first_at, length] = test::grid_item_extent(*good, 1);
  const auto [last_at, last_length] = test::grid_item_extent(*good, 4);
  const struct {
    const char* what;
    std::vector<uint8_t> file;
  } opens[] = {
      {"a second list of tiles naming one tile four times",
       test::with_reference(*good, "dimg", 5, {1, 1, 1, 1})},
      {"a second list of tiles naming more tiles",
       test::with_reference(*good, "dimg", 5, {4, 3, 2, 1, 4})},
      {"a second location of a tile in another's data",
       test::with_location(*good, 1, last_at, last_length)},
      // As phones store it, for the written container to point at.
      {"the grid's descriptor in idat", test::in_idat(*good, 5)},
  };
  for (const auto& c : opens) {
    const auto want = libheif_picture(c.file);
    ASSERT_TRUE(want) << c.what << ": " << want.error();
    auto img = decode_heic(c.file);
    ASSERT_TRUE(img) << c.what << ": " << img.error();
    EXPECT_EQ(int(img->width()), want->width) << c.what;
    EXPECT_TRUE(std::ranges::equal(img->data(), want->rgb)) << c.what;
  }
  // A first location in another tile's data is refused, whatever a second one says.
  auto shared = *good;
  test::set_grid_item_extent(shared, 1, last_at, last_length);
  auto r = decode_heic(test::with_location(shared, 1, first_at, length));
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "heic-failed: 0x00020076 the picture's items use some bytes of the file more than once");
}

// libheif reads the data of every item it is given when it opens a file, and keeps that of items
// that describe others; it is given only the items the picture is made of.
TEST(HeicContainer, ItemsThePictureIsNotMadeOfAreNeverRead) {
  constexpr uint32_t kBlob = 1 << 20;
  // Items each of 32 extents over the whole of one 1 MiB blob, describing the primary picture or
  // nothing.
  auto blob_items = [&](uint32_t count, bool described) {
    std::vector<HeicItem> items{tile(0)};
    HeicItem extra{"unkn", {}, T, T};
    extra.blob_extents.assign(32, {0, kBlob});
    extra.describes = described ? 1 : 0;
    items.resize(count + 1, extra);
    return test::make_heic_items(int(T), items, 1, false, kBlob);
  };
  const auto sixteen = blob_items(16, true);
  if (!sixteen) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  const auto single = test::make_heic(int(T), int(T));
  ASSERT_TRUE(single);
  const struct {
    const char* what;
    std::optional<std::vector<uint8_t>> file;
  } cases[] = {
      {"16 items describing the picture", sixteen},
      {"8191 items describing the picture", blob_items(8191, true)},
      {"8191 items describing nothing", blob_items(8191, false)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.file) << c.what;
    const auto through = decode_through_container(*c.file);
    EXPECT_EQ(through.error, "") << c.what;
    // The coded picture, read when the file is opened and again when it is decoded.
    EXPECT_GT(through.file_bytes_read, 0u) << c.what;
    EXPECT_LE(through.file_bytes_read, 2 * single->size()) << c.what;
  }
  std::string text = "ok";
  const auto grew = test::peak_growth([&] {
    if (auto img = decode_heic(*sixteen); !img) text = img.error();
  });
  ASSERT_EQ(text, "ok");
  if (!grew) GTEST_SKIP() << "the peak resident memory is not measured here";
  EXPECT_LT(*grew, 64 << 20) << "the decode raised the peak by " << (*grew >> 20) << " MiB";
}

// The data libheif is given to read lies in the file once: no byte serves two items or one item
// twice, and the items' locations stay few.
TEST(HeicContainer, ThePicturesDataIsReadOnce) {
  auto primary_over_blob = [](std::vector<std::pair<uint32_t, uint32_t>> extents,
                              std::string_view type = "hvc1") {
    HeicItem p{type, {}, T, T};
    p.blob_extents = std::move(extents);
    return test::make_heic_items(int(T), {p}, 1, false, 1 << 16);
  };
  std::vector<std::pair<uint32_t, uint32_t>> bytes(8193);
  for (uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = {i, 1};
  // A grid whose descriptor (which follows the tiles' data) lies in its last tile's data too.
  auto in_tile = test::make_heic_grid(int(T), 1, 2, 2 * T, T, 2 * T, T, 2);
  if (!in_tile) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  const auto [tile_at, tile_length] = test::grid_item_extent(*in_tile, 2);
  test::set_grid_item_extent(*in_tile, 2, tile_at, tile_length + 8);
  const struct {
    const char* what;
    std::optional<std::vector<uint8_t>> file;
    std::string_view text;
  } cases[] = {
      {"an item read twice over", primary_over_blob({{0, 4096}, {0, 4096}}),
       "heic-failed: 0x00020076 the picture's items use some bytes of the file more than once"},
      {"an item whose extents overlap", primary_over_blob({{0, 4096}, {4000, 4096}}),
       "heic-failed: 0x00020076 the picture's items use some bytes of the file more than once"},
      {"a grid descriptor within a tile's data", in_tile,
       "heic-failed: 0x00020076 the picture's items use some bytes of the file more than once"},
      {"an item in 8193 pieces", primary_over_blob(bytes),
       "heic-failed: 0x000203e8 the picture's items are located in 8193 pieces, more than 8192"},
      {"an item past the end of the file", primary_over_blob({{0, 1 << 17}}),
       "heic-failed: 0x00020064 the data of item 1 lies outside the file"},
      // libheif reads a primary of a coding it holds as a picture (and the checks do not) when
      // it opens the file, before it refuses it.
      {"a primary of another coding read twice over",
       primary_over_blob({{0, 4096}, {0, 4096}}, "vvc1"),
       "heic-failed: 0x00020076 the picture's items use some bytes of the file more than once"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.file) << c.what;
    auto r = decode_heic(*c.file);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }
  // 8192 pieces are still read: the coded data is the blob's, which is no picture.
  bytes.pop_back();
  const auto fits = primary_over_blob(bytes);
  ASSERT_TRUE(fits);
  auto r = decode_heic(*fits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("pieces"), std::string::npos) << r.error();
}

// The row-of-tiles decode takes only grids that libheif composes from 8-bit tiles: where the
// grid's pixi declares another depth, libheif's whole decode refuses it, and so does the decode
// here, in libheif's words.
TEST(HeicContainer, TheTiledDecodeTakesOnlyWhatLibheifComposes) {
  auto with_pixi = [](std::vector<uint8_t> bits) {
    std::vector<HeicItem> items = tiled_grid({});
    items.back().properties = {test::pixi_box(bits)};
    return test::make_heic_items(int(T), items, 5, true);
  };
  const struct {
    const char* what;
    std::vector<uint8_t> bits;
    bool opens;
  } cases[] = {
      {"8 bits, three channels", {8, 8, 8}, true},
      {"8 bits, one channel", {8}, true},
      {"10 bits", {10, 10, 10}, false},
      {"7 bits", {7, 7, 7}, false},
      {"no channels", {}, false},
      {"8 bits for luma, 10 for chroma", {8, 10, 10}, false},
  };
  for (const auto& c : cases) {
    const auto file = with_pixi(c.bits);
    if (!file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
    const auto want = libheif_picture(*file);
    ASSERT_EQ(bool(want), c.opens) << c.what;
    auto img = decode_heic(*file);
    ASSERT_EQ(bool(img), c.opens) << c.what;
    if (c.opens) {
      EXPECT_TRUE(std::ranges::equal(img->data(), want->rgb)) << c.what;
    } else {
      EXPECT_TRUE(img.error().starts_with("heic-failed: 0x")) << c.what << ": " << img.error();
      EXPECT_TRUE(img.error().ends_with(" " + want.error())) << c.what << ": " << img.error();
    }
  }
}

// A grid tile coded at other sides than its ispe declares has no one picture: libheif pastes
// tiles by their ispe, on several threads, over each other or leaving gaps.
TEST(HeicContainer, GridTilesMustBeCodedAtTheirDeclaredSides) {
  // A 2 x 2 grid of tiles coded `coded` pixels square and declared `declared`.
  auto coded_as = [](uint32_t coded, uint32_t declared) {
    return test::make_heic_items(int(coded), tiled_grid({.side = declared}), 5, true);
  };
  const auto larger = coded_as(2 * T, T);
  if (!larger) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  const struct {
    const char* what;
    std::optional<std::vector<uint8_t>> file;
    std::string_view text;
  } cases[] = {
      {"coded larger", larger,
       "heic-failed: 0x00020076 the grid's tile (item 1) is coded 128 × 128, not the 64 × 64 its "
       "ispe declares"},
      {"coded smaller", coded_as(T, 2 * T),
       "heic-failed: 0x00020076 the grid's tile (item 1) is coded 64 × 64, not the 128 × 128 its "
       "ispe declares"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.file) << c.what;
    auto r = decode_heic(*c.file);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.text) << c.what;
  }
  const auto fits = coded_as(T, T);
  ASSERT_TRUE(fits);
  EXPECT_TRUE(decode_heic(*fits));
}

// libheif holds a plane that declares no sides apart from its picture, where the checks counted
// it as the picture's alpha (found by fuzzing): every item the picture is made of declares its
// sides.
TEST(HeicContainer, EveryItemOfThePictureDeclaresItsSides) {
  std::ifstream in(test::test_data_dir() / "data" / "alpha_plane_without_ispe.heic",
                   std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  auto r = decode_heic(file);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "heic-failed: 0x00020081 the picture's item 4 declares no size (ispe)");
}

}  // namespace
}  // namespace bw
