#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "formats/exif/block.hpp"
#include "formats/exif/export.hpp"
#include "formats/exif/fields.hpp"
#include "formats/exif/fit.hpp"
#include "formats/exif/patch.hpp"
#include "formats/jpeg/write.hpp"
#include "tiff_builder.hpp"

namespace bw {
namespace {

using test::Buf;
using test::TEntry;
using test::TIfd;
using test::TiffBuilder;

std::string str(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

// What the export asks of a block: the Orientation made 1, the pixel dimensions and Software.
const ExifExport kAll{.upright = true, .dimensions = std::pair{1u, 1u}, .software = "x"};

// The export's block from `block` with what `want` asks set.
ByteVec fitted(const ByteVec& block, const ExifExport& want) {
  const auto out = fit_exif_block(block, want);
  EXPECT_TRUE(out);
  return out.value_or(ByteVec());
}

// A block whose header doesn't read, as no two readers agree on it (IFD0's offset under 8 or past
// the block, a block shorter than a header), gets no block: the export writes the minimal one. One
// whose IFD0 holds no entry and no next IFD (or one the block's end cuts, which reads as none),
// where no reader finds anything, is written as it came; with a next IFD, where readers find the
// source's thumbnail and no new dimensions, it gets the minimal one too. Before, a header giving
// IFD0 an offset under 8 was written as it came, and exiv2 read its Orientation 6; so was an
// IFD0 of no entry with the thumbnail's IFD behind it.
TEST(ExifFit, BadHeadersGetNoBlock) {
  TiffBuilder b(false);
  TIfd ifd0;
  ifd0.entries = {b.ascii(305, "old software text"), b.short_(274, 6)};
  const ByteVec good = b.build(ifd0, TIfd{{b.long_(40962, 10)}});
  const auto at = [&](uint32_t offset) {
    ByteVec v = good;
    put_u32(v, 4, offset, false);
    return v;
  };
  const ByteVec zero_entries = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // An IFD0 of no entry whose next IFD holds a thumbnail, in both byte orders.
  const auto zero_then_thumbnail = [](bool be) {
    test::Raw r(be);
    const size_t ifd0 = r.ifd(0), ifd1 = r.ifd(2);
    put_u32(r.b, ifd0 + 2, uint32_t(ifd1), be);
    r.entry(ifd1, 0, kTagJpegOffset, kTiffLong, 1, uint32_t(r.b.size()));
    r.entry(ifd1, 1, kTagJpegLength, kTiffLong, 1, 4);
    r.b.insert(r.b.end(), {0xFF, 0xD8, 0xFF, 0xD9});
    return r.b;
  };
  const ByteVec zero_entries_cut_next = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 1, 0};
  const struct {
    const char* what;
    ByteVec block;
    bool kept;
  } cases[] = {
      {"IFD0 at 0", at(0), false},
      {"IFD0 at 4", at(4), false},
      {"IFD0 at 7", at(7), false},
      {"IFD0 at the end", at(uint32_t(good.size())), false},
      {"3 bytes", {'I', 'I', 0x2A}, false},
      {"no entry", zero_entries, true},
      {"no entry, a next pointer cut by the end", zero_entries_cut_next, true},
      {"no entry, a thumbnail in the next IFD", zero_then_thumbnail(false), false},
      {"no entry, a thumbnail in the next IFD, big-endian", zero_then_thumbnail(true), false},
  };
  for (const auto& c : cases) {
    for (const ExifExport& want : {kAll, ExifExport{}}) {
      const auto out = fit_exif_block(c.block, want);
      EXPECT_EQ(out.has_value(), c.kept) << c.what;
      if (out) {
        EXPECT_EQ(*out, c.block) << c.what;
      }
    }
    if (!c.kept) {
      EXPECT_EQ(exif_for_save(c.block, kAll), minimal_exif("x")) << c.what;
    }
    ByteVec v = c.block;
    EXPECT_FALSE(cut_ifd_chain(v)) << c.what;
    EXPECT_EQ(v, c.block) << c.what;
  }
}

TEST(MinimalExif, Layout) {
  ByteVec abc = minimal_exif("abc");
  const ByteVec expect = {'I',  'I', 0x2A, 0, 8, 0, 0, 0, 2,   0,            // header, 2
                          0x12, 1,   3,    0, 1, 0, 0, 0, 1,   0,   0,   0,  // orientation
                          0x31, 1,   2,    0, 4, 0, 0, 0, 'a', 'b', 'c', 0,
                          0,    0,   0,    0};  // software
  EXPECT_EQ(abc, expect);

  ByteVec abcd = minimal_exif("abcd");
  ASSERT_EQ(abcd.size(), 43u);
  EXPECT_EQ(get_u32(abcd, 26, false), 5u);
  EXPECT_EQ(get_u32(abcd, 30, false), 38u);
  EXPECT_EQ(str(std::span(abcd).subspan(38)), std::string("abcd\0", 5));

  ByteVec empty = minimal_exif("");
  ASSERT_EQ(empty.size(), 38u);
  EXPECT_EQ(get_u32(empty, 26, false), 1u);
  EXPECT_EQ(get_u32(empty, 30, false), 0u);

  ByteVec odd = minimal_exif(std::string("a\0\xC3\x7F", 4));
  EXPECT_EQ(str(std::span(odd).subspan(38)), std::string("a??\x7F\0", 5));

  ByteVec ours = minimal_exif("Brindlewick 0.9.51");
  EXPECT_EQ(ours.size(), 57u);
  EXPECT_EQ(str(*find_ifd0_value(ours, 305)), std::string("Brindlewick 0.9.51\0", 19));
  EXPECT_EQ(get_u16(ours, 18, false), 1u);
}

// PixelX/YDimension of count 1 are written in place where their type holds the new value: a
// SHORT keeps its value for a width of 70000, a LONG beside it is still written, and so is every
// other entry of the tag; other counts and types are left alone.
TEST(ExifFit, DimensionsAreWrittenWhereTheirTypeHoldsThem) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    TIfd exif;
    exif.entries = {b.short_(40962, 4000), b.long_(40963, 3000), b.long_(40962, 1)};
    exif.entries.push_back({40963, 4, 2, ByteVec(8, 0)});  // count 2: not touched
    exif.entries.push_back({40963, 9, 1, b.u32(5)});       // SLONG: not touched
    const ByteVec block = b.build(TIfd{{b.short_(274, 1)}}, exif);
    const auto sub = parse_ifd(block, be, get_u32(block, 8 + 2 + 12 + 8, be));  // via 34665
    ASSERT_TRUE(sub);
    const auto& e = sub->entries;

    const ByteVec wide = fitted(block, {.dimensions = std::pair{70000u, 2048u}});
    ASSERT_EQ(wide.size(), block.size());
    EXPECT_EQ(get_u16(wide, e[0].value_pos, be), 4000u) << "SHORT keeps its value";
    EXPECT_EQ(get_u32(wide, e[1].value_pos, be), 2048u);
    EXPECT_EQ(get_u32(wide, e[2].value_pos, be), 70000u) << "every matching entry";
    EXPECT_EQ(str(std::span(wide).subspan(e[3].value_pos - 8)),
              str(std::span(block).subspan(e[3].value_pos - 8)));

    const ByteVec narrow = fitted(wide, {.dimensions = std::pair{1536u, 2048u}});
    EXPECT_EQ(get_u16(narrow, e[0].value_pos, be), 1536u);
  }
}

// The dimensions are those of the EXIF IFDs a LONG or IFD pointer in IFD0 leads to; a block
// without one gets none.
TEST(ExifFit, DimensionsNeedAnExifPointer) {
  TiffBuilder b(false);
  const ExifExport want{.dimensions = std::pair{10u, 10u}};
  const ByteVec none = b.build(TIfd{{b.short_(274, 1)}});
  EXPECT_EQ(fitted(none, want), none);

  // A SHORT pointer is passed over even when it would point at a valid sub-IFD.
  ByteVec with_exif = b.build(TIfd{{b.short_(274, 1)}}, TIfd{{b.long_(40962, 5)}});
  put_u16(with_exif, 8 + 2 + 12 + 2, kTiffShort, false);
  EXPECT_EQ(fitted(with_exif, want), with_exif);

  // A pointer outside the block cannot be followed: it goes, and nothing is written for it.
  ByteVec wild = b.build(TIfd{{b.short_(274, 1)}}, TIfd{{b.long_(40962, 5)}});
  put_u32(wild, 8 + 2 + 12 + 8, 60000, false);
  const ByteVec out = fitted(wild, want);
  ASSERT_EQ(out.size(), wild.size());
  const auto ifd0 = read_ifd0(out);
  ASSERT_TRUE(ifd0);
  ASSERT_EQ(ifd0->table.entries.size(), 1u);
  EXPECT_EQ(ifd0->table.entries[0].tag, kTagOrientation);
  EXPECT_TRUE(std::equal(out.begin() + 38, out.end(), wild.begin() + 38)) << "the EXIF IFD stays";

  // Every EXIF IFD a reader may read takes them: one an IFD pointer leads to, and two that two
  // pointers lead to, in place or, where a strip reads one of their fields, in the EXIF IFDs
  // appended with IFD0. Before, only the first LONG pointer's was set.
  for (const bool strip : {false, true}) {
    test::Raw r(false);
    const size_t ifd0 = r.ifd(5), one = r.ifd(1), two = r.ifd(1);
    r.entry(ifd0, 0, kTagStripOffsets, kTiffLong, 1, uint32_t(one + 2 + 8));
    r.entry(ifd0, 1, kTagOrientation, kTiffShort, 1, 1);
    r.entry(ifd0, 2, kTagStripByteCounts, kTiffLong, 1, strip ? 4 : 0);
    r.entry(ifd0, 3, kTagExifIfd, kTiffLong, 1, uint32_t(one));
    r.entry(ifd0, 4, kTagExifIfd, kTiffIfd, 1, uint32_t(two));
    r.entry(one, 0, kTagPixelXDimension, kTiffLong, 1, 4000);
    r.entry(two, 0, kTagPixelXDimension, kTiffShort, 1, 4000);
    const ByteVec got = fitted(r.b, want);
    EXPECT_EQ(got.size() == r.b.size(), !strip);
    const auto t0 = read_ifd0(got);
    ASSERT_TRUE(t0);
    size_t pointers = 0;
    for (const IfdEntry& e : t0->table.entries) {
      if (e.tag != kTagExifIfd) continue;
      ++pointers;
      const auto t = parse_ifd(got, false, get_u32(got, e.value_pos, false));
      ASSERT_TRUE(t) << "strip " << strip;
      const IfdEntry& x = t->entries[0];
      EXPECT_EQ(
          x.type == kTiffLong ? get_u32(got, x.value_pos, false) : get_u16(got, x.value_pos, false),
          10u)
          << "strip " << strip << ", pointer " << pointers;
    }
    EXPECT_EQ(pointers, 2u);
    if (strip) {
      EXPECT_EQ(get_u32(got, one + 2 + 8, false), 4000u) << "the strip stays";
    }
  }
}

