// Every coded picture a HEIF file's primary picture is made of is held to the sides its ispe
// declares before anything is decoded, and refused when the sides its decoder will output cannot
// be known from its parameter sets as libheif's decoders read them.

#include <gtest/gtest.h>
#include <libheif/heif_plugin.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "formats/api.hpp"
#include "formats/tests/av1_fixture.hpp"
#include "formats/tests/fixtures.hpp"
#include "formats/tests/heic_fixture.hpp"

namespace bw {
namespace {

using Buf = std::vector<uint8_t>;
using test::HeicItem;
using test::grid_detail::be32;
using test::grid_detail::box_at;
using test::grid_detail::insert_in;
using test::grid_detail::put;

constexpr uint32_t T = 64;

// A 2 x 2 grid of 64-pixel tiles coded `coded` pixels square; the tiles share one hvcC, each
// has its own copy of the coded data.
std::optional<Buf> grid_coded_as(uint32_t coded) {
  return test::make_heic_items(int(coded), test::tiled_grid({}), 5);
}

// The first hvcC of a file: where its payload begins, and where its SPS array's unit count and
// its first SPS unit (after its 2-byte length) lie.
struct Hvcc {
  size_t payload, sps_count, sps;
};
Hvcc find_hvcc(const Buf& f) {
  const size_t at = box_at(f, "hvcC").value();
  Hvcc h{at + 8, 0, 0};
  size_t p = h.payload + 23;
  for (uint32_t a = 0; a < f[h.payload + 22]; ++a) {
    const uint32_t units = uint32_t(f[p + 1] << 8 | f[p + 2]);
    if ((f[p] & 0x3F) == 33) {
      h.sps_count = p + 1;
      h.sps = p + 3 + 2;
      return h;
    }
    p += 3;
    for (uint32_t u = 0; u < units; ++u) p += 2 + size_t(f[p] << 8 | f[p + 1]);
  }
  ADD_FAILURE() << "no SPS in hvcC";
  return h;
}
Buf sps_of(const Buf& f) {
  const Hvcc h = find_hvcc(f);
  const size_t size = size_t(f[h.sps - 2] << 8 | f[h.sps - 1]);
  return Buf(f.begin() + long(h.sps), f.begin() + long(h.sps + size));
}

// The file with its hvcC's NAL unit lengths declared as `bytes` bytes; the data is unchanged.
Buf with_nal_length(Buf f, uint32_t bytes) {
  const size_t at = find_hvcc(f).payload + 21;
  f[at] = uint8_t((f[at] & ~3u) | (bytes - 1));
  return f;
}
// The file with one more SPS in its hvcC, before the one there.
Buf with_sps_in_hvcc(Buf f, const Buf& sps) {
  const Hvcc h = find_hvcc(f);
  Buf unit;
  put(unit, sps.size(), 2);
  unit.insert(unit.end(), sps.begin(), sps.end());
  const uint32_t count = uint32_t(f[h.sps_count] << 8 | f[h.sps_count + 1]) + 1;
  f[h.sps_count] = uint8_t(count >> 8);
  f[h.sps_count + 1] = uint8_t(count);
  insert_in(f, h.sps - 2, unit, {"meta", "iprp", "ipco", "hvcC"});
  return f;
}
// Every NAL unit of a file's hvcC (VPS, SPS, PPS), in order.
std::vector<Buf> hvcc_units(const Buf& f) {
  const size_t payload = find_hvcc(f).payload;
  std::vector<Buf> units;
  size_t p = payload + 23;
  for (uint32_t a = 0; a < f[payload + 22]; ++a) {
    const uint32_t count = uint32_t(f[p + 1] << 8 | f[p + 2]);
    p += 3;
    for (uint32_t u = 0; u < count; ++u) {
      const size_t size = size_t(f[p] << 8 | f[p + 1]);
      units.emplace_back(f.begin() + long(p + 2), f.begin() + long(p + 2 + size));
      p += 2 + size;
    }
  }
  return units;
}
// The file with NAL units put before the coded data of items 1 to `items`.
Buf with_units_in_data(Buf f, const std::vector<Buf>& units, uint32_t items) {
  Buf added;
  for (const Buf& u : units) {
    put(added, u.size(), 4);
    added.insert(added.end(), u.begin(), u.end());
  }
  for (uint32_t item = 1; item <= items; ++item) {
    const auto [offset, length] = test::grid_item_extent(f, item);
    insert_in(f, offset, added, {"mdat"});
    test::set_grid_item_extent(f, item, offset, length + uint32_t(added.size()));
  }
  return f;
}

// The sides libheif's decoders output are those of the parameter sets they read: each edit makes
// what is read here an error, and libheif decodes such tiles at their coded sides, pasted over
// each other; each is refused with what cannot be known. The same parameter sets given twice
// tell one size and open as they did.
TEST(HeicSides, SidesThatCannotBeKnownAreRefused) {
  const auto larger = grid_coded_as(2 * T), fits = grid_coded_as(T);
  const auto other = test::make_heic(int(2 * T), int(2 * T));
  if (!larger || !fits || !other) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  const std::string cannot =
      "heic-failed: 0x00020076 the coded sides of the grid's tile (item 1) cannot be known: ";
  const struct {
    const char* what;
    Buf file;
    std::string text;
  } refused[] = {
      {"NAL unit lengths of 2 bytes", with_nal_length(*larger, 2),
       cannot +
           "hvcC: NAL unit lengths of 2 bytes, which the decoder would read as 4-byte lengths"},
      {"NAL unit lengths of 1 byte", with_nal_length(*larger, 1),
       cannot +
           "hvcC: NAL unit lengths of 1 bytes, which the decoder would read as 4-byte lengths"},
      {"two SPSs of other sides in hvcC", with_sps_in_hvcc(*larger, sps_of(*fits)),
       cannot + "two SPSs in hvcC declare 64 × 64 and 128 × 128"},
      {"an SPS of other sides in the data", with_units_in_data(*fits, {sps_of(*other)}, 4),
       cannot + "the SPS in the coded data declares 128 × 128, the one in hvcC 64 × 64"},
  };
  for (const auto& c : refused) {
    auto r = test::decode_heic(c.file);
    EXPECT_EQ(r ? "opens" : r.error(), c.text) << c.what;
  }
  const auto want = test::decode_heic(*fits);
  ASSERT_TRUE(want) << want.error();
  const struct {
    const char* what;
    Buf file;
  } open[] = {
      {"the SPS twice in hvcC", with_sps_in_hvcc(*fits, sps_of(*fits))},
      {"the parameter sets again in the data", with_units_in_data(*fits, hvcc_units(*fits), 4)},
  };
  for (const auto& c : open) {
    auto r = test::decode_heic(c.file);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_TRUE(std::ranges::equal(r->data(), want->data())) << c.what;
  }
}

// Not only a grid's tiles: a coded primary, an alpha plane and a picture under an identity are
// decoded at their coded sides too, and held to their ispe.
TEST(HeicSides, EveryCodedItemIsHeldToItsIspe) {
  auto plane = [](uint32_t declared, uint32_t of) {
    HeicItem p{"hvc1", {}, declared, declared};
    p.copy = 1;
    p.alpha_of = of;
    return p;
  };
  const struct {
    const char* what;
    uint32_t coded;
    std::vector<HeicItem> items;
    uint32_t primary;
    std::string text;  // empty: opens
  } cases[] = {
      {"a primary coded larger",
       2 * T,
       {HeicItem{"hvc1", {}, T, T}},
       1,
       "heic-failed: 0x00020081 the picture (item 1) is coded 128 × 128, not the 64 × 64 its ispe "
       "declares"},
      {"a primary coded smaller",
       T,
       {HeicItem{"hvc1", {}, 2 * T, 2 * T}},
       1,
       "heic-failed: 0x00020081 the picture (item 1) is coded 64 × 64, not the 128 × 128 its ispe "
       "declares"},
      {"an alpha plane coded larger",
       2 * T,
       {HeicItem{"hvc1", {}, 2 * T, 2 * T}, plane(T, 1)},
       1,
       "heic-failed: 0x00020081 the auxiliary plane (item 2) is coded 128 × 128, not the 64 × 64 "
       "its ispe declares"},
      {"a picture under an identity",
       2 * T,
       {HeicItem{"hvc1", {}, T, T}, HeicItem{"iden", {1}, T, T}},
       2,
       "heic-failed: 0x00020081 the picture's item 1 is coded 128 × 128, not the 64 × 64 its ispe "
       "declares"},
      {"a primary and its alpha plane at their sides",
       T,
       {HeicItem{"hvc1", {}, T, T}, plane(T, 1)},
       1,
       ""},
      {"an identity at its sides",
       T,
       {HeicItem{"hvc1", {}, T, T}, HeicItem{"iden", {1}, T, T}},
       2,
       ""},
  };
  for (const auto& c : cases) {
    const auto file = test::make_heic_items(int(c.coded), c.items, c.primary);
    if (!file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
    auto r = test::decode_heic(*file);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error();
    } else {
      EXPECT_EQ(r ? "opens" : r.error(), c.text) << c.what;
    }
  }
}

// libaom's resize modes code a frame smaller than its sequence header and ispe declare, and the
// decoders output the frame as it is coded: such a picture is refused wherever it lies, before
// any is decoded. A frame whose width superres codes narrower is output at its sequence header's
// sides, and opens as libheif decodes it.
TEST(HeicSides, Av1FramesAreHeldToTheirSequenceHeader) {
  const auto plain = test::encode_av1(T, T), resized = test::encode_av1(T, T, 16);
  const auto superres = test::encode_av1(T, T, 8, 16);
  if (!plain || !resized || !superres) GTEST_SKIP() << "no AV1 encoder to make the fixture";
  using test::av1_item;
  auto plane = [](HeicItem p, uint32_t of) {
    p.alpha_of = of;
    return p;
  };
  // A 2 x 2 grid of AV1 tiles, the one at `odd` (0: none) coded as `other`.
  auto grid = [&](const test::Av1Picture& tile, uint32_t odd, const test::Av1Picture& other) {
    std::vector<HeicItem> items = test::tiled_grid({});
    for (uint32_t i = 0; i < 4; ++i) {
      items[i] = av1_item(i + 1 == odd ? other : tile, T, T);
      items[i].hidden = true;
    }
    return items;
  };
  const std::string frame =
      " is coded 32 × 32 by its frame header, not the 64 × 64 its sequence "
      "header declares";
  const struct {
    const char* what;
    std::vector<HeicItem> items;
    uint32_t primary;
    std::string text;  // empty: opens
  } cases[] = {
      {"a primary coded smaller",
       {av1_item(*resized, T, T)},
       1,
       "heic-failed: 0x00020081 the picture (item 1)" + frame},
      {"an alpha plane coded smaller",
       {av1_item(*plain, T, T), plane(av1_item(*resized, T, T), 1)},
       1,
       "heic-failed: 0x00020081 the auxiliary plane (item 2)" + frame},
      {"a grid of tiles coded smaller", grid(*resized, 0, *resized), 5,
       "heic-failed: 0x00020076 the grid's tile (item 1)" + frame},
      {"a grid's last tile coded smaller", grid(*plain, 4, *resized), 5,
       "heic-failed: 0x00020076 the grid's tile (item 4)" + frame},
      {"a primary", {av1_item(*plain, T, T)}, 1, ""},
      {"a primary coded narrower", {av1_item(*superres, T, T)}, 1, ""},
      {"a primary and its alpha plane",
       {av1_item(*plain, T, T), plane(av1_item(*superres, T, T), 1)},
       1,
       ""},
      {"a grid", grid(*plain, 0, *plain), 5, ""},
      {"a grid of tiles coded narrower", grid(*superres, 2, *plain), 5, ""},
  };
  for (const auto& c : cases) {
    const auto file = test::make_heic_items(int(T), c.items, c.primary);
    if (!file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
    auto r = test::decode_heic(*file);
    if (!c.text.empty()) {
      EXPECT_EQ(r ? "opens" : r.error(), c.text) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    const auto want = test::libheif_picture(*file);
    ASSERT_TRUE(want) << c.what << ": " << want.error();
    EXPECT_EQ(r->width(), uint32_t(want->width)) << c.what;
    EXPECT_EQ(r->height(), uint32_t(want->height)) << c.what;
    EXPECT_TRUE(std::ranges::equal(r->data(), want->rgb)) << c.what;
  }
}

// An item's properties past its first 16 are not read here, and libheif finds an hvcC among
// them: one that lies there is not a configuration the checks have read.
TEST(HeicSides, AConfigurationPastTheFirstSixteenPropertiesIsRefused) {
  auto with_properties = [](uint32_t coded, bool config_last) -> std::optional<Buf> {
    HeicItem item{"hvc1", {}, T, T};
    item.properties.assign(16, test::grid_detail::box("abcd", {}));
    auto f = test::make_heic_items(int(coded), {item}, 1);
    if (!f || !config_last) return f;
    // The item's association: after the box header, version, flags and entry count, its id, its
    // count and its 2-byte links, the hvcC's first.
    const size_t entry = box_at(*f, "ipma").value() + 16;
    const auto links = f->begin() + long(entry + 3);
    std::rotate(links, links + 2, links + 2 * (*f)[entry + 2]);
    return f;
  };
  const auto last = with_properties(2 * T, true), first = with_properties(T, false);
  if (!last || !first) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  auto r = test::decode_heic(*last);
  EXPECT_EQ(r ? "opens" : r.error(),
            "heic-failed: 0x00020081 the coded sides of the picture (item 1) cannot be known: its "
            "hvcC lies past the first 16 of its properties");
  r = test::decode_heic(*first);
  EXPECT_TRUE(r) << r.error();
}

// An HEVC decoder that outputs a flat picture of twice the sides asked of it, and counts its
// decodes: a tile that decodes to other sides than the checks found.
std::atomic<int> doubled_decodes{0};
struct Doubled {
  int side = int(2 * T);
};
heif_error heif_ok() { return {heif_error_Ok, heif_suberror_Unspecified, ""}; }
const heif_decoder_plugin doubling_decoder = [] {
  heif_decoder_plugin p{};
  p.plugin_api_version = 3;
  p.get_plugin_name = [] { return "doubling test decoder"; };
  p.init_plugin = [] {};
  p.deinit_plugin = [] {};
  p.does_support_format = [](heif_compression_format f) {
    return f == heif_compression_HEVC ? 1000 : 0;
  };
  p.new_decoder = [](void** d) {
    *d = new Doubled;
    return heif_ok();
  };
  p.free_decoder = [](void* d) { delete static_cast<Doubled*>(d); };
  p.push_data = [](void*, const void*, size_t) { return heif_ok(); };
  p.decode_image = [](void* d, heif_image** out) {
    ++doubled_decodes;
    const int s = static_cast<Doubled*>(d)->side;
    heif_image_create(s, s, heif_colorspace_YCbCr, heif_chroma_420, out);
    for (const auto& [channel, side, value] : {std::tuple{heif_channel_Y, s, 100},
                                               {heif_channel_Cb, s / 2, 128},
                                               {heif_channel_Cr, s / 2, 128}}) {
      heif_image_add_plane(*out, channel, side, side, 8);
      int stride = 0;
      uint8_t* px = heif_image_get_plane(*out, channel, &stride);
      for (int y = 0; y < side; ++y) std::memset(px + y * stride, value, size_t(side));
    }
    return heif_ok();
  };
  p.set_strict_decoding = [](void*, int) {};
  p.id_name = "doubling";
  return p;
}();

// The row-of-tiles decode refuses a tile that decodes to other sides, and libheif decodes no
// tile again: the decoder is asked for the tiles of the first row only.
TEST(HeicSides, TheTiledDecodeRefusesATileOfOtherSidesWithoutASecondDecode) {
  std::vector<HeicItem> items;
  for (uint32_t i = 0; i < 4; ++i) {
    items.push_back(test::tile(i));
    items.back().hidden = true;
  }
  items.push_back(test::grid({1, 2, 3, 4}, 2, 2));
  const auto file = test::make_heic_items(int(T), items, 5, true);
  if (!file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  ASSERT_TRUE(test::decode_heic(*file));
  // Held while the decoder is in use: libheif drops the plugins it was given when the last
  // initialisation ends.
  const test::HeifInit init;
  ASSERT_EQ(heif_register_decoder_plugin(&doubling_decoder).code, heif_error_Ok);
  doubled_decodes = 0;
  auto r = test::decode_heic(*file);
  EXPECT_EQ(r ? "opens" : r.error(),
            "heic-failed: 0x00020076 the grid's tile (item 1) decodes to 128 × 128, not the "
            "64 × 64 its ispe declares");
  EXPECT_EQ(doubled_decodes.load(), 2);
}

}  // namespace
}  // namespace bw
