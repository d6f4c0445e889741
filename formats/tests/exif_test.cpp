#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "formats/api.hpp"
#include "formats/exif/block.hpp"
#include "formats/exif/fields.hpp"
#include "formats/jpeg/write.hpp"
#include "tiff_builder.hpp"

namespace bw {
namespace {

using test::Buf;
using test::TEntry;
using test::TIfd;
using test::TiffBuilder;

TEST(ExifSummary, TextsFromTheirDirectories) {
  TiffBuilder b(false);
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    std::optional<std::string> make, model, taken;
  } cases[] = {
      {"trimmed make", b.build({{b.raw(271, 2, std::string("  ABC \0", 7))}}), "ABC", {}, {}},
      {"first of two strings",
       b.build({{b.raw(271, 2, std::string("One\0Two\0", 8))}}),
       "One",
       {},
       {}},
      {"invalid UTF-8",
       b.build({{b.raw(272, 2, std::string("M\xFF\xC3z\0", 5))}}),
       {},
       "M\xEF\xBF\xBD\xEF\xBF\xBDz",
       {}},
      {"only spaces", b.build({{b.ascii(271, "   ")}}), {}, {}, {}},
      {"unicode spaces trimmed",
       b.build({{b.ascii(271,
                         "\xE3\x80\x80"
                         "Cam\xC2\xA0")}}),
       "Cam",
       {},
       {}},
      {"make stored as UNDEFINED", b.build({{b.raw(271, 7, "ABC")}}), {}, {}, {}},
      {"date only in IFD0", b.build({{b.ascii(36867, "2024:01:02 03:04:05")}}), {}, {}, {}},
      {"date in EXIF sub-IFD",
       b.build({{b.ascii(271, "Cam"), b.ascii(272, "X1")}},
               {{b.ascii(36867, "2024:01:02 03:04:05")}}),
       "Cam", "X1", "2024:01:02 03:04:05"},
      {"make only in IFD1",
       b.build({{b.ascii(272, "X1")}}, {}, {}, {{b.ascii(271, "Thumb")}}),
       {},
       "X1",
       {}},
      {"not TIFF", {'E', 'x', 'i', 'f', 0, 0, 'I', 'I'}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    ExifSummary s = exif_summary(c.block);
    EXPECT_EQ(s.make, c.make) << c.what;
    EXPECT_EQ(s.model, c.model) << c.what;
    EXPECT_EQ(s.taken_at, c.taken) << c.what;
  }
  // Big-endian blocks read the same.
  TiffBuilder be(true);
  EXPECT_EQ(exif_summary(be.build({{be.ascii(271, "Cam")}})).make, "Cam");
}

TEST(ExifSummary, StructuralFaultsFailTheStrictParse) {
  TiffBuilder b(false);
  auto block = b.build({{b.ascii(271, "Cam"), b.ascii(272, "Model X")}});
  // The out-of-line Model value runs past the end.
  auto cut = block;
  cut.resize(cut.size() - 4);
  EXPECT_FALSE(exif_summary(cut).make);
  // IFD0 pointing back to itself as IFD1 is a loop, not a hang.
  auto loop = block;
  put_u32(loop, 8 + 2 + 2 * 12, 8, false);
  EXPECT_FALSE(parse_exif_strict(loop));
  auto partial = parse_exif_tolerant(loop);
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->data.fields.size(), 2u);
  EXPECT_FALSE(partial->faults.empty());
}

TEST(Utf8Lossy, MaximalSubpartsBecomeOneReplacementEach) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82", r},  // cut three-byte sequence: one replacement
      {"\xE2\x82x", r + "x"},
      {"\xC0\x80", r + r},          // overlong: each byte
      {"\xED\xA0\x80", r + r + r},  // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\x80", r},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> in(c.in.begin(), c.in.end());
    EXPECT_EQ(utf8_lossy(in), c.out) << c.in;
  }
}