TEST(CutIfdChain, ZeroesTheNextPointerOnly) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    ByteVec block = b.build(TIfd{{b.short_(274, 1)}}, {}, {}, TIfd{{b.long_(513, 0)}});
    const ByteVec before = block;
    const size_t next = 8 + 2 + 12;
    ASSERT_NE(get_u32(block, next, be), 0u);
    EXPECT_TRUE(cut_ifd_chain(block));
    EXPECT_EQ(get_u32(block, next, be), 0u);
    ASSERT_EQ(block.size(), before.size());
    for (size_t i = 0; i < block.size(); ++i) {
      if (i < next || i >= next + 4) {
        ASSERT_EQ(block[i], before[i]) << i;
      }
    }
  }
}

// Software takes the place of a value with room for it: the old bytes cleared, the text where the
// old value lay or, of up to 3 letters, in the value field, and the count its length. Before, a
// text of 3 letters was written where a longer old value lay while the count said it stood in the
// value field. Other entries of the tag, and a text of bytes above 7 bits, are left alone.
TEST(ExifFit, SoftwareInPlace) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    TIfd ifd0;
    ifd0.entries = {b.short_(274, 1), b.ascii(305, std::string(31, 'x')), b.ascii(306, "ab")};
    const ByteVec block = b.build(ifd0);
    const size_t entry = 8 + 2 + 12;
    const uint32_t place = get_u32(block, entry + 8, be);

    const ByteVec long_text = fitted(block, {.software = "Brindlewick 0.9.51 x"});  // 20 letters
    EXPECT_EQ(long_text.size(), block.size());
    EXPECT_EQ(get_u32(long_text, entry + 4, be), 21u);
    EXPECT_EQ(get_u32(long_text, entry + 8, be), place);
    EXPECT_EQ(str(std::span(long_text).subspan(place, 32)),
              "Brindlewick 0.9.51 x" + std::string(12, '\0'));
    EXPECT_EQ(exif_text(*parse_exif_strict(long_text), 305, ExifContext::Ifd0),
              "Brindlewick 0.9.51 x");

    for (const ByteVec& from : {block, long_text}) {
      const ByteVec short_text = fitted(from, {.software = "abc"});
      EXPECT_EQ(short_text.size(), block.size());
      EXPECT_EQ(get_u32(short_text, entry + 4, be), 4u);
      EXPECT_EQ(str(std::span(short_text).subspan(entry + 8, 4)), std::string("abc\0", 4));
      EXPECT_EQ(str(std::span(short_text).subspan(place, 32)), std::string(32, '\0'));
      EXPECT_EQ(exif_text(*parse_exif_strict(short_text), 305, ExifContext::Ifd0), "abc");
      EXPECT_EQ(str(std::span(short_text).subspan(entry + 12 + 8, 4)), std::string("ab\0\0", 4));
    }
    for (const char* text : {"caf\xC3\xA9", "\x80", "short\xFF"}) {
      EXPECT_EQ(fitted(block, {.software = text}), block) << text;
    }
  }
}

// A block of odd length 1001 with 10 IFD0 entries and no Software gets a rebuilt IFD0 at its end.
// IFD1 is cut: the rebuilt IFD0 has no next IFD either.
TEST(ExifFit, SoftwareRebuildAppendsANewIfd0) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    TIfd ifd0;
    for (uint16_t tag : {271, 272, 274, 700, 282, 283, 296, 306, 315, 33432}) {
      ifd0.entries.push_back(tag == 700 ? b.raw(700, 7, std::string(40, 'x')) : b.short_(tag, 3));
    }
    ByteVec before = b.build(ifd0, {}, {}, TIfd{{b.long_(513, 77)}});
    ASSERT_LT(before.size(), 1001u);
    before.resize(1001, 0xEE);
    const size_t next = 8 + 2 + 120;
    ASSERT_NE(get_u32(before, next, be), 0u);

    const std::string text = "Brindlewick 0.9.51";  // 18 characters
    const ByteVec block = fitted(before, {.software = text});
    ASSERT_EQ(block.size(), 1159u);
    EXPECT_EQ(block[1001], 0);
    EXPECT_EQ(get_u32(block, 4, be), 1002u);
    EXPECT_EQ(get_u16(block, 1002, be), 11u);
    EXPECT_EQ(get_u32(block, next, be), 0u);
    for (size_t i = 8; i < 1001; ++i) {
      if (i < next || i >= next + 4) {
        ASSERT_EQ(block[i], before[i]) << "old bytes move: " << i;
      }
    }

    // Kept entries in their stored order, unsorted; the new one before the first greater tag.
    const uint16_t order[] = {271, 272, 274, 305, 700, 282, 283, 296, 306, 315, 33432};
    for (size_t i = 0; i < 11; ++i) {
      const size_t pos = 1004 + 12 * i;
      EXPECT_EQ(get_u16(block, pos, be), order[i]);
      if (order[i] != 305) {
        const size_t old = 8 + 2 + 12 * (i < 3 ? i : i - 1);
        EXPECT_EQ(str(std::span(block).subspan(pos, 12)), str(std::span(before).subspan(old, 12)));
      }
    }
    EXPECT_EQ(get_u16(block, 1004 + 12 * 3 + 2, be), kTiffAscii);
    EXPECT_EQ(get_u32(block, 1004 + 12 * 3 + 4, be), 19u);
    EXPECT_EQ(get_u32(block, 1004 + 12 * 3 + 8, be), 1140u);
    EXPECT_EQ(get_u32(block, 1136, be), 0u) << "IFD1 stays cut";
    EXPECT_EQ(str(*find_ifd0_value(block, 305)), text + '\0');
    EXPECT_EQ(str(*find_ifd0_value(block, 700)), std::string(40, 'x'));
  }
}

// Every entry of the tag goes, whatever its type; a short text lands in the value field.
TEST(ExifFit, SoftwareRebuildReplacesEntriesOfAnyType) {
  TiffBuilder b(true);
  TIfd ifd0;
  ifd0.entries = {b.short_(305, 9), b.short_(274, 1), b.ascii(305, "ab"), b.short_(296, 2)};
  const ByteVec before = b.build(ifd0);
  ASSERT_EQ(before.size() % 2, 0u);
  const size_t start = before.size();
  const ByteVec block = fitted(before, {.software = "abc"});
  EXPECT_EQ(block.size(), start + 2 + 3 * 12 + 4);
  EXPECT_EQ(get_u16(block, start, true), 3u);
  EXPECT_EQ(get_u16(block, start + 2, true), 274u);
  EXPECT_EQ(get_u16(block, start + 14, true), 296u);
  EXPECT_EQ(get_u16(block, start + 26, true), 305u) << "no greater tag: last";
  EXPECT_EQ(str(std::span(block).subspan(start + 26 + 8, 4)), std::string("abc\0", 4));
}

// Software alone is set where it has room: a rebuilt IFD0 that would pass the segment, or hold
// more than 512 entries, is not made and the block stays as it was.
TEST(ExifFit, SoftwareRebuildStaysWithinTheSegmentAndTheEntryLimit) {
  TiffBuilder b(false);
  ByteVec near = b.build(TIfd{{b.short_(274, 1)}});
  near.resize(65492, 0);
  // 65492 + 2 + 2 * 12 + 4 + 5 = 65527: done. One more byte of text would make 65528.
  EXPECT_EQ(fitted(near, {.software = "abcde"}), near);
  EXPECT_EQ(fitted(near, {.software = "abcd"}).size(), kMaxExifBlock);

  TIfd ifd0;
  for (uint16_t i = 0; i < 512; ++i) ifd0.entries.push_back(b.short_(uint16_t(1000 + i), 1));
  const ByteVec full = b.build(ifd0);
  EXPECT_EQ(fitted(full, {.software = "abc"}), full);
  // With one of them being the tag itself, 511 are kept and the rebuild goes ahead.
  ifd0.entries.back() = b.short_(305, 1);
  const ByteVec one_less = b.build(ifd0);
  EXPECT_EQ(
      exif_text(*parse_exif_strict(fitted(one_less, {.software = "abc"})), 305, ExifContext::Ifd0),
      "abc");
}

