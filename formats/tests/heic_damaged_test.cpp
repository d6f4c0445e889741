// HEIC files whose coded data is damaged: the decoder leaves the parts of the picture it cannot
// reach unwritten, and such a file must still open to one picture every time, whatever the memory
// held before, with nothing in it that the decoder did not put there.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/image.hpp"
#include "formats/tests/fixtures.hpp"
#include "formats/tests/heic_fixture.hpp"

namespace bw {
namespace {

using Bytes = std::vector<uint8_t>;
using test::decode_heic;

// A picture as rows of RGB, or the text of its failure.
using Opened = std::expected<Bytes, std::string>;

Opened open_heic(const Bytes& file) {
  auto img = decode_heic(file);
  if (!img) return std::unexpected(img.error());
  Bytes rgb;
  for (uint32_t y = 0; y < img->height(); ++y) {
    const auto row = img->row(y);
    rgb.insert(rgb.end(), row.begin(), row.end());
  }
  return rgb;
}

// Leaves memory that the program then frees filled with a pattern of its own for each round, as
// work on other pictures would: blocks of the sizes a decoder takes for its pictures are filled
// and freed. The block returned is to be held while decoding: taken while the others are held, it
// keeps the memory they free from going back to the system, so a decode after it is handed that
// memory again.
std::unique_ptr<uint8_t[]> dirty_memory(uint32_t round) {
  std::vector<std::unique_ptr<uint8_t[]>> blocks;
  for (size_t size = size_t(16) << 10; size <= size_t(6) << 20; size += size / 2) {
    auto b = std::make_unique_for_overwrite<uint8_t[]>(size);
    for (size_t i = 0; i < size; ++i) b[i] = uint8_t(i * 7 + round * 71 + 1);
    blocks.push_back(std::move(b));
  }
  return std::make_unique<uint8_t[]>(64 << 10);
}

// Opens the file several times, the memory dirtied before each; every open must give the same.
Opened open_repeatedly(const Bytes& file, const char* what) {
  dirty_memory(0);  // the allocator then keeps blocks of these sizes rather than mapping them
  std::optional<Opened> first;
  for (uint32_t round = 1; round <= 4; ++round) {
    const auto held = dirty_memory(round);
    Opened now = open_heic(file);
    if (!first) {
      first = std::move(now);
      continue;
    }
    EXPECT_EQ(now.has_value(), first->has_value()) << what << ", open " << round;
    if (now && *first) {
      EXPECT_TRUE(*now == **first) << what << ": open " << round << " gave another picture";
    } else if (!now && !*first) {
      EXPECT_EQ(now.error(), first->error()) << what << ", open " << round;
    }
  }
  return *first;
}

// Where make_heic's coded picture lies in mdat: each NAL unit's start (after its 4-byte length)
// and its length.
std::vector<std::pair<size_t, size_t>> nal_units(const Bytes& file, size_t from) {
  using test::grid_detail::be32;
  std::vector<std::pair<size_t, size_t>> out;
  for (size_t at = from; at + 4 <= file.size();) {
    const size_t n = be32(file, at);
    out.emplace_back(at + 4, n);
    at += 4 + n;
  }
  return out;
}

// The coded data with its last slice's NAL unit header garbled into a type the decoder ignores,
// as one flipped byte would: the decoder never writes the rows that slice codes.
Bytes last_slice_dropped(Bytes coded, size_t from = 0) {
  const auto units = nal_units(coded, from);
  EXPECT_GE(units.size(), 2u) << "the picture should be coded in several slices";
  coded[units.back().first] = 48 << 1;  // an unspecified NAL unit type, layer 0
  return coded;
}

size_t mdat_payload(const Bytes& file) {
  return test::grid_detail::box_at(file, "mdat").value() + 8;
}

// The smallest rectangle [x0, x1) x [y0, y1) outside which two pictures of width w agree.
struct Box {
  uint32_t x0, y0, x1, y1;
};
Box differing(const Bytes& a, const Bytes& b, uint32_t w) {
  Box box{w, uint32_t(a.size() / 3 / w), 0, 0};
  for (size_t i = 0; i < a.size(); i += 3) {
    if (a[i] == b[i] && a[i + 1] == b[i + 1] && a[i + 2] == b[i + 2]) continue;
    const uint32_t x = uint32_t(i / 3 % w), y = uint32_t(i / 3 / w);
    box = {std::min(box.x0, x), std::min(box.y0, y), std::max(box.x1, x + 1),
           std::max(box.y1, y + 1)};
  }
  return box;
}

// Whether every pixel of the rectangle is the same colour.
bool one_colour(const Bytes& rgb, uint32_t w, Box r) {
  const size_t first = (size_t(r.y0) * w + r.x0) * 3;
  for (uint32_t y = r.y0; y < r.y1; ++y) {
    for (uint32_t x = r.x0; x < r.x1; ++x) {
      const size_t i = (size_t(y) * w + x) * 3;
      if (rgb[i] != rgb[first] || rgb[i + 1] != rgb[first + 1] || rgb[i + 2] != rgb[first + 2]) {
        return false;
      }
    }
  }
  return true;
}

// A 2 x 2 grid as phones write it of tiles 256 pixels square, each coded in four slices of 64
// rows; the last tile without its last slice when `damaged`. With `composed`, the grid has a
// property (a clean aperture of its whole picture) that the decoder leaves to libheif, which
// then composes the grid itself; without, the decoder decodes it a row of tiles at a time.
std::optional<Bytes> sliced_grid(bool composed, bool damaged) {
  constexpr uint32_t kSide = 256;
  const auto tile = test::make_heic(int(kSide), int(kSide), 0, {{"x265:slices", "4"}});
  if (!tile) return std::nullopt;
  const auto hvcc = test::grid_detail::find_box(*tile, "hvcC");
  const auto mdat = test::grid_detail::find_box(*tile, "mdat");
  const Bytes coded(mdat->begin() + 8, mdat->end());
  auto items = test::tiled_grid({.side = kSide});
  for (uint32_t i = 0; i < 4; ++i) {
    items[i].config = *hvcc;
    items[i].data = damaged && i == 3 ? last_slice_dropped(coded) : coded;
  }
  if (composed) items[4].properties.push_back(test::clap_box(2 * kSide, 2 * kSide));
  return test::make_heic_items(int(kSide), items, 5);
}

// The report's case and pictures that lose a slice, single and in grids: each opens to one
// picture every time. Where a slice is lost, the rest of the picture is the undamaged file's
// (but for a few rows that the loop filters reach from the lost rows) and the lost rows are one
// colour: what the decoder did not write is cleared, not left as the memory was.
TEST(HeicDamaged, OpensToOnePictureWhateverTheMemoryHeld) {
  const auto single = test::make_heic(320, 256, 1, {{"x265:slices", "4"}});
  const auto plain = test::make_heic(640, 480, 1);
  if (!single || !plain) GTEST_SKIP() << "no HEVC encoder (x265) to make the fixture";
  Bytes garbled = *plain;  // 64 bytes garbled at 60 % of the file, as the report had it
  for (size_t i = 0; i < 64; ++i) garbled[garbled.size() * 6 / 10 + i] ^= uint8_t(0x5A + i * 13);

  const auto grid = sliced_grid(false, false), composed_grid = sliced_grid(true, false);
  ASSERT_TRUE(grid && composed_grid);
  const struct {
    const char* what;
    std::optional<Bytes> undamaged, damaged;
    uint32_t width;
    Box lost;  // the rows the lost slice codes; empty for damage of no known extent
  } cases[] = {
      {"64 bytes garbled at 60 %", plain, garbled, 640, {}},
      {"a single picture without its last slice", single,
       last_slice_dropped(*single, mdat_payload(*single)), 320, Box{0, 192, 320, 256}},
      {"a grid decoded a row of tiles at a time, a tile without its last slice", grid,
       sliced_grid(false, true), 512, Box{256, 448, 512, 512}},
      {"a grid libheif composes, a tile without its last slice", composed_grid,
       sliced_grid(true, true), 512, Box{256, 448, 512, 512}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.damaged) << c.what;
    const Opened damaged = open_repeatedly(*c.damaged, c.what);
    if (c.lost.x1 == 0) continue;
    ASSERT_TRUE(damaged) << c.what << ": " << damaged.error();
    const Opened undamaged = open_heic(*c.undamaged);
    ASSERT_TRUE(undamaged) << c.what << ": " << undamaged.error();
    ASSERT_EQ(damaged->size(), undamaged->size()) << c.what;
    const Box d = differing(*damaged, *undamaged, c.width);
    // The deblocking and SAO filters reach up to 8 rows above the lost ones.
    EXPECT_GE(d.x0, c.lost.x0) << c.what;
    EXPECT_GE(d.y0 + 8, c.lost.y0) << c.what;
    EXPECT_TRUE(one_colour(*damaged, c.width, Box{c.lost.x0, c.lost.y0 + 8, c.lost.x1, c.lost.y1}))
        << c.what << ": the rows no slice codes are not cleared";
  }
}

// The mean difference of a picture's samples from heic_pattern's, in tiles `side` pixels square.
double off_pattern(const Bytes& rgb, uint32_t width, uint32_t side, uint32_t variant) {
  uint64_t sum = 0;
  for (size_t i = 0; i < rgb.size(); i += 3) {
    const uint32_t x = uint32_t(i / 3 % width), y = uint32_t(i / 3 / width);
    const auto want = test::heic_pattern(int(x % side), int(y % side), int(side), variant);
    for (int c = 0; c < 3; ++c) sum += uint64_t(std::abs(int(rgb[i + size_t(c)]) - int(want[c])));
  }
  return double(sum) / double(rgb.size());
}

// Undamaged files open as libheif decodes them, close to the picture coded and the same every
// time: whole pictures, coded in one slice or several, in each chroma format and at each depth
// the encoder writes, and grids.
TEST(HeicDamaged, UndamagedFilesAreUnchanged) {
  const struct {
    const char* what;
    std::optional<Bytes> file;
    uint32_t width, side, variant;  // the picture's width; the pattern's tiles and variant
  } cases[] = {
      {"a picture", test::make_heic(200, 150, 0), 200, 200, 0},
      {"a picture in four slices", test::make_heic(320, 256, 0, {{"x265:slices", "4"}}), 320, 320,
       0},
      {"a picture in 4:4:4", test::make_heic(96, 80, 3, {{"chroma", "444"}}), 96, 96, 3},
      {"a picture in 4:2:2", test::make_heic(96, 80, 0, {{"chroma", "422"}}), 96, 96, 0},
      {"a picture of 10 bits", test::make_heic(96, 80, 0, {}, 10), 96, 96, 0},
      {"a picture of 12 bits in 4:4:4", test::make_heic(96, 80, 6, {{"chroma", "444"}}, 12), 96, 96,
       6},
      {"a grid decoded a row of tiles at a time", sliced_grid(false, false), 512, 256, 0},
      {"a grid libheif composes", sliced_grid(true, false), 512, 256, 0},
  };
  for (const auto& c : cases) {
    if (!c.file) GTEST_SKIP() << "no HEVC encoder (x265) to make the fixture: " << c.what;
    const Opened ours = open_repeatedly(*c.file, c.what);
    ASSERT_TRUE(ours) << c.what << ": " << ours.error();
    const auto theirs = test::libheif_picture(*c.file);
    ASSERT_TRUE(theirs) << c.what << ": " << theirs.error();
    EXPECT_TRUE(*ours == theirs->rgb) << c.what;
    // libheif decodes with the same decoder in this process, so the picture coded is checked too:
    // these pictures come out within a sample or so of it.
    EXPECT_LT(off_pattern(*ours, c.width, c.side, c.variant), 4.0) << c.what;
  }
}

}  // namespace
}  // namespace bw