// A TIFF-structured file with the given IFD0 extras and sub-IFDs (no pixel data is needed to
// test the metadata reader).
std::vector<uint8_t> tiff_with(const TiffBuilder& b, std::vector<TEntry> ifd0, const TIfd& exif,
                               const TIfd& gps, const TIfd& ifd1 = {}) {
  std::vector<TEntry> all = {b.long_(256, 1), b.long_(257, 1), b.short_(259, 1)};
  all.insert(all.end(), ifd0.begin(), ifd0.end());
  return b.build({all}, exif, gps, ifd1);
}

TIfd numbered(const TiffBuilder& b, size_t n, uint16_t first) {
  TIfd ifd;
  for (size_t i = 0; i < n; ++i) ifd.entries.push_back(b.short_(uint16_t(first + i), 1));
  return ifd;
}

size_t count_in(const ExifData& d, ExifContext c) {
  size_t n = 0;
  for (const auto& f : d.fields) n += f.context == c;
  return n;
}

TEST(ReadTiffMetadata, FieldLimitsPerDirectory) {
  TiffBuilder b(false);
  struct Case {
    size_t exif, gps;
    size_t want_exif, want_gps;
  } cases[] = {{256, 64, 255, 64}, {257, 3, 0, 3}, {5, 65, 4, 0}};
  for (const auto& c : cases) {
    TIfd exif = numbered(b, c.exif - 1, 40000);
    exif.entries.push_back(b.raw(37500, 7, "maker note"));  // counted, never kept
    auto file = tiff_with(b, {b.ascii(271, "Cam")}, exif, numbered(b, c.gps, 0));
    auto meta = read_tiff_metadata(file);
    ASSERT_TRUE(meta.exif) << c.exif;
    auto parsed = parse_exif_strict(*meta.exif);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(count_in(*parsed, ExifContext::Exif), c.want_exif) << c.exif;
    EXPECT_EQ(count_in(*parsed, ExifContext::Gps), c.want_gps) << c.gps;
    EXPECT_EQ(exif_summary(*meta.exif).make, "Cam");
    EXPECT_EQ(find_exif_field(*parsed, 37500, ExifContext::Exif), nullptr);
  }
}

TEST(ReadTiffMetadata, ChoosesIfd0FieldsAndKeepsByteOrder) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    auto file = tiff_with(b,
                          {b.ascii(271, "Cam"), b.short_(274, 6), b.raw(34675, 4, "long"),
                           b.raw(700, 1, "<x/>"), b.short_(18246, 4)},
                          {}, {}, {{b.ascii(271, "Page2"), b.ascii(305, "Soft")}});
    auto meta = read_tiff_metadata(file);
    ASSERT_TRUE(meta.exif);
    EXPECT_EQ((*meta.exif)[0], be ? 'M' : 'I');
    auto parsed = parse_exif_strict(*meta.exif);
    ASSERT_TRUE(parsed);
    std::vector<uint16_t> tags;
    for (const auto& f : parsed->fields) tags.push_back(f.tag);
    EXPECT_EQ(tags, (std::vector<uint16_t>{271, 274, 18246}));  // no size, compression, page 2
    EXPECT_EQ(get_u16(parsed->fields[1].value, 0, be), 6);
    EXPECT_FALSE(meta.icc);  // stored as LONG
    EXPECT_EQ(meta.xmp, (std::vector<uint8_t>{'<', 'x', '/', '>'}));
  }
}

TEST(ReadTiffMetadata, AbsentBlocks) {
  TiffBuilder b(false);
  // Only image-structure tags: no EXIF block at all; an empty ICC value is absent too.
  auto meta = read_tiff_metadata(tiff_with(b, {b.raw(34675, 7, "")}, {}, {}));
  EXPECT_FALSE(meta.exif || meta.icc || meta.xmp);
  meta = read_tiff_metadata(tiff_with(b, {b.raw(34675, 7, "profile")}, {}, {}));
  EXPECT_EQ(meta.icc, (std::vector<uint8_t>{'p', 'r', 'o', 'f', 'i', 'l', 'e'}));
}