TEST(KeptEntries, DropsTheTagKeepsOrder) {
  std::vector<IfdEntry> in = {{5, 3, 1, 10}, {2, 2, 4, 22}, {5, 2, 3, 34}, {1, 4, 1, 46}};
  auto out = kept_entries(in, 5);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].tag, 2);
  EXPECT_EQ(out[1].value_pos, 46u);
  EXPECT_TRUE(kept_entries(std::vector<IfdEntry>{{5, 3, 1, 10}}, 5).empty());
}

// The entry of `tag` in the IFD at `ifd`.
size_t entry_at(const ByteVec& block, bool be, size_t ifd, uint16_t tag) {
  const auto t = parse_ifd(block, be, ifd);
  for (const IfdEntry& e : t->entries) {
    if (e.tag == tag) return e.value_pos - 8;
  }
  ADD_FAILURE() << "no tag " << tag;
  return 0;
}

// Pointer loops, sub-IFDs outside the block and values reaching past its end cannot be followed
// by a reader: the export drops those entries, keeps the rest where they were, and so writes a
// block that reads without a fault.
TEST(ExifFit, UnfollowableEntriesAreDropped) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    TIfd exif{{b.ascii(36867, "2024:01:02 03:04:05"), b.long_(40965, 0)}};
    TIfd gps{{b.short_(5, 0)}};
    TIfd interop{{b.ascii(1, "R98")}};
    const ByteVec base = b.build({{b.ascii(271, "Cam"), b.ascii(270, "A description")}}, exif, gps);
    const size_t exif_ifd = get_u32(base, entry_at(base, be, 8, 34665) + 8, be);
    const size_t interop_ptr = entry_at(base, be, exif_ifd, 40965) + 8;
    const size_t gps_ptr = entry_at(base, be, 8, 34853) + 8;
    const size_t description = entry_at(base, be, 8, 270);
    // A sound block: the interoperability IFD appended and pointed at.
    ByteVec sound = base;
    put_u32(sound, interop_ptr, uint32_t(sound.size()), be);
    const ByteVec interop_bytes = TiffBuilder(be).build({interop.entries});
    sound.insert(sound.end(), interop_bytes.begin() + 8, interop_bytes.end());

    struct Case {
      const char* what;
      std::function<void(ByteVec&)> damage;
      std::vector<uint16_t> gone;  // fields no longer reached
    } cases[] = {
        {"sound", [](ByteVec&) {}, {}},
        {"interoperability pointing back to IFD0",
         [&](ByteVec& v) { put_u32(v, interop_ptr, 8, be); },
         {1}},
        {"interoperability pointing to its own IFD",
         [&](ByteVec& v) { put_u32(v, interop_ptr, uint32_t(exif_ifd), be); },
         {1}},
        {"GPS outside the block", [&](ByteVec& v) { put_u32(v, gps_ptr, 0xFFFFFF00u, be); }, {5}},
        {"description with a count of 2^32 - 1",
         [&](ByteVec& v) { put_u32(v, description + 4, 0xFFFFFFFFu, be); },
         {270}},
    };
    for (const auto& c : cases) {
      ByteVec damaged = sound;
      c.damage(damaged);
      const ByteVec v = fitted(damaged, {});
      EXPECT_EQ(v != damaged, !c.gone.empty()) << c.what;
      EXPECT_EQ(v.size(), damaged.size()) << c.what;
      if (c.gone.empty()) {
        EXPECT_EQ(v, damaged) << c.what;
      }
      const auto parsed = parse_exif_strict(v);
      ASSERT_TRUE(parsed) << c.what;
      for (uint16_t tag : {271, 270, 36867, 5, 1}) {
        const bool present =
            std::ranges::any_of(parsed->fields, [&](const ExifField& f) { return f.tag == tag; });
        EXPECT_EQ(present, std::ranges::find(c.gone, tag) == c.gone.end())
            << c.what << ", tag " << tag;
      }
      // The export does the same, and its Software entry lands in a block that reads.
      ImageMetadata meta;
      meta.exif = damaged;
      const auto segs = metadata_segments(meta, 4, 3, std::string("Soft"));
      ASSERT_FALSE(segs.empty()) << c.what;
      const ByteVec exported(segs[0].data.begin() + 6, segs[0].data.end());
      const auto read_back = parse_exif_strict(exported);
      ASSERT_TRUE(read_back) << c.what;
      EXPECT_EQ(exif_text(*read_back, 305, ExifContext::Ifd0), "Soft") << c.what;
      EXPECT_EQ(exif_text(*read_back, 271, ExifContext::Ifd0), "Cam") << c.what;
    }
  }
}

// The IFDs a reader meets from IFD0, following the sub-IFD pointers (SubIFDs with all its
// offsets) wherever they stand and every next pointer but IFD0's; -1 when it meets one twice.
int ifds_met(const ByteVec& b, bool be) {
  std::vector<uint64_t> seen;
  std::function<bool(uint64_t, bool)> walk = [&](uint64_t at, bool first) {
    if (std::ranges::find(seen, at) != seen.end()) return false;
    seen.push_back(at);
    const auto t = parse_ifd(b, be, at);
    if (!t) return true;
    for (const IfdEntry& e : t->entries) {
      if (e.tag != 34665 && e.tag != 34853 && e.tag != 40965 && e.tag != 330) continue;
      const uint64_t list = e.count == 1 ? e.value_pos : get_u32(b, e.value_pos, be);
      for (uint32_t i = 0; i < e.count && list + 4 * i + 4 <= b.size(); ++i) {
        if (!walk(get_u32(b, list + 4 * i, be), false)) return false;
      }
    }
    const uint32_t next = get_u32(b, t->next_pos, be);
    return first || next == 0 || walk(next, false);
  };
  return walk(get_u32(b, 4, be), true) ? int(seen.size()) : -1;
}

// A sub-IFD pointer in the EXIF IFD leading back into an IFD met before, and a next-IFD chain
// behind the EXIF IFD (which has none in the format), send a reader round in a loop or on to
// IFDs that belong nowhere: both go, and the rest reads as before. The chained IFDs, appended
// behind the rest, are cut off with the chain.
TEST(ExifFit, SubIfdLoopsAndChainsAreCut) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    TIfd exif{{b.ascii(36867, "2024:01:02 03:04:05"), b.long_(42000, 0)}};
    const ByteVec base = b.build({{b.ascii(271, "Cam")}}, exif, TIfd{{b.short_(5, 0)}});
    const size_t exif_ifd = get_u32(base, entry_at(base, be, 8, 34665) + 8, be);
    const size_t gps_ifd = get_u32(base, entry_at(base, be, 8, 34853) + 8, be);
    const size_t spare = entry_at(base, be, exif_ifd, 42000);
    const size_t exif_next = exif_ifd + 2 + 2 * 12;
    auto point = [&](ByteVec& v, uint16_t tag, size_t to) {
      put_u16(v, spare, tag, be);
      put_u32(v, spare + 8, uint32_t(to), be);
    };
    // Two IFDs appended behind the EXIF IFD, the first holding a second date.
    auto chain = [&](ByteVec& v, size_t back) {
      const ByteVec more = TiffBuilder(be).build({{b.ascii(36868, "2020:01:01 00:00:00")}});
      const size_t first = v.size(), second = first + more.size() - 8;
      v.insert(v.end(), more.begin() + 8, more.end());
      v.insert(v.end(), more.begin() + 8, more.end());
      put_u32(v, exif_next, uint32_t(first), be);
      put_u32(v, first + 2 + 12, uint32_t(second), be);
      put_u32(v, second + 2 + 12, uint32_t(back), be);
    };
    struct Case {
      const char* what;
      std::function<void(ByteVec&)> make;
      bool chained = false;
    } cases[] = {
        {"EXIF pointer to its own IFD", [&](ByteVec& v) { point(v, 34665, exif_ifd); }},
        {"EXIF pointer back to IFD0", [&](ByteVec& v) { point(v, 34665, 8); }},
        {"GPS pointer to the GPS IFD met before", [&](ByteVec& v) { point(v, 34853, gps_ifd); }},
        {"interoperability IFD pointing back",
         [&](ByteVec& v) {
           point(v, 40965, v.size());
           const ByteVec interop = TiffBuilder(be).build({{b.long_(34665, uint32_t(exif_ifd))}});
           v.insert(v.end(), interop.begin() + 8, interop.end());
         }},
        {"EXIF IFD chained to two more", [&](ByteVec& v) { chain(v, 0); }, true},
        {"chain leading back to the EXIF IFD", [&](ByteVec& v) { chain(v, exif_ifd); }, true},
        {"EXIF IFD chained to itself",
         [&](ByteVec& v) { put_u32(v, exif_next, uint32_t(exif_ifd), be); }, true},
    };
    EXPECT_EQ(ifds_met(base, be), 3);
    for (const auto& c : cases) {
      ByteVec source = base;
      c.make(source);
      const ByteVec v = fitted(source, {});
      EXPECT_NE(v, source) << c.what;
      EXPECT_EQ(v.size(), c.chained ? base.size() : source.size()) << c.what;
      EXPECT_EQ(ifds_met(v, be), 3) << c.what;
      EXPECT_EQ(get_u32(v, exif_next, be), 0u) << c.what;
      // The export does the same.
      ImageMetadata meta;
      meta.exif = source;
      const auto segs = metadata_segments(meta, 4, 3, std::string("Soft"));
      ASSERT_FALSE(segs.empty()) << c.what;
      const ByteVec exported(segs[0].data.begin() + 6, segs[0].data.end());
      EXPECT_EQ(ifds_met(exported, be), 3) << c.what;
      if (c.chained) {
        EXPECT_LT(exported.size(), base.size() + 64) << c.what;
      }
      const auto read_back = parse_exif_strict(exported);
      ASSERT_TRUE(read_back) << c.what;
      EXPECT_EQ(exif_text(*read_back, 271, ExifContext::Ifd0), "Cam") << c.what;
      EXPECT_EQ(exif_text(*read_back, 36867, ExifContext::Exif), "2024:01:02 03:04:05") << c.what;
      EXPECT_FALSE(std::ranges::any_of(read_back->fields, [](const ExifField& f) {
        return f.tag == 36868;
      })) << c.what;
    }
  }
}

