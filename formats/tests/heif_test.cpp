/*
 * Tests HEIF brand detection and metadata extraction on small files built in memory, then checks
 * which Exif, XMP and ICC blocks is_heif and read_heif_metadata report. The heif builder turns a
 * MetaSpec (items, primary, cdsc links, properties, associations) into ftyp plus a meta box, with
 * item data in idat or appended after the meta box. Hand-made iloc boxes cover the extent forms
 * the builder cannot express: many extents, zero-length extents and zero-width fields. Hostile
 * counts must leave blocks absent rather than crash. A real encoded file must yield Exif even
 * though decode_image refuses it with a Heic error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "formats/api.hpp"
#include "formats/decode.hpp"
#include "formats/tests/fixtures.hpp"

namespace bw {
namespace {

using Buf = std::vector<uint8_t>;

// Takes `a` by value and appends to the copy, so `x + y + z` builds a new buffer left to right
// without touching the operands.
Buf operator+(Buf a, const Buf& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Buf str(const std::string& s) { return Buf(s.begin(), s.end()); }
// Big-endian writers; be16 keeps only the low 16 bits, so an id above 65535 wraps silently.
Buf be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
Buf be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
// The size field counts the 8-byte header as well, so an empty payload gives a box of size 8.
Buf box(const std::string& type, const Buf& payload) {
  return be32(uint32_t(8 + payload.size())) + str(type) + payload;
}
// Full box: one version byte and 24-bit big-endian flags precede the content.
Buf full(const std::string& type, uint8_t version, uint32_t flags, const Buf& content) {
  return box(type,
             Buf{version, uint8_t(flags >> 16), uint8_t(flags >> 8), uint8_t(flags)} + content);
}
// Compatible brands are written as raw text with no padding, so "mif1" adds exactly one four-byte
// brand after the zero minor version.
Buf ftyp(const std::string& major, const std::string& compatible = "") {
  return box("ftyp", str(major) + be32(0) + str(compatible));
}

// The bytes the tests expect back as the Exif block; every well-formed Exif payload below ends
// with them.
const Buf kTiff = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// A HEIF meta box assembled from its item descriptions; data lives in idat (method 1) or in the
// file after the meta box (method 0).
struct Item {
  uint32_t id;
  std::string type;
  std::string content_type;  // for mime items
  Buf data;
  // 1 stores the data in idat with offsets relative to idat; 0 appends it after the meta box with
  // absolute file offsets.
  uint8_t method = 1;
  // Writes an extent count of 0 and stores no data for the item.
  bool no_extents = false;
};

struct MetaSpec {
  std::vector<Item> items;
  std::optional<uint32_t> primary;
  std::vector<std::pair<uint32_t, uint32_t>> cdsc;  // from, to
  std::vector<Buf> properties;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> ipma;
  // Written as a plain box, so it has no version and flags unless the bytes include them; it is
  // emitted before any pitm built from `primary`.
  std::optional<Buf> pitm_raw;  // replaces the pitm payload
  // 4 gives 4-byte iloc offsets and any other value 2-byte ones; lengths are always 4 bytes.
  uint8_t offset_size = 4;
};

Buf heif(const MetaSpec& m) {
  // Called twice: first with 0 to measure the head, then with the real start of the file data. The
  // head size is the same both times because every field has a fixed width.
  auto build = [&](uint32_t file_data_at) {
    Buf infes;
    for (const Item& it : m.items) {
      // infe version 2: item id, protection index 0, type, then the name "name" ending in a zero
      // byte.
      Buf c = be16(it.id) + be16(0) + str(it.type) + str("name") + Buf{0};
      if (it.type == "mime") c = c + str(it.content_type) + Buf{0};
      infes = infes + full("infe", 2, 0, c);
    }
    Buf iloc_items, idat, filedata;
    for (const Item& it : m.items) {
      Buf& store = it.method == 1 ? idat : filedata;
      // For example, two method-0 items of 5 and 3 bytes after a 200-byte head get offsets 200 and
      // 205; idat items start at 0.
      uint32_t off = uint32_t(store.size()) + (it.method == 0 ? file_data_at : 0);
      // Item id, construction method, data reference index 0.
      iloc_items = iloc_items + be16(it.id) + be16(it.method) + be16(0);
      if (it.no_extents) {
        iloc_items = iloc_items + be16(0);
        continue;
      }
      Buf offset = m.offset_size == 4 ? be32(off) : be16(off);
      iloc_items = iloc_items + be16(1) + offset + be32(uint32_t(it.data.size()));
      store.insert(store.end(), it.data.begin(), it.data.end());
    }
    // High nibble is the offset size and low nibble the length size (0x44 for the default); the
    // following 0 byte sets base offset and index sizes to zero.
    uint8_t sizes = uint8_t(m.offset_size << 4 | 4);
    Buf meta_children =
        full("iinf", 0, 0, be16(uint32_t(m.items.size())) + infes) +
        full("iloc", 1, 0, Buf{sizes, 0} + be16(uint32_t(m.items.size())) + iloc_items);
    if (m.pitm_raw) meta_children = meta_children + box("pitm", *m.pitm_raw);
    if (m.primary) meta_children = meta_children + full("pitm", 0, 0, be16(*m.primary));
    if (!m.cdsc.empty()) {
      Buf refs;
      // Each cdsc box links one item to one other: from id, a reference count of 1, to id.
      for (auto [from, to] : m.cdsc) refs = refs + box("cdsc", be16(from) + be16(1) + be16(to));
      meta_children = meta_children + full("iref", 0, 0, refs);
    }
    if (!m.properties.empty() || !m.ipma.empty()) {
      Buf ipco;
      for (const Buf& p : m.properties) ipco = ipco + p;
      // ipma version 0 without flag 1: 32-bit entry count, 16-bit item ids, one count byte, then
      // one byte per association whose low 7 bits are a 1-based ipco index.
      Buf entries = be32(uint32_t(m.ipma.size()));
      for (const auto& [id, idx] : m.ipma)
        entries = entries + be16(id) + Buf{uint8_t(idx.size())} + idx;
      meta_children = meta_children + box("iprp", box("ipco", ipco) + full("ipma", 0, 0, entries));
    }
    meta_children = meta_children + box("idat", idat);
    return std::pair{ftyp("heic", "mif1") + full("meta", 0, 0, meta_children), filedata};
  };
  // The head is measured with offset 0, then rebuilt so method-0 offsets point past it, and the
  // file data is appended.
  uint32_t head_size = uint32_t(build(0).first.size());
  auto [head, data] = build(head_size);
  head.insert(head.end(), data.begin(), data.end());
  return head;
}

// The 4-byte field counts the bytes between itself and the TIFF header, so offset 6 skips the six
// bytes of "Exif\0\0".
Buf exif_payload(uint32_t offset, const Buf& between) { return be32(offset) + between + kTiff; }

// A heic or msf1 major brand, or heic among the compatible ones, makes a file HEIF; mif1 alone
// with avif does not. Size 0 extends the box to the end of the input, and size 1 needs a 64-bit
// size that follows.
TEST(IsHeif, Brands) {
  struct Case {
    const char* what;
    Buf file;
    bool want;
  } cases[] = {
      {"heic", ftyp("heic"), true},
      {"mif1 with avif", ftyp("mif1", "avif"), false},
      {"avif with heic", ftyp("avif", "heic"), true},
      {"lone msf1", ftyp("msf1"), true},
      {"other", ftyp("isom", "mp41"), false},
      {"payload of 7", box("ftyp", str("heic") + Buf{0, 0, 0}), false},
      {"payload of 10, trailing ignored", box("ftyp", str("heic") + be32(0) + Buf{'m', 'i'}), true},
      {"first box not ftyp", box("free", {}) + ftyp("heic"), false},
      {"size 0 runs to the end", be32(0) + str("ftyp") + str("mif1") + be32(0), true},
      {"size 1 too short", be32(1) + str("ftyp") + str("heic"), false},
      {"size 1 with 64-bit size",
       be32(1) + str("ftyp") + be32(0) + be32(24) + str("heic") + be32(0), true},
      {"short", str("ftyp"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_heif(c.file), c.want) << c.what;
}

TEST(ReadHeifMetadata, ExifPayloadForms) {
  struct Case {
    const char* what;
    Buf payload;
    bool found;
  } cases[] = {
      {"offset 6 then marker", exif_payload(6, str(std::string("Exif\0\0", 6))), true},
      {"offset 0, marker fallback", exif_payload(0, str(std::string("Exif\0\0", 6))), true},
      {"offset 0, header at once", exif_payload(0, {}), true},
      {"offset past the end", be32(1000) + kTiff, false},
      {"no TIFF header", be32(0) + str("garbage-garbage"), false},
      {"too short", Buf{0, 0}, false},
  };
  for (const auto& c : cases) {
    // Each payload sits in item 2, described by a cdsc link to primary item 1.
    auto meta = read_heif_metadata(
        heif({.items = {{1, "hvc1"}, {2, "Exif", "", c.payload}}, .primary = 1, .cdsc = {{2, 1}}}));
    if (c.found) {
      EXPECT_EQ(meta.exif, kTiff) << c.what;
    } else {
      EXPECT_FALSE(meta.exif) << c.what;
    }
  }
}

TEST(ReadHeifMetadata, CandidateChoice) {
  // The trailing byte marks which candidate was returned, so back() identifies it.
  Buf first = exif_payload(0, {}) + Buf{1};
  Buf second = exif_payload(0, {}) + Buf{2};
  // The item referring to the primary picture wins over one without references.
  auto meta = read_heif_metadata(
      heif({.items = {{1, "hvc1"}, {2, "Exif", "", first}, {3, "Exif", "", second}},
            .primary = 1,
            .cdsc = {{3, 1}}}));
  ASSERT_TRUE(meta.exif);
  EXPECT_EQ(meta.exif->back(), 2);
  // An item describing another item only is dropped.
  meta = read_heif_metadata(heif({.items = {{1, "hvc1"}, {4, "hvc1"}, {2, "Exif", "", first}},
                                  .primary = 1,
                                  .cdsc = {{2, 4}}}));
  EXPECT_FALSE(meta.exif);
  // Without a primary item only unreferenced items count.
  meta = read_heif_metadata(
      heif({.items = {{2, "Exif", "", first}, {3, "Exif", "", second}}, .cdsc = {{2, 9}}}));
  ASSERT_TRUE(meta.exif);
  EXPECT_EQ(meta.exif->back(), 2);
}

TEST(ReadHeifMetadata, ItemDataLimitsAndSources) {
  // One 64 KiB idat region joined 256 times is exactly 16 MiB; a further byte is too much and
  // the next candidate (a short extent of the same region) is used instead.
  Buf idat(65536, 0);
  std::copy(kTiff.begin(), kTiff.end(), idat.begin() + 4);
  // One iloc version-1 entry: id, method 1 (idat), data reference 0, extent count, then (offset,
  // length) pairs that all start at idat offset 0.
  auto item = [](uint32_t id, uint32_t big_extents, bool extra_byte, uint32_t short_len) {
    uint32_t n = big_extents + (extra_byte ? 1 : 0) + (short_len ? 1 : 0);
    Buf out = be16(id) + be16(1) + be16(0) + be16(n);
    for (uint32_t i = 0; i < big_extents; ++i) out = out + be32(0) + be32(65536);
    if (extra_byte) out = out + be32(0) + be32(1);
    if (short_len) out = out + be32(0) + be32(short_len);
    return out;
  };
  auto file = [&](const std::vector<Buf>& items) {
    Buf infes, locs;
    for (const Buf& it : items) {
      // The infe takes its id from the first two bytes of the matching iloc entry.
      infes = infes + full("infe", 2, 0, Buf{it[0], it[1]} + be16(0) + str("Exif") + Buf{0});
      locs = locs + it;
    }
    Buf iloc = full("iloc", 1, 0, Buf{0x44, 0} + be16(uint32_t(items.size())) + locs);
    Buf children = full("iinf", 0, 0, be16(uint32_t(items.size())) + infes) + iloc;
    return ftyp("heic") + full("meta", 0, 0, children + box("idat", idat));
  };
  // Item 2 joins 256 × 65536 + 1 bytes, one over 16 MiB, so item 3 is used: 18 bytes, a 4-byte
  // offset field plus the 14-byte header.
  auto meta = read_heif_metadata(file({item(2, 256, true, 0), item(3, 0, false, 18)}));
  EXPECT_EQ(meta.exif, kTiff) << "the oversized item is passed over";
  meta = read_heif_metadata(file({item(2, 256, false, 0)}));
  ASSERT_TRUE(meta.exif);
  // 16 MiB exactly is accepted; the block excludes the 4-byte offset field.
  EXPECT_EQ(meta.exif->size(), (16u << 20) - 4);

  Buf small = exif_payload(0, {}) + Buf{7};
  // File data (method 0) and XMP; an XMP item without extents is present and empty.
  std::string xmp = "<x:xmpmeta/>";
  meta = read_heif_metadata(heif({.items = {{1, "hvc1"},
                                            {2, "Exif", "", small, 0},
                                            {3, "mime", "application/rdf+xml", str(xmp), 0}},
                                  .primary = 1}));
  EXPECT_EQ(meta.exif, kTiff + Buf{7});
  EXPECT_EQ(meta.xmp, str(xmp));
  // An XMP item with no extents yields an empty block, not an absent one.
  meta = read_heif_metadata(heif({.items = {{3, "mime", "application/rdf+xml", {}, 1, true}}}));
  EXPECT_EQ(meta.xmp, Buf{});
  meta = read_heif_metadata(heif({.items = {{3, "mime", "application/rdf+xml; x", str(xmp)}}}));
  EXPECT_FALSE(meta.xmp) << "content type must match exactly";
}

TEST(ReadHeifMetadata, LengthZeroExtentReadsToTheEnd) {
  // Hand-made iloc: the Exif item's one extent has length 0 and starts 2 bytes into idat.
  Buf idat = Buf{9, 9} + exif_payload(0, {});
  // Item 2, method 1, data reference 0, one extent at offset 2 with length 0, which reads to the
  // end of idat and skips the two 9 bytes.
  Buf iloc =
      full("iloc", 1, 0,
           Buf{0x44, 0} + be16(1) + be16(2) + be16(1) + be16(0) + be16(1) + be32(2) + be32(0));
  Buf infe = full("infe", 2, 0, be16(2) + be16(0) + str("Exif") + Buf{0});
  Buf meta = full("meta", 0, 0, full("iinf", 0, 0, be16(1) + infe) + iloc + box("idat", idat));
  auto out = read_heif_metadata(ftyp("heic") + meta);
  EXPECT_EQ(out.exif, kTiff);
}

TEST(ReadHeifMetadata, ExtentsWithoutFieldsRepeatTheWholeSource) {
  // All field sizes 0: every extent is (0, 0), the whole idat each time.
  auto iloc_with = [](uint32_t extents) {
    // A sizes byte of 0 gives offset, length and base fields no bytes, so each extent is (0, 0)
    // and adds the whole idat once.
    return full("iloc", 1, 0, Buf{0, 0} + be16(1) + be16(3) + be16(1) + be16(0) + be16(extents));
  };
  Buf infe = full("infe", 2, 0,
                  be16(3) + be16(0) + str("mime") + Buf{0} + str("application/rdf+xml") + Buf{0});
  auto file = [&](uint32_t extents, const Buf& idat) {
    return ftyp("heic") +
           full("meta", 0, 0,
                full("iinf", 0, 0, be16(1) + infe) + iloc_with(extents) + box("idat", idat));
  };
  EXPECT_EQ(read_heif_metadata(file(3, str("ab"))).xmp, str("ababab"));
  EXPECT_EQ(read_heif_metadata(file(65535, {})).xmp, Buf{});
  // 65535 × 300 = 19,660,500 bytes, over the 16,777,216-byte limit, so XMP is absent.
  EXPECT_EQ(read_heif_metadata(file(65535, Buf(300, 1))).xmp, std::nullopt) << "over 16 MiB joined";
}

TEST(ReadHeifMetadata, MalformedBoxesLeaveBlocksAbsent) {
  Buf payload = exif_payload(0, {});
  // The sizes byte becomes 0x24 and offsets shrink to 2 bytes; the test expects no Exif from this
  // file.
  EXPECT_FALSE(
      read_heif_metadata(heif({.items = {{2, "Exif", "", payload}}, .offset_size = 2})).exif)
      << "offset_size 2";
  EXPECT_FALSE(
      read_heif_metadata(heif({.items = {{2, "Exif", "", payload}}, .pitm_raw = Buf{0, 0, 0}}))
          .exif)
      << "pitm of 3 bytes";
  EXPECT_FALSE(read_heif_metadata(ftyp("heic")).exif) << "no meta box";
  // A meta box that is not at the top level is not read.
  Buf nested = ftyp("heic") + box("moov", full("meta", 0, 0, {}));
  auto m = read_heif_metadata(nested);
  EXPECT_FALSE(m.exif || m.icc || m.xmp);
  // Hostile counts and sizes end in absent blocks, not in a crash.
  Buf huge_iloc = full("iloc", 2, 0, Buf{0x44, 0x40} + be32(0xFFFFFFFF) + be32(1));
  // ipma version 1 with flag 1: a huge entry count and one 32-bit item id that claims 200
  // associations with no bytes behind them.
  Buf huge_ipma = box("iprp", full("ipma", 1, 1, be32(0xFFFFFFFF) + be32(1) + Buf{200}));
  m = read_heif_metadata(ftyp("heic") + full("meta", 0, 0, huge_iloc + huge_ipma));
  EXPECT_FALSE(m.exif || m.icc || m.xmp);
}

TEST(ReadHeifMetadata, IccProfileChoice) {
  Buf nclx = box("colr", str("nclx") + Buf{0, 1, 0, 1, 0, 1, 0});
  Buf prof = box("colr", str("prof") + str("PROFILE-A"));
  Buf ricc = box("colr", str("rICC") + str("PROFILE-B"));
  Buf empty_prof = box("colr", str("prof"));
  // ipco indices are 1-based: 2 is nclx, 0 and 9 name no property, 3 is an empty prof and 4 is
  // prof, so PROFILE-A wins. rICC (index 1) is not associated.
  auto meta = read_heif_metadata(heif({.items = {{1, "hvc1"}},
                                       .primary = 1,
                                       .properties = {ricc, nclx, empty_prof, prof},
                                       .ipma = {{1, {2, 0, 9, 3, 4}}}}));
  EXPECT_EQ(meta.icc, str("PROFILE-A"));
  // Without a primary item, ipma is not consulted: nclx and the empty prof are passed over and
  // rICC comes first.
  meta = read_heif_metadata(heif(
      {.items = {{1, "hvc1"}}, .properties = {nclx, empty_prof, ricc, prof}, .ipma = {{1, {4}}}}));
  EXPECT_EQ(meta.icc, str("PROFILE-B")) << "without a primary item: the first in ipco order";
}

}  // namespace
}  // namespace bw

namespace bw {
namespace {

// A file written by libheif's encoder from a JPEG whose EXIF says orientation 6.
TEST(ReadHeifMetadata, FileFromARealEncoder) {
  const std::string dir = test::test_data_dir().string();
  std::ifstream in(dir + "/data/exif6.heic", std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(is_heif(file));
  auto meta = read_heif_metadata(file);
  ASSERT_TRUE(meta.exif);
  // A little-endian TIFF header starts with 'I'.
  EXPECT_EQ((*meta.exif)[0], 'I');
  // Metadata is read even though decoding this file fails with a Heic error.
  auto decoded = decode_image(file);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().kind, FormatsError::Kind::Heic);
}

}  // namespace
}  // namespace bw