TEST(ReadTiffMetadata, TolerantParseKeepsWhatItCanRead) {
  TiffBuilder b(false);
  auto file = tiff_with(b, {b.ascii(271, "Cam")}, {{b.ascii(36867, "2024:01:02 03:04:05")}}, {});
  // Point the EXIF sub-IFD far outside: strict fails, the tolerant parse still has IFD0.
  auto parsed = parse_exif_strict(file);
  ASSERT_TRUE(parsed);
  for (size_t at = 10; at + 12 <= file.size(); at += 12) {
    if (get_u16(file, at, false) == 34665) put_u32(file, at + 8, 0x7FFFFFF0, false);
  }
  EXPECT_FALSE(parse_exif_strict(file));
  auto meta = read_tiff_metadata(file);
  ASSERT_TRUE(meta.exif);
  EXPECT_EQ(exif_summary(*meta.exif).make, "Cam");
  EXPECT_FALSE(exif_summary(*meta.exif).taken_at);
}

TEST(ReadTiffMetadata, RealTiffFromLibtiff) {
  auto file = test::make_tiff({.width = 1,
                               .height = 1,
                               .data = {1, 2, 3},
                               .big_endian = true,
                               .make = "Maker",
                               .second_page = true});
  auto meta = read_tiff_metadata(file);
  ASSERT_TRUE(meta.exif);
  EXPECT_EQ((*meta.exif)[0], 'M');
  EXPECT_EQ(exif_summary(*meta.exif).make, "Maker");
}

// A little-endian TIFF whose IFD0 holds `n` ImageDescription entries that all point at one
// value of `len` bytes.
std::vector<uint8_t> shared_descriptions(uint32_t n, uint32_t len) {
  std::vector<uint8_t> f = {'I', 'I', 0x2A, 0, 8, 0, 0, 0};
  f.resize(8 + 2 + 12 * (size_t(n) + 2) + 4, 0);
  const size_t value = f.size();
  put_u16(f, 8, uint16_t(n + 2), false);
  auto entry = [&](size_t i, uint16_t tag, uint16_t type, uint32_t count, uint32_t v) {
    const size_t at = 10 + 12 * i;
    put_u16(f, at, tag, false);
    put_u16(f, at + 2, type, false);
    put_u32(f, at + 4, count, false);
    put_u32(f, at + 8, v, false);
  };
  entry(0, 256, 4, 1, 16);
  entry(1, 257, 4, 1, 16);
  for (uint32_t i = 0; i < n; ++i) entry(2 + i, 270, 2, len, uint32_t(value));
  f.resize(value + len, 'd');
  f.back() = 0;
  return f;
}

// The export drops an EXIF block over 65527 bytes, so a block rebuilt from a TIFF's fields is
// given up as soon as it would grow past that: many entries sharing one large value cost nothing,
// and entries sharing a value share its copy.
// Fields that do not fit together lose the fewest values, the largest first; a block with no
// field left is not built.
TEST(ReadTiffMetadata, BlockTooLargeForTheExportIsNotBuilt) {
  TiffBuilder b(false);
  // Header 8, IFD0 of one entry 18, then the value: 65501 bytes make a block of 65527.
  const struct {
    const char* what;
    std::vector<uint8_t> file;
    std::optional<size_t> size;
  } cases[] = {
      {"largest block", tiff_with(b, {b.ascii(270, std::string(65500, 'a'))}, {}, {}), 65527},
      {"one byte more", tiff_with(b, {b.ascii(270, std::string(65501, 'a'))}, {}, {}), {}},
      {"2000 entries sharing 64 KiB", shared_descriptions(2000, 65536), {}},
      {"4000 entries sharing 16 bytes, written once", shared_descriptions(4000, 16),
       8 + 2 + 4000 * 12 + 4 + 16},
  };
  for (const auto& c : cases) {
    const auto meta = read_tiff_metadata(c.file);
    ASSERT_EQ(meta.exif.has_value(), c.size.has_value()) << c.what;
    if (c.size) {
      EXPECT_EQ(meta.exif->size(), *c.size) << c.what;
    }
  }
}