// SubIFDs and the interoperability pointer are followed by readers in IFD0 as in the EXIF IFD,
// and SubIFDs may list several IFDs: a loop through any of them goes like the others, an IFD
// listed beside a loop goes with it, and a sound block is left byte for byte.
TEST(ExifFit, EveryPointerTagIsFollowed) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    const ByteVec base = b.build({{b.ascii(271, "Cam"), b.long_(42001, 0)}},
                                 TIfd{{b.ascii(36867, "2024:01:02 03:04:05"), b.long_(42000, 0)}},
                                 TIfd{{b.short_(5, 0)}});
    const size_t exif_ifd = get_u32(base, entry_at(base, be, 8, 34665) + 8, be);
    const size_t spare0 = entry_at(base, be, 8, 42001);
    const size_t spare_exif = entry_at(base, be, exif_ifd, 42000);
    // Sets the spare entry at `at` to a pointer tag with its list of offsets (inline for one).
    auto point = [&](ByteVec& v, size_t at, uint16_t tag, std::vector<size_t> to) {
      put_u16(v, at, tag, be);
      put_u32(v, at + 4, uint32_t(to.size()), be);
      if (to.size() == 1) {
        put_u32(v, at + 8, uint32_t(to[0]), be);
        return;
      }
      put_u32(v, at + 8, uint32_t(v.size()), be);
      for (size_t o : to) {
        v.resize(v.size() + 4);
        put_u32(v, v.size() - 4, uint32_t(o), be);
      }
    };
    // Appends an IFD of one field (and `more` after it) and gives its offset.
    auto append = [&](ByteVec& v, const TEntry& more) {
      const ByteVec ifd = TiffBuilder(be).build({{b.ascii(305, "Sub"), more}});
      const size_t at = v.size();
      v.insert(v.end(), ifd.begin() + 8, ifd.end());
      return at;
    };
    struct Case {
      const char* what;
      std::function<void(ByteVec&)> make;
      int ifds;  // met in the cleaned block
      bool sound = false;
    } cases[] = {
        {"SubIFDs in IFD0 pointing at IFD0", [&](ByteVec& v) { point(v, spare0, 330, {8}); }, 3},
        {"interoperability in IFD0 pointing at IFD0",
         [&](ByteVec& v) { point(v, spare0, 40965, {8}); }, 3},
        {"SubIFDs in the EXIF IFD pointing at it",
         [&](ByteVec& v) { point(v, spare_exif, 330, {exif_ifd}); }, 3},
        {"SubIFDs listing a sound IFD and IFD0",
         [&](ByteVec& v) {
           point(v, spare0, 330, {append(v, b.short_(1, 1)), 8});
         },
         3},
        {"a sub-IFD whose SubIFDs point at itself",
         [&](ByteVec& v) {
           const size_t sub = append(v, b.long_(42002, 0));
           point(v, entry_at(v, be, sub, 42002), 330, {sub});
           point(v, spare0, 330, {sub});
         },
         4},
        {"a sound SubIFD", [&](ByteVec& v) { point(v, spare0, 330, {append(v, b.short_(1, 1))}); },
         4, true},
        {"two sound SubIFDs",
         [&](ByteVec& v) {
           const size_t one = append(v, b.short_(1, 1)), two = append(v, b.short_(1, 2));
           point(v, spare0, 330, {one, two});
         },
         5, true},
        {"a sound interoperability IFD in IFD0",
         [&](ByteVec& v) { point(v, spare0, 40965, {append(v, b.ascii(1, "R98"))}); }, 4, true},
    };
    for (const auto& c : cases) {
      ByteVec source = base;
      c.make(source);
      const ByteVec v = fitted(source, {});
      EXPECT_EQ(v != source, !c.sound) << c.what;
      if (c.sound) {
        EXPECT_EQ(v, source) << c.what;
      }
      EXPECT_EQ(v.size(), source.size()) << c.what;
      EXPECT_EQ(ifds_met(v, be), c.ifds) << c.what;
      // The export does the same, and the fields around stay.
      ImageMetadata meta;
      meta.exif = source;
      const auto segs = metadata_segments(meta, 4, 3, std::nullopt);
      ASSERT_FALSE(segs.empty()) << c.what;
      const ByteVec exported(segs[0].data.begin() + 6, segs[0].data.end());
      EXPECT_EQ(ifds_met(exported, be), c.ifds) << c.what;
      const auto read_back = parse_exif_strict(exported);
      ASSERT_TRUE(read_back) << c.what;
      EXPECT_EQ(exif_text(*read_back, 271, ExifContext::Ifd0), "Cam") << c.what;
      EXPECT_EQ(exif_text(*read_back, 36867, ExifContext::Exif), "2024:01:02 03:04:05") << c.what;
    }
  }
}

// A maker note's own entries, and the strips, tiles or JPEG stream of an IFD, hold offsets that
// the export does not follow, so the bytes they lead to may lie anywhere, behind a chained IFD
// too. Cutting the chain must keep them where they were: such a block is exported whole, its
// sub-IFD's next pointer zeroed. Without a chain it is exported as it came.
TEST(ExifFit, ChainCutKeepsWhatUnfollowedOffsetsReach) {
  enum class Behind : uint8_t { MakerNote, Strips, Tiles, JpegStream };
  struct Case {
    const char* what;
    Behind behind;
    bool subifd;   // the data's IFD hangs off SubIFDs in IFD0, else it is the EXIF IFD
    bool chained;  // that IFD has a next IFD
  } cases[] = {
      {"maker note, EXIF IFD chained", Behind::MakerNote, false, true},
      {"maker note, a SubIFD chained", Behind::MakerNote, true, true},
      {"maker note, a SubIFD without a next IFD", Behind::MakerNote, true, false},
      {"maker note, no chain", Behind::MakerNote, false, false},
      {"strips of a chained SubIFD", Behind::Strips, true, true},
      {"tiles of a chained SubIFD", Behind::Tiles, true, true},
      {"JPEG stream of a chained SubIFD", Behind::JpegStream, true, true},
      {"JPEG stream of a SubIFD without a next IFD", Behind::JpegStream, true, false},
  };
  const std::string text("Owner text lying behind the chain", 34);  // NUL included
  for (bool be : {false, true}) {
    for (const auto& c : cases) {
      TiffBuilder b(be);
      // A maker note of the common kind: an IFD of one ASCII entry whose value's offset counts
      // from the block's start, set once the value has its place.
      std::vector<uint8_t> note = b.u16(1);
      for (const auto& part :
           {b.u16(9), b.u16(2), b.u32(uint32_t(text.size())), b.u32(0), b.u32(0)}) {
        note.insert(note.end(), part.begin(), part.end());
      }
      TIfd exif{{b.ascii(36867, "2024:01:02 03:04:05")}};
      if (c.behind == Behind::MakerNote) {
        exif.entries.push_back({37500, 7, uint32_t(note.size()), note});
      }
      ByteVec v = b.build({{b.ascii(271, "Canon"), b.long_(42001, 0)}}, exif);
      const size_t exif_ifd = get_u32(v, entry_at(v, be, 8, 34665) + 8, be);
      // Appends an IFD whose values all lie in its entries and gives its offset.
      auto append = [&](const TIfd& ifd) {
        const ByteVec bytes = TiffBuilder(be).build(ifd);
        const size_t at = v.size();
        v.insert(v.end(), bytes.begin() + 8, bytes.end());
        return at;
      };
      const uint16_t offsets_tag = c.behind == Behind::Strips  ? 273
                                   : c.behind == Behind::Tiles ? 324
                                                               : 513;
      const uint16_t counts_tag = c.behind == Behind::Strips  ? 279
                                  : c.behind == Behind::Tiles ? 325
                                                              : 514;
      size_t holder = exif_ifd;  // the IFD that is chained
      if (c.subifd) {
        TIfd sub{{b.ascii(305, "Sub")}};
        if (c.behind != Behind::MakerNote) {
          sub.entries.push_back(b.long_(offsets_tag, 0));
          sub.entries.push_back(b.long_(counts_tag, uint32_t(text.size())));
        }
        holder = append(sub);
        const size_t spare = entry_at(v, be, 8, 42001);
        put_u16(v, spare, 330, be);
        put_u32(v, spare + 8, uint32_t(holder), be);
      }
      const size_t next_pos = holder + 2 + 12 * get_u16(v, holder, be);
      if (c.chained) {
        put_u32(v, next_pos, uint32_t(append({{b.short_(36868, 1)}})), be);
      }
      const size_t text_at = v.size();
      v.insert(v.end(), text.begin(), text.end());
      if (c.behind == Behind::MakerNote) {
        const size_t note_at = get_u32(v, entry_at(v, be, exif_ifd, 37500) + 8, be);
        put_u32(v, note_at + 2 + 8, uint32_t(text_at), be);
      } else {
        put_u32(v, entry_at(v, be, holder, offsets_tag) + 8, uint32_t(text_at), be);
      }
      const ByteVec source = v;
      ByteVec expect = source;
      put_u32(expect, next_pos, 0, be);

      EXPECT_EQ(fitted(source, {}), expect) << c.what;
      ImageMetadata meta;
      meta.exif = source;
      const auto segs = metadata_segments(meta, 4, 3, std::nullopt);
      ASSERT_FALSE(segs.empty()) << c.what;
      const ByteVec exported(segs[0].data.begin() + 6, segs[0].data.end());
      const bool holds_text = exported.size() >= text_at + text.size();
      EXPECT_TRUE(holds_text) << c.what << ": " << exported.size() << " bytes";
      if (holds_text) {
        EXPECT_EQ(str(std::span(exported).subspan(text_at, text.size())), text) << c.what;
      }
      EXPECT_EQ(exported, expect) << c.what;
      EXPECT_EQ(ifds_met(exported, be), c.subifd ? 3 : 2) << c.what;
    }
  }
}

// The EXIF block an export writes from `source`, or nothing when it writes none.
std::optional<ByteVec> exported_exif(const ByteVec& source,
                                     const std::optional<std::string>& software) {
  ImageMetadata meta;
  meta.exif = source;
  const auto segs = metadata_segments(meta, 4, 3, software);
  if (segs.empty() || segs[0].data.size() <= 6 ||
      str(std::span(segs[0].data).first(6)) != std::string("Exif\0\0", 6)) {
    return std::nullopt;
  }
  EXPECT_LE(segs[0].data.size(), 65533u);
  return ByteVec(segs[0].data.begin() + 6, segs[0].data.end());
}

// A SubIFDs list whose second of three IFDs loses its one entry (a value past the block's end)
// keeps the other two, whether the block keeps its layout or, too long for a segment, has its
// directories written anew. Before, the first way lost the pointer and all three.
TEST(ExifFit, SubIfdsListKeepsTheIfdsStillWhole) {
  for (bool be : {false, true}) {
    for (const uint32_t big : {0u, 70000u}) {
      const std::string what = std::string(big ? "written anew" : "in place") + (be ? ", BE" : "");
      TiffBuilder b(be);
      TIfd ifd0{{b.ascii(271, "Cam"), b.long_(330, 0)}};
      if (big) ifd0.entries.push_back(b.raw(42000, kTiffUndefined, std::string(big, 'b')));
      ByteVec v = b.build(ifd0, TIfd{{b.ascii(36867, "2024:01:02 03:04:05")}});
      const size_t list = v.size();
      v.resize(list + 12, 0);
      const char* names[] = {"one", "two", "six"};  // inline values
      for (uint32_t i = 0; i < 3; ++i) {
        const ByteVec ifd =
            TiffBuilder(be).build({{i == 1 ? b.raw(37510, kTiffUndefined, std::string(100, 'u'))
                                           : b.ascii(kTagImageDescription, names[i])}});
        put_u32(v, list + 4 * i, uint32_t(v.size()), be);
        v.insert(v.end(), ifd.begin() + 8, ifd.end());
      }
      const size_t pointer = entry_at(v, be, 8, 330);
      put_u32(v, pointer + 4, 3, be);
      put_u32(v, pointer + 8, uint32_t(list), be);
      const size_t second = get_u32(v, list + 4, be);
      put_u32(v, second + 2 + 8, 0xFFFFFF00u, be);
      ASSERT_EQ(v.size() > kMaxExifBlock, big != 0) << what;

      const auto exported = exported_exif(v, std::string("Soft"));
      ASSERT_TRUE(exported) << what;
      const auto ifd = parse_ifd(*exported, be, get_u32(*exported, 4, be));
      ASSERT_TRUE(ifd) << what;
      const auto subs = std::ranges::find(ifd->entries, uint16_t(330), &IfdEntry::tag);
      ASSERT_NE(subs, ifd->entries.end()) << what;
      ASSERT_EQ(subs->count, 2u) << what;
      const size_t at = get_u32(*exported, subs->value_pos, be);
      for (uint32_t i = 0; i < 2; ++i) {
        const auto sub = parse_ifd(*exported, be, get_u32(*exported, at + 4 * i, be));
        ASSERT_TRUE(sub) << what << ", " << i;
        ASSERT_EQ(sub->entries.size(), 1u) << what << ", " << i;
        const IfdEntry& e = sub->entries[0];
        const size_t value = e.count <= 4 ? e.value_pos : get_u32(*exported, e.value_pos, be);
        EXPECT_EQ(str(std::span(*exported).subspan(value, e.count)),
                  names[2 * i] + std::string(1, 0))
            << what << ", " << i;
      }
      EXPECT_EQ(ifds_met(*exported, be), 4) << what;
    }
  }
}

bool has_field(const ExifData& d, uint16_t tag, ExifContext context) {
  return find_exif_field(d, tag, context) != nullptr;
}

// A block too long for an APP1 segment loses, in turn, what no kept entry leads to (the
// thumbnail, chained IFDs), what only a maker note's offsets reach, the maker note itself, and
// last the values too long to fit, the largest first, until it fits; its directories stay, with
// every other entry. What was kept in place reads as it did. Setting Software by a rebuilt IFD0
// behind a cut takes with it a maker note leading into what was cut; in place, it does not.
TEST(ExifFit, LongBlocksKeepWhatFits) {
  using test::LongParts;
  struct Case {
    const char* what;
    LongParts parts;
    bool note_kept = false;  // in its place, byte for byte, when Software is not set
    bool text_kept = false;  // the text the maker note leads to
  } cases[] = {
      {"a big thumbnail", {.thumbnail = 70000}},
      {"a big maker note", {.maker_note = 70000}},
      {"a maker note and a big thumbnail", {.thumbnail = 60000, .maker_note = 20000}, true, true},
      {"a maker note whose text lies behind a big thumbnail",
       {.thumbnail = 70000, .maker_note = 2000, .note_text_last = true},
       true},
      {"a maker note, and a SubIFD chained to a big strip",
       {.maker_note = 2000, .chained_strip = 70000},
       true,
       true},
      {"a maker note, a chained SubIFD and a thumbnail",
       {.thumbnail = 30000, .maker_note = 30000, .chained_strip = 30000},
       true,
       true},
      {"a maker note, a big thumbnail and a Software value with room",
       {.thumbnail = 70000, .maker_note = 2000, .big = 40, .big_tag = kTagSoftware},
       true,
       true},
      {"an ImageDescription too long for any segment", {.big = 70000}},
      {"an XPComment too long", {.big = 70000, .big_tag = kTagXpComment, .big_type = kTiffByte}},
      {"an Artist too long, a maker note and a thumbnail",
       {.thumbnail = 30000, .maker_note = 2000, .big = 70000, .big_tag = kTagArtist}},
      {"a UserComment too long",
       {.big = 70000, .big_tag = 37510, .big_type = kTiffUndefined, .big_dir = 1}},
      {"a GPSProcessingMethod too long",
       {.big = 70000, .big_tag = 27, .big_type = kTiffUndefined, .big_dir = 2}},
      {"a long SHORT array in the EXIF IFD",
       {.big = 80000, .big_tag = 42000, .big_type = kTiffShort, .big_dir = 1}},
      {"500 entries sharing a value, and a big maker note", {.maker_note = 70000, .shared = 500}},
      {"500 entries sharing a value, and a description too long beside them",
       {.big = 60000, .shared = 500}},
  };
  for (bool be : {false, true}) {
    for (const auto& c : cases) {
      const auto source = test::long_block(be, c.parts);
      ASSERT_GT(source.block.size(), kMaxExifBlock) << c.what;
      const bool own_software = c.parts.big && c.parts.big_tag == kTagSoftware;
      for (const std::optional<std::string>& software :
           {std::optional<std::string>(), std::optional<std::string>("Soft")}) {
        const std::string what = std::string(c.what) + (software ? ", Software set" : "");
        const auto exported = exported_exif(source.block, software);
        ASSERT_TRUE(exported) << what;
        const auto read = parse_exif_strict(*exported);
        ASSERT_TRUE(read) << what;
        EXPECT_EQ(exif_text(*read, kTagMake, ExifContext::Ifd0), "Cam") << what;
        EXPECT_EQ(exif_text(*read, kTagDateTimeOriginal, ExifContext::Exif), "2024:01:02 03:04:05")
            << what;
        EXPECT_EQ(exif_text(*read, 1, ExifContext::Gps), "N") << what;
        // Software set by an IFD0 appended behind a cut would leave out a note leading into what
        // was cut: the note stays, Software is not set.
        if (software && (!c.note_kept || c.text_kept || own_software)) {
          EXPECT_EQ(exif_text(*read, kTagSoftware, ExifContext::Ifd0), "Soft") << what;
        } else if (software) {
          EXPECT_FALSE(exif_text(*read, kTagSoftware, ExifContext::Ifd0)) << what;
        }
        EXPECT_EQ(ifds_met(*exported, be), c.parts.chained_strip ? 4 : 3) << what;
        if (c.parts.big && !own_software) {
          const ExifContext in[] = {ExifContext::Ifd0, ExifContext::Exif, ExifContext::Gps};
          EXPECT_FALSE(has_field(*read, c.parts.big_tag, in[c.parts.big_dir])) << what;
        }
        const auto shared =
            std::ranges::count_if(read->fields, [](const ExifField& f) { return f.tag >= 50000; });
        EXPECT_EQ(shared, c.parts.shared) << what;
        const bool note_kept = c.note_kept;
        const ExifField* note = find_exif_field(*read, kTagMakerNote, ExifContext::Exif);
        EXPECT_EQ(note != nullptr, note_kept) << what;
        if (note) {
          EXPECT_EQ(note->value.data(), exported->data() + source.note_at) << what;
          EXPECT_TRUE(std::ranges::equal(
              note->value, std::span(source.block).subspan(source.note_at, c.parts.maker_note)))
              << what;
          const bool text = exported->size() >= source.text_at + test::kNoteText.size() &&
                            str(std::span(*exported).subspan(
                                source.text_at, test::kNoteText.size())) == test::kNoteText;
          EXPECT_EQ(text, c.text_kept) << what;
        }
      }
    }
  }
}