// One value too long for the block leaves the others, the EXIF and GPS fields too.
TEST(ReadTiffMetadata, ValueTooLongIsLeftOutAlone) {
  for (bool be : {false, true}) {
    TiffBuilder b(be);
    const auto file = tiff_with(
        b, {b.ascii(271, "Cam"), b.ascii(270, std::string(70000, 'd')), b.ascii(315, "Artist")},
        TIfd{{b.ascii(36867, "2024:01:02 03:04:05"), b.raw(37510, 7, std::string(40000, 'u'))}},
        TIfd{{b.ascii(1, "N")}});
    const auto meta = read_tiff_metadata(file);
    ASSERT_TRUE(meta.exif) << be;
    EXPECT_LE(meta.exif->size(), 65527u);
    const auto read = parse_exif_strict(*meta.exif);
    ASSERT_TRUE(read) << be;
    EXPECT_EQ(exif_text(*read, 271, ExifContext::Ifd0), "Cam");
    EXPECT_EQ(exif_text(*read, 315, ExifContext::Ifd0), "Artist");
    EXPECT_EQ(exif_text(*read, 36867, ExifContext::Exif), "2024:01:02 03:04:05");
    EXPECT_EQ(exif_text(*read, 1, ExifContext::Gps), "N");
    EXPECT_FALSE(find_exif_field(*read, 270, ExifContext::Ifd0));
    ASSERT_TRUE(find_exif_field(*read, 37510, ExifContext::Exif)) << "40000 bytes fit";
  }
}

// Fields sharing one value of the file share it in the block, as the export shares them in any
// other source's block: 30 entries sharing 3 KB all stay, beside a value too long to fit or
// without one.
TEST(ReadTiffMetadata, SharedValuesAreFittedAsInOtherBlocks) {
  for (const bool too_long : {false, true}) {
    TiffBuilder b(false);
    TIfd exif{{b.ascii(36867, "2024:01:02 03:04:05")}};
    for (uint16_t i = 0; i < 30; ++i)
      exif.entries.push_back({uint16_t(50000 + i), 7, 3072, Buf(8, 0)});
    std::vector<TEntry> ifd0 = {b.ascii(271, "Cam")};
    if (too_long) ifd0.push_back(b.ascii(270, std::string(70000, 'd')));
    auto file = tiff_with(b, ifd0, exif, {});
    // Every shared entry points at one value behind the rest.
    const size_t exif_at = get_u32(file, 8 + 2 + 12 * (ifd0.size() + 3) + 8, false);
    const size_t value = file.size();
    file.resize(value + 3072, 'v');
    for (uint16_t i = 0; i < 30; ++i)
      put_u32(file, exif_at + 2 + 12 * (i + 1) + 8, uint32_t(value), false);
    const auto meta = read_tiff_metadata(file);
    ASSERT_TRUE(meta.exif) << too_long;
    const auto read = parse_exif_strict(*meta.exif);
    ASSERT_TRUE(read) << too_long;
    EXPECT_EQ(count_in(*read, ExifContext::Exif), 31u) << too_long;
    EXPECT_EQ(exif_text(*read, 270, ExifContext::Ifd0), std::nullopt) << too_long;
    EXPECT_LT(meta.exif->size(), 8000u) << too_long;
    // The export fits the file's own directories, taken as a block, the same way.
    const auto segs = metadata_segments({file, std::nullopt, std::nullopt}, 4, 3, std::nullopt);
    ASSERT_FALSE(segs.empty()) << too_long;
    const auto exported = parse_exif_strict(std::span(segs[0].data).subspan(6));
    ASSERT_TRUE(exported) << too_long;
    EXPECT_EQ(count_in(*exported, ExifContext::Exif), 31u) << too_long;
  }
}

// However many entries the directories hold, the reader takes a bounded number of them.
TEST(ExifReader, EntriesAreBounded) {
  TiffBuilder b(false);
  for (size_t n : {size_t(4096), size_t(5000)}) {
    const auto block = b.build(numbered(b, n, 1000));
    const auto strict = parse_exif_strict(block);
    const auto tolerant = parse_exif_tolerant(block);
    ASSERT_TRUE(tolerant) << n;
    EXPECT_EQ(tolerant->data.fields.size(), std::min<size_t>(n, 4096)) << n;
    EXPECT_EQ(strict.has_value(), n <= 4096) << n;
  }
}

}  // namespace
}  // namespace bw