// A block cut short for its segment, whose maker note leads to where the cut falls: the rebuilt
// IFD0 that carries Software lands there, so the maker note must not stay to read it. Either the
// maker note goes, or what it leads to reads as in the source (or lies past the block's end).
TEST(ExifFit, NothingAppendedBehindACutIsReadByAKeptValue) {
  struct Case {
    const char* what;
    test::LongParts parts;
    bool grow;  // bytes behind the directories that no entry leads to, so that only the reach cuts
  } cases[] = {
      {"thumbnail cut", {.thumbnail = 70000, .maker_note = 2000}, false},
      {"cut where the reached bytes end", {.maker_note = 2000}, true},
  };
  for (bool be : {false, true}) {
    for (const auto& c : cases) {
      auto source = test::long_block(be, c.parts);
      if (c.grow) source.block.resize(source.block.size() + 70000, 'x');
      const auto plain = exported_exif(source.block, std::nullopt);
      ASSERT_TRUE(plain) << c.what;
      ASSERT_LT(plain->size(), source.block.size()) << c.what;
      // The note's text now lies where the cut falls.
      const size_t cut = plain->size();
      ASSERT_GT(source.block.size(), cut + test::kNoteText.size()) << c.what;
      put_u32(source.block, source.note_at + 2 + 8, uint32_t(cut), be);
      const auto exported = exported_exif(source.block, std::string("Brindlewick 0.9.51"));
      ASSERT_TRUE(exported) << c.what;
      const auto read = parse_exif_strict(*exported);
      ASSERT_TRUE(read) << c.what;
      EXPECT_EQ(exif_text(*read, kTagSoftware, ExifContext::Ifd0), "Brindlewick 0.9.51") << c.what;
      EXPECT_EQ(exif_text(*read, kTagMake, ExifContext::Ifd0), "Cam") << c.what;
      EXPECT_EQ(exif_text(*read, kTagDateTimeOriginal, ExifContext::Exif), "2024:01:02 03:04:05")
          << c.what;
      if (has_field(*read, kTagMakerNote, ExifContext::Exif)) {
        const size_t n = std::min(exported->size(), cut + test::kNoteText.size());
        EXPECT_TRUE(std::equal(exported->begin() + long(std::min(cut, n)),
                               exported->begin() + long(n), source.block.begin() + long(cut)))
            << c.what << ": the maker note reads what the export wrote";
      }
    }
  }
}

// Where in the block the value of `f` lies.
size_t value_offset(const ByteVec& block, const ExifField& f) {
  return size_t(f.value.data() - block.data());
}

// Checks that the export has Software set and the source's maker note where the source held it,
// byte for byte; gives the note's size (0 where it is missing).
size_t note_kept_in_place(const ByteVec& exported, const ByteVec& source, size_t note_at,
                          const std::string& what) {
  const auto read = parse_exif_strict(exported);
  if (!read) {
    ADD_FAILURE() << what << ": the export does not read";
    return 0;
  }
  EXPECT_EQ(exif_text(*read, kTagSoftware, ExifContext::Ifd0), "Brindlewick 0.9.51") << what;
  const ExifField* note = find_exif_field(*read, kTagMakerNote, ExifContext::Exif);
  if (note == nullptr) {
    ADD_FAILURE() << what << ": no maker note";
    return 0;
  }
  EXPECT_EQ(value_offset(exported, *note), note_at) << what;
  EXPECT_TRUE(
      std::ranges::equal(note->value, std::span(source).subspan(note_at, note->value.size())))
      << what;
  return note->value.size();
}

// Maker notes of the layouts cameras write (offsets counting from the block, from the note or
// from a TIFF header of its own) stay where they were when a block too long for its segment is
// cut and Software is set by an IFD0 appended behind it: everything they read was kept and lies
// before that IFD0.
TEST(ExifFit, MakerNotesOfKnownLayoutsStayBehindACut) {
  for (const auto& style : test::note_styles()) {
    for (bool be : {false, true}) {
      const std::string what = std::string(style.name) + (be ? ", big-endian" : "");
      const auto source = test::note_block(be, style, 70000);
      ASSERT_GT(source.block.size(), kMaxExifBlock) << what;
      const auto exported = exported_exif(source.block, std::string("Brindlewick 0.9.51"));
      ASSERT_TRUE(exported) << what;
      const size_t note_size = note_kept_in_place(*exported, source.block, source.note_at, what);
      EXPECT_GE(get_u32(*exported, 4, be), source.note_at + note_size) << what;
    }
  }
}

// A maker note may hold an offset past its block's end, where the source holds nothing: the
// IFD0 the export appends for Software lands there, with no padding, and the note stays in place;
// the entry whose bytes the append would then hold whole is the one thing that loses its
// referent (it had none in the source): its count becomes 0. Here the owner's name of a
// Canon-like note lies just past the end, a value in a sub-IFD of an Olympus note, and the
// preview in the preview IFD of a Nikon note.
TEST(ExifFit, AppendedBytesLieBehindWhatKeptValuesReach) {
  const auto bytes = [](std::string_view s) { return Buf(s.begin(), s.end()); };
  using namespace std::string_view_literals;
  struct Case {
    const char* what;
    const char* make;
    Buf note;  // the note's bytes when the block's are little-endian; the Canon one is made below
    size_t field;     // where in the note the offset past the end stands
    size_t base;      // where in the note its offsets count from; SIZE_MAX: the block's start
    bool note_be;     // the note's byte order; Canon's follows the block
    uint32_t length;  // of what lies past the end
  } cases[] = {
      {"Canon owner's name", "Canon", {}, 2 + 2 * 12 + 8, SIZE_MAX, false, 0},
      {"Olympus sub-IFD value", "OLYMPUS IMAGING CORP.",
       bytes("OLYMPUS\0II\x03\0"  // header; the IFD at 12, offsets from the note's start
             "\x01\0"
             "\x10\x20\x0D\0\x01\0\0\0\x1E\0\0\0"
             "\0\0\0\0"  // 0x2010: IFD at 30
             "\x01\0"
             "\x00\x01\x02\0\x0A\0\0\0\0\0\0\0"
             "\0\0\0\0"sv),  // 0x0100: 10 bytes
       30 + 2 + 8, 0, false, 10},
      {"Nikon preview", "NIKON CORPORATION",
       bytes("Nikon\0\x02\x10\0\0"
             "MM\0\x2A\0\0\0\x08"  // its own TIFF header at 10
             "\0\x01"
             "\0\x11\0\x04\0\0\0\x01\0\0\0\x1A"
             "\0\0\0\0"  // 0x0011: preview IFD at 26
             "\0\x02"
             "\x02\x01\0\x04\0\0\0\x01\0\0\0\0"  // 0x0201: the preview's start
             "\x02\x02\0\x04\0\0\0\x01\0\0\0\x14"
             "\0\0\0\0"sv),  // 0x0202: 20 bytes
       36 + 2 + 8, 10, true, 20},
  };
  for (bool be : {false, true}) {
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + (be ? ", big-endian" : "");
      test::LongBlock source;
      uint32_t length = c.length;
      bool note_be = c.note_be;
      if (c.note.empty()) {
        source = test::note_block(be, test::note_styles()[0], 0);
        length = get_u32(source.block, source.note_at + c.field - 4, be);
        note_be = be;
      } else {
        TiffBuilder b(be);
        source.block = b.build(
            {{b.ascii(271, c.make)}},
            {{b.ascii(36867, "2024:01:02 03:04:05"), {37500, 7, uint32_t(c.note.size()), c.note}}});
        const size_t exif = get_u32(source.block, entry_at(source.block, be, 8, 34665) + 8, be);
        source.note_at = get_u32(source.block, entry_at(source.block, be, exif, 37500) + 8, be);
      }
      const size_t from = source.block.size(), to = from + length;
      const size_t base = c.base == SIZE_MAX ? 0 : source.note_at + c.base;
      put_u32(source.block, source.note_at + c.field, uint32_t(from - base), note_be);
      const auto exported = exported_exif(source.block, std::string("Brindlewick 0.9.51"));
      ASSERT_TRUE(exported) << what;
      const auto read = parse_exif_strict(*exported);
      ASSERT_TRUE(read) << what;
      EXPECT_EQ(exif_text(*read, kTagSoftware, ExifContext::Ifd0), "Brindlewick 0.9.51") << what;
      const ExifField* note = find_exif_field(*read, kTagMakerNote, ExifContext::Exif);
      ASSERT_TRUE(note) << what;
      EXPECT_EQ(value_offset(*exported, *note), source.note_at) << what;
      // The appended IFD0 follows the block, padded to a word at most.
      EXPECT_EQ(get_u32(*exported, 4, be), from + from % 2) << what;
      // The note reads as in the source but for the count of the entry leading past the end.
      const size_t count_at = source.note_at + c.field - 4;
      for (size_t i = 0; i < note->value.size(); ++i) {
        const size_t at = source.note_at + i;
        const uint8_t want = at >= count_at && at < count_at + 4 ? 0 : source.block[at];
        ASSERT_EQ(note->value[i], want) << what << ", byte " << i;
      }
      (void)to;
    }
  }
}

// Software is written in place only where nothing but its old value reads those bytes: a value
// lying over the EXIF directory, or shared with Artist, is left there and a new IFD0 carries the
// text. A value lying over a directory that the cleaning closes up, or over the header's IFD0
// offset that the new IFD0 changes, goes rather than read changed bytes.
TEST(ExifFit, NoKeptValueReadsRewrittenBytes) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    const TEntry exposure{33434, kTiffRational, 1, [&] {
                            Buf v = b.u32(1);
                            const Buf d = b.u32(250);
                            v.insert(v.end(), d.begin(), d.end());
                            return v;
                          }()};
    const TIfd exif{{b.ascii(36867, "2024:01:02 03:04:05"), exposure}};
    const std::string artist = "An artist with a long name";
    const ByteVec base = b.build(
        {{b.ascii(271, "Cam"), b.ascii(315, artist), b.ascii(kTagSoftware, std::string(40, 's'))}},
        exif);
    const size_t exif_ifd = get_u32(base, entry_at(base, be, 8, 34665) + 8, be);
    const size_t software = entry_at(base, be, 8, kTagSoftware);
    struct Case {
      const char* what;
      std::function<void(ByteVec&)> make;
    } cases[] = {
        {"Software lying over the EXIF directory",
         [&](ByteVec& v) { put_u32(v, software + 8, uint32_t(exif_ifd), be); }},
        {"Software sharing Artist's bytes",
         [&](ByteVec& v) {
           put_u32(v, software + 4, uint32_t(artist.size() + 1), be);
           put_u32(v, software + 8, get_u32(v, entry_at(v, be, 8, 315) + 8, be), be);
         }},
    };
    for (const auto& c : cases) {
      ByteVec source = base;
      c.make(source);
      const auto exported = exported_exif(source, std::string("Brindlewick 0.9.51"));
      ASSERT_TRUE(exported) << c.what;
      const auto read = parse_exif_strict(*exported);
      ASSERT_TRUE(read) << c.what;
      EXPECT_EQ(exif_text(*read, kTagSoftware, ExifContext::Ifd0), "Brindlewick 0.9.51") << c.what;
      EXPECT_EQ(exif_text(*read, 315, ExifContext::Ifd0), artist) << c.what;
      EXPECT_EQ(exif_text(*read, 36867, ExifContext::Exif), "2024:01:02 03:04:05") << c.what;
      const ExifField* time = find_exif_field(*read, 33434, ExifContext::Exif);
      ASSERT_TRUE(time) << c.what;
      EXPECT_TRUE(std::ranges::equal(time->value, exposure.value)) << c.what;
    }

    // ImageDescription reads the EXIF directory, which loses an entry whose value lies outside.
    ByteVec over = b.build({{b.ascii(271, "Cam"), b.ascii(270, std::string(29, 'd'))}},
                           TIfd{{b.ascii(36867, "2024:01:02 03:04:05"),
                                 b.raw(37510, kTiffUndefined, std::string(100, 'u')), exposure}});
    const size_t over_exif = get_u32(over, entry_at(over, be, 8, 34665) + 8, be);
    put_u32(over, entry_at(over, be, 8, 270) + 8, uint32_t(over_exif), be);
    put_u32(over, entry_at(over, be, over_exif, 37510) + 8, 0xFFFF0000u, be);
    const auto source = parse_exif_tolerant(over);
    ASSERT_TRUE(source);
    const ByteVec cleaned = fitted(over, {});
    EXPECT_NE(cleaned, over);
    const auto read = parse_exif_strict(cleaned);
    ASSERT_TRUE(read) << be;
    EXPECT_TRUE(find_exif_field(*read, 36867, ExifContext::Exif)) << be;
    EXPECT_TRUE(find_exif_field(*read, 33434, ExifContext::Exif)) << be;
    for (const ExifField& f : read->fields) {
      const ExifField* was = find_exif_field(source->data, f.tag, f.context);
      ASSERT_TRUE(was) << be << ", tag " << f.tag;
      EXPECT_TRUE(std::ranges::equal(f.value, was->value)) << be << ", tag " << f.tag;
    }

    // ImageDescription reads the header, whose IFD0 offset an appended IFD0 would change: it
    // would go for Software alone, so Software stays the camera's (here none) and the block as
    // it came.
    ByteVec header = b.build({{b.ascii(271, "Cam"), b.ascii(270, std::string(11, 'h'))}});
    put_u32(header, entry_at(header, be, 8, 270) + 8, 0, be);
    const auto exported = exported_exif(header, std::string("Brindlewick 0.9.51"));
    ASSERT_TRUE(exported) << be;
    EXPECT_EQ(*exported, header) << be;

    // The same, read through an EXIF pointer of two elements: readers follow it, the export's
    // walk does not. Whatever its note reads, it reads as in the source.
    ByteVec stray = b.build({{b.ascii(271, "Cam"), b.long_(34665, 0)}});
    const size_t pointer = entry_at(stray, be, 8, 34665);
    const ByteVec sub = TiffBuilder(be).build({{b.raw(37500, kTiffUndefined, "maker notes")}});
    put_u32(stray, pointer + 4, 2, be);
    put_u32(stray, pointer + 8, uint32_t(stray.size()), be);
    stray.insert(stray.end(), sub.begin() + 8, sub.end());
    put_u32(stray, stray.size() - 4 - 4, 0, be);  // the note lies over the header
    const auto strayed = exported_exif(stray, std::string("Brindlewick 0.9.51"));
    ASSERT_TRUE(strayed) << be;
    const auto strayed_read = parse_exif_tolerant(*strayed);
    ASSERT_TRUE(strayed_read) << be;
    const auto stray_read = parse_exif_tolerant(stray);
    ASSERT_TRUE(stray_read) << be;
    if (const ExifField* n = find_exif_field(strayed_read->data, 37500, ExifContext::Exif)) {
      const ExifField* was = find_exif_field(stray_read->data, 37500, ExifContext::Exif);
      ASSERT_TRUE(was) << be;
      EXPECT_TRUE(std::ranges::equal(n->value, was->value)) << be;
    }
  }
}

// A cascade of SubIFDs each with a value lying over the next one's directory, the last reaching
// past the block's end: each drop rewrites a directory, which drops the value before it, back to
// the first. Every SubIFD keeps its Orientation alone. (The cost of such blocks is
// HostileExif.WorkGrowsWithTheBlock's.)
TEST(ExifFit, CascadeKeepsEverySubIfdsOrientation) {
  const ByteVec block = fitted(test::values_over_next_directory(1000), {});
  const auto ifd0 = read_ifd0(block);
  ASSERT_TRUE(ifd0);
  ASSERT_EQ(ifd0->table.entries.size(), 2u);
  const IfdEntry subs = ifd0->table.entries[1];
  ASSERT_EQ(subs.count, 1000u);
  for (uint32_t i = 0; i < subs.count; ++i) {
    const auto d = parse_ifd(block, false,
                             get_u32(block, get_u32(block, subs.value_pos, false) + 4 * i, false));
    ASSERT_TRUE(d) << i;
    ASSERT_EQ(d->entries.size(), 1u) << i;
    EXPECT_EQ(d->entries[0].tag, kTagOrientation) << i;
  }
}

// Every byte the export writes in place is checked against what the kept values read: a value
// lying over the bytes of the Orientation reset, of PixelXDimension or of Software's count reads
// in the export what it read in the source, and those are set by directories appended instead.
// A maker note of a layout we don't know may read Software's old bytes: they stay. Before, each
// of these values read the bytes the export wrote.
TEST(ExifFit, KeptValuesReadWhatTheyRead) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    struct Case {
      const char* what;
      ByteVec block;
      int dir;       // where the watched value is: 0 IFD0, 1 the EXIF IFD
      uint16_t tag;  // the watched value
      Buf expected;  // its bytes in the source
    };
    std::vector<Case> cases;
    {  // ImageDescription over IFD0's entries, Orientation 6 among them.
      ByteVec v = b.build({{b.short_(kTagOrientation, 6), b.ascii(271, "Cam"),
                            b.ascii(270, std::string(29, 'd'))}});
      put_u32(v, entry_at(v, be, 8, 270) + 8, 8, be);
      cases.push_back(
          {"a description over IFD0's entries", v, 0, 270, Buf(v.begin() + 8, v.begin() + 38)});
    }
    {  // UserComment over the EXIF directory with PixelXDimension.
      ByteVec v = b.build({{b.ascii(271, "Cam")}},
                          {{b.long_(kTagPixelXDimension, 4000), b.long_(kTagPixelYDimension, 3000),
                            b.raw(37510, kTiffUndefined, std::string(40, 'u'))}});
      const size_t exif = get_u32(v, entry_at(v, be, 8, kTagExifIfd) + 8, be);
      put_u32(v, entry_at(v, be, exif, 37510) + 8, uint32_t(exif), be);
      cases.push_back({"a comment over the EXIF directory", v, 1, 37510,
                       Buf(v.begin() + long(exif), v.begin() + long(exif + 40))});
    }
    {  // Artist over Software's count field, Software with room in place.
      ByteVec v = b.build({{b.ascii(271, "Cam"), b.ascii(kTagSoftware, std::string(40, 's')),
                            b.ascii(315, std::string(11, 'a'))}});
      const size_t software = entry_at(v, be, 8, kTagSoftware);
      put_u32(v, entry_at(v, be, 8, 315) + 8, uint32_t(software + 4), be);
      cases.push_back({"an artist over Software's count", v, 0, 315,
                       Buf(v.begin() + long(software + 4), v.begin() + long(software + 16))});
    }
    {  // A maker note we cannot follow, reading Software's old value (its bytes, here).
      ByteVec v =
          b.build({{b.ascii(271, "Unknown maker"), b.ascii(kTagSoftware, std::string(40, 's'))}},
                  {{b.raw(kTagMakerNote, kTiffUndefined, "XYZ camera notes")}});
      const size_t software = get_u32(v, entry_at(v, be, 8, kTagSoftware) + 8, be);
      cases.push_back({"an unknown maker note", v, -1, 0,
                       Buf(v.begin() + long(software), v.begin() + long(software + 41))});
    }
    for (const auto& c : cases) {
      const std::string what = std::string(c.what) + (be ? ", big-endian" : "");
      const auto exported = exported_exif(c.block, std::string("Brindlewick 0.9.51"));
      ASSERT_TRUE(exported) << what;
      const auto read = parse_exif_strict(*exported);
      ASSERT_TRUE(read) << what;
      EXPECT_EQ(exif_text(*read, kTagSoftware, ExifContext::Ifd0), "Brindlewick 0.9.51") << what;
      EXPECT_TRUE(exif_text(*read, 271, ExifContext::Ifd0)) << what;
      if (const ExifField* o = find_exif_field(*read, kTagOrientation, ExifContext::Ifd0)) {
        EXPECT_EQ(get_u16(o->value, 0, be), 1) << what;
      }
      if (const ExifField* x = find_exif_field(*read, kTagPixelXDimension, ExifContext::Exif)) {
        EXPECT_EQ(get_u32(x->value, 0, be), 4u) << what;
      }
      if (c.dir < 0) {
        // The old Software bytes, where the note may read them.
        const size_t at = get_u32(c.block, entry_at(c.block, be, 8, kTagSoftware) + 8, be);
        EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), exported->begin() + long(at)))
            << what;
        continue;
      }
      const ExifField* f =
          find_exif_field(*read, c.tag, c.dir == 0 ? ExifContext::Ifd0 : ExifContext::Exif);
      ASSERT_TRUE(f) << what << ": the value is kept";
      EXPECT_TRUE(std::ranges::equal(f->value, c.expected)) << what;
    }
  }
}

// A small block that needs no fitting keeps a Sony-style maker note byte for byte when its
// PreviewImage points past the block's end, as previews kept elsewhere in a file do: Software is
// appended behind the block with no padding, and the preview still reaches past the export's end.
// Before, the note was dropped (a 100,000-byte preview) or the block padded with zeros (20,000).
TEST(ExifFit, MakerNoteLeadingOutsideTheBlockIsKept) {
  for (bool be : {false, true}) {
    for (const uint32_t preview : {100000u, 20000u}) {
      const std::string what = std::to_string(preview) + (be ? ", big-endian" : "");
      const auto source = test::sony_preview_block(be, preview);
      const auto exported = exported_exif(source.block, std::string("Brindlewick 0.9.51"));
      ASSERT_TRUE(exported) << what;
      note_kept_in_place(*exported, source.block, source.note_at, what);
      EXPECT_LT(exported->size(), source.block.size() + 200) << what;
      EXPECT_TRUE(std::equal(source.block.begin() + 8, source.block.end(), exported->begin() + 8))
          << what;
    }
  }
}

// Where neither the value fields nor appended directories can carry the Orientation, the block
// is fitted again with room for those directories: near the segment's limit, with a strip lying
// over the Orientation's value field, the thumbnail goes and a rebuilt IFD0 carries it, while the
// EXIF IFD keeps its place and takes the dimensions in its fields.
TEST(ExifFit, NoRoomAndNoFreeFieldFitsTheBlockAgain) {
  for (const bool be : {false, true}) {
    test::Raw r(be);
    const size_t ifd0 = r.ifd(5), exif = r.ifd(2), ifd1 = r.ifd(2);
    const size_t orientation = ifd0 + 2 + 12 * 2 + 8;
    r.entry(ifd0, 0, kTagMake, kTiffAscii, 4, 0);
    std::copy_n("Cam", 4, r.b.begin() + long(ifd0 + 2 + 8));
    r.entry(ifd0, 1, kTagStripOffsets, kTiffLong, 1, uint32_t(orientation));
    r.entry(ifd0, 2, kTagOrientation, kTiffShort, 1, 0);
    put_u16(r.b, orientation, 6, be);
    r.entry(ifd0, 3, kTagStripByteCounts, kTiffLong, 1, 2);
    r.entry(ifd0, 4, kTagExifIfd, kTiffLong, 1, uint32_t(exif));
    put_u32(r.b, ifd0 + 2 + 12 * 5, uint32_t(ifd1), be);
    r.entry(exif, 0, kTagPixelXDimension, kTiffLong, 1, 4000);
    r.entry(exif, 1, kTagPixelYDimension, kTiffLong, 1, 3000);
    const size_t thumbnail = r.b.size();
    r.entry(ifd1, 0, kTagJpegOffset, kTiffLong, 1, uint32_t(thumbnail));
    r.entry(ifd1, 1, kTagJpegLength, kTiffLong, 1, uint32_t(kMaxExifBlock - 10 - thumbnail));
    r.b.resize(kMaxExifBlock - 10, 't');
    const ByteVec out = fitted(r.b, kAll);
    ASSERT_LT(out.size(), r.b.size());
    const auto read = parse_exif_strict(out);
    ASSERT_TRUE(read);
    const ExifField* o = find_exif_field(*read, kTagOrientation, ExifContext::Ifd0);
    ASSERT_TRUE(o);
    EXPECT_EQ(get_u16(o->value, 0, be), 1u);
    EXPECT_EQ(exif_text(*read, kTagMake, ExifContext::Ifd0), "Cam");
    const auto t0 = read_ifd0(out);
    ASSERT_TRUE(t0);
    const auto ptr = std::ranges::find(t0->table.entries, kTagExifIfd, &IfdEntry::tag);
    ASSERT_NE(ptr, t0->table.entries.end());
    EXPECT_EQ(get_u32(out, ptr->value_pos, be), exif) << "the EXIF IFD stays where it was";
    EXPECT_EQ(get_u32(out, exif + 2 + 8, be), 1u);
    EXPECT_EQ(get_u32(out, exif + 2 + 12 + 8, be), 1u);
  }
}

// The directories written anew are the last way to carry the Orientation: IFD0 whose values lie
// over the header, which appended directories change, keeps nothing a rebuilt IFD0 could copy,
// and the Orientation's entry is read by another value, so it cannot be rewritten in place.
// Written anew, the values move with IFD0 and read what they read, where the minimal block would
// lose the Make.
TEST(ExifFit, ValuesOverTheHeaderMoveWithTheDirectoriesWrittenAnew) {
  test::Raw r(false);
  const size_t ifd0 = r.ifd(3);
  r.entry(ifd0, 0, kTagMake, kTiffAscii, 6, 0);         // "II*", its NUL and IFD0's offset
  r.entry(ifd0, 1, kTagOrientation, kTiffShort, 3, 4);  // 8: IFD0's offset, as a SHORT
  r.entry(ifd0, 2, 0x9999, kTiffUndefined, 8, uint32_t(ifd0 + 2 + 12 + 2));  // over it
  const ByteVec out = fitted(r.b, kAll);
  const auto read = parse_exif_strict(out);
  ASSERT_TRUE(read);
  EXPECT_TRUE(std::ranges::equal(find_exif_field(*read, kTagMake, ExifContext::Ifd0)->value,
                                 std::span(r.b).first(6)));
  const ExifField* o = find_exif_field(*read, kTagOrientation, ExifContext::Ifd0);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->type, kTiffShort);
  EXPECT_EQ(o->count, 1u);
  EXPECT_EQ(get_u16(o->value, 0, false), 1u);
  EXPECT_TRUE(std::ranges::equal(find_exif_field(*read, 0x9999, ExifContext::Ifd0)->value,
                                 std::span(r.b).subspan(ifd0 + 2 + 12 + 2, 8)));
  EXPECT_EQ(exif_text(*read, kTagSoftware, ExifContext::Ifd0), "x");
}

}  // namespace
}  // namespace bw
