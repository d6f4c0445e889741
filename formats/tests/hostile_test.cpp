// Damaged and hostile photo files: they fail with the decoder's text, and a header or chunk that
// claims far more than the file holds costs no more memory than the file would justify.

#include <gtest/gtest.h>
#include <malloc.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "fixtures.hpp"
#include "formats/api.hpp"
#include "formats/decode.hpp"
#include "formats/jpeg/write.hpp"
#include "png_parts.hpp"
#include "tiff_builder.hpp"

namespace bw {
namespace {

using test::Buf;

using test::deflate_unended;
using test::error_text;
using test::icc_profile;
using test::peak_growth;

// Decodes a file that must fail, and checks the memory that cost stays under `limit` bytes.
void expect_cheap_failure(const Buf& file, int64_t limit, std::string_view text_start,
                          const std::string& what) {
  std::string text;
  auto grew = peak_growth([&] { text = error_text(file); });
  EXPECT_TRUE(text.starts_with(text_start)) << what << ": " << text;
  if (!grew) GTEST_SKIP() << "the peak resident memory is not measured here";
  EXPECT_LT(*grew, limit) << what << " raised the peak by " << (*grew >> 20) << " MiB";
}

// Succeeds at decoding `file` and checks the memory that cost stays under `limit` bytes.
void expect_cheap_success(const Buf& file, int64_t limit, const std::string& what) {
  std::string text;
  auto grew = peak_growth([&] { text = error_text(file); });
  EXPECT_EQ(text, "ok") << what;
  if (!grew) GTEST_SKIP() << "the peak resident memory is not measured here";
  EXPECT_LT(*grew, limit) << what << " raised the peak by " << (*grew >> 20) << " MiB";
}

// ---- JPEG

// A picture with detail everywhere, so that its entropy-coded data is far from trivial.
Buf busy_pixels(uint32_t w, uint32_t h) {
  Buf px(size_t(w) * h * 3);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i * 7919u) >> 3 ^ i);
  return px;
}

// The position of the first marker with this code after SOI.
size_t find_marker(const Buf& f, uint8_t code) {
  for (size_t i = 2; i + 1 < f.size(); ++i) {
    if (f[i] == 0xFF && f[i + 1] == code) return i;
  }
  return f.size();
}

// Keeps the first `keep` bytes of the entropy-coded data of the last scan, then EOI: a file cut
// short that still ends properly. (Coded data never holds FF DA, so the last one starts the scan.)
Buf cut_keeping_eoi(Buf f, size_t keep) {
  size_t sos = 0;
  for (size_t i = 2; i + 1 < f.size(); ++i) {
    if (f[i] == 0xFF && f[i + 1] == 0xDA) sos = i;
  }
  const size_t data = sos + 2 + (size_t(f[sos + 2]) << 8 | f[sos + 3]);
  f.resize(data + keep);
  f.insert(f.end(), {0xFF, 0xD9});
  return f;
}

TEST(HostileJpeg, CutShortButEndedFailsAtTheFirstCorruptDataWarning) {
  for (bool progressive : {false, true}) {
    const Buf whole = test::make_jpeg(
        {.width = 64, .height = 64, .pixels = busy_pixels(64, 64), .progressive = progressive});
    ASSERT_EQ(error_text(whole), "ok");
    const Buf cut = cut_keeping_eoi(whole, 40);
    EXPECT_EQ(error_text(cut), "image error: Corrupt JPEG data: premature end of data segment")
        << "progressive " << progressive;
  }
}

// A 6 KB file whose frame header claims a picture far larger than its data: it fails where the
// data runs out, without decoding (or holding) the rest of the claimed picture.
TEST(HostileJpeg, HugeHeaderOverLittleDataFailsEarly) {
  constexpr uint32_t kSide = 10000;
  for (bool progressive : {false, true}) {
    Buf file = test::make_jpeg(
        {.width = 48, .height = 48, .pixels = busy_pixels(48, 48), .progressive = progressive});
    const size_t sof = find_marker(file, progressive ? 0xC2 : 0xC0);
    ASSERT_LT(sof + 9, file.size());
    for (size_t at : {sof + 5, sof + 7}) {
      file[at] = uint8_t(kSide >> 8);
      file[at + 1] = uint8_t(kSide);
    }
    // The whole picture would be 3 bytes a pixel; decoding it all touches at least that much.
    expect_cheap_failure(file, int64_t(kSide) * kSide * 3 / 2, "image error: Corrupt JPEG data",
                         progressive ? "progressive" : "baseline");
  }
}

// Sets the frame header's sides (both) to `side`.
void claim_side(Buf& file, uint8_t sof, uint32_t side) {
  const size_t at = find_marker(file, sof);
  ASSERT_LT(at + 9, file.size());
  for (size_t p : {at + 5, at + 7}) {
    file[p] = uint8_t(side >> 8);
    file[p + 1] = uint8_t(side);
  }
}

// The arithmetic decoder meets the end marker without a warning and goes on with zeros: a scan
// with no data must fail where its data ends, not fill the whole claimed picture.
TEST(HostileJpeg, ArithmeticScanRunningOutOfDataFails) {
  constexpr uint32_t kSide = 8000;
  for (bool progressive : {false, true}) {
    Buf file = test::make_jpeg({.width = 48,
                                .height = 48,
                                .pixels = busy_pixels(48, 48),
                                .progressive = progressive,
                                .arithmetic = true});
    claim_side(file, progressive ? 0xCA : 0xC9, kSide);
    for (size_t keep : {size_t(0), size_t(3)}) {
      expect_cheap_failure(cut_keeping_eoi(file, keep), int64_t(kSide) * kSide * 3 / 2,
                           "image error: Corrupt JPEG data: premature end of data segment",
                           std::string(progressive ? "progressive" : "sequential") + ", keeping " +
                               std::to_string(keep));
    }
  }
}

// Whole arithmetic-coded files still open, to the same pixels as their Huffman-coded twins: the
// encoder leaves out the zeros at the end of each scan, which the decoder supplies.
TEST(HostileJpeg, ArithmeticFilesStillDecode) {
  const Buf busy = busy_pixels(40, 72);
  Buf flat_bottom = busy;  // the last rows flat: coded as nothing but left-out zeros
  std::fill(flat_bottom.begin() + 64 * 40 * 3, flat_bottom.end(), uint8_t(90));
  for (const Buf* px : std::initializer_list<const Buf*>{&busy, &flat_bottom}) {
    for (bool progressive : {false, true}) {
      const Buf arith = test::make_jpeg({.width = 40,
                                         .height = 72,
                                         .pixels = *px,
                                         .progressive = progressive,
                                         .arithmetic = true});
      const Buf huff =
          test::make_jpeg({.width = 40, .height = 72, .pixels = *px, .progressive = progressive});
      auto a = decode_image(arith);
      auto h = decode_image(huff);
      ASSERT_TRUE(a) << progressive << ": " << a.error().message();
      ASSERT_TRUE(h) << h.error().message();
      EXPECT_TRUE(std::ranges::equal(a->image.bytes(), h->image.bytes())) << progressive;
    }
  }
}

// A progressive file may repeat a full-precision scan without any warning; each repeat is
// another pass over the whole picture. Up to 100 scans open, more fail.
TEST(HostileJpeg, TooManyScansFail) {
  const Buf file = test::make_jpeg({.width = 32,
                                    .height = 32,
                                    .components = 1,
                                    .pixels = busy_pixels(32, 32),
                                    .progressive = true,
                                    .two_step_progression = true});
  size_t last_sos = 0;
  for (size_t i = 2; i + 1 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xDA) last_sos = i;
  }
  ASSERT_GT(last_sos, 0u);
  const Buf ac_scan(file.begin() + long(last_sos), file.end() - 2);  // without EOI
  for (int scans : {2, 100, 101, 400}) {
    Buf f(file.begin(), file.end() - 2);
    for (int i = 2; i < scans; ++i) f.insert(f.end(), ac_scan.begin(), ac_scan.end());
    f.insert(f.end(), {0xFF, 0xD9});
    EXPECT_EQ(error_text(f),
              scans <= 100 ? "ok" : "image error: JPEG file with more than 100 scans")
        << scans << " scans";
  }
}

// A file that turns its picture by 90 degrees (EXIF orientations 5 to 8) and holds little data:
// the upright picture's memory follows the rows decoded, as for the other orientations.
TEST(HostileJpeg, RotatedHugeHeaderOverLittleDataFailsEarly) {
  constexpr uint32_t kSide = 8000;
  for (uint16_t orientation : {5, 6, 7, 8}) {
    Buf app1 = {'E', 'x', 'i', 'f', 0, 0};
    const Buf exif = test::exif_with_orientation(orientation);
    app1.insert(app1.end(), exif.begin(), exif.end());
    // One whole row of blocks, under a header claiming kSide rows of them.
    Buf file = test::make_jpeg({.width = kSide, .height = 16, .markers = {{0xE1, app1}}});
    const size_t sof = find_marker(file, 0xC0);
    file[sof + 5] = uint8_t(kSide >> 8);
    file[sof + 6] = uint8_t(kSide);
    expect_cheap_failure(file, 32 << 20, "image error: Corrupt JPEG data",
                         "orientation " + std::to_string(orientation));
  }
}

// Warnings that say nothing about the pixels still open: extra bytes before the end marker (as
// some cameras write them) and a broken ICC chunk, which is only left out.
TEST(HostileJpeg, HarmlessWarningsStillDecode) {
  const Buf px = busy_pixels(32, 16);
  Buf padded = test::make_jpeg({.width = 32, .height = 16, .pixels = px});
  padded.insert(padded.end() - 2, {0x00, 0x12, 0x34});
  auto d = decode_image(padded);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->image.width(), 32u);

  Buf bad_icc = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, 0, 1, 1, 2, 3};
  d = decode_image(
      test::make_jpeg({.width = 32, .height = 16, .pixels = px, .markers = {{0xE2, bad_icc}}}));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_FALSE(d->metadata.icc);
}

// ---- PNG

void put32(Buf& out, uint32_t v) {
  out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

// One chunk with its CRC.
Buf chunk(std::string_view type, const Buf& data) {
  Buf out;
  put32(out, uint32_t(data.size()));
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  put32(out, uint32_t(crc32(0, out.data() + 4, uInt(data.size() + 4))));
  return out;
}

// A chunk header claiming `claimed` bytes, followed by only `present` of them.
Buf claiming_chunk(std::string_view type, uint32_t claimed, size_t present) {
  Buf out;
  put32(out, claimed);
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), present, uint8_t('x'));
  return out;
}

const Buf kSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

Buf ihdr(uint32_t w, uint32_t h, uint8_t depth, uint8_t color, bool interlaced) {
  Buf d;
  put32(d, w);
  put32(d, h);
  d.insert(d.end(), {depth, color, 0, 0, uint8_t(interlaced ? 1 : 0)});
  return chunk("IHDR", d);
}

Buf concat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The chunks of a PNG after its signature, as (type, whole chunk bytes).
std::vector<std::pair<std::string, Buf>> chunks_of(const Buf& png) {
  std::vector<std::pair<std::string, Buf>> out;
  for (size_t pos = 8; pos + 12 <= png.size();) {
    const size_t len = size_t(png[pos]) << 24 | size_t(png[pos + 1]) << 16 |
                       size_t(png[pos + 2]) << 8 | png[pos + 3];
    out.emplace_back(std::string(png.begin() + long(pos) + 4, png.begin() + long(pos) + 8),
                     Buf(png.begin() + long(pos), png.begin() + long(pos + 12 + len)));
    pos += 12 + len;
  }
  return out;
}

// The IDAT chunks of a small picture's PNG.
Buf idat_of(const Buf& png) {
  Buf out;
  for (const auto& [type, bytes] : chunks_of(png)) {
    if (type == "IDAT") out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

const Buf kIend = chunk("IEND", {});

TEST(HostilePng, ChunksClaimingMoreThanTheFileHoldsCostNothing) {
  constexpr uint32_t kClaim = 300u << 20;
  const Buf head = concat({kSignature, ihdr(1, 1, 8, 2, false)});
  struct Case {
    const char* what;
    Buf file;
  } cases[] = {
      {"text chunk", concat({head, claiming_chunk("tEXt", kClaim, 26)})},
      {"compressed text chunk", concat({head, claiming_chunk("zTXt", kClaim, 26)})},
      {"eXIf chunk", concat({head, claiming_chunk("eXIf", kClaim, 122)})},
  };
  for (const auto& c : cases) {
    expect_cheap_failure(c.file, 32 << 20, "image error: unexpected end of file", c.what);
  }
}

// An interlaced header claiming a large picture over a few bytes of data: the decoder needs the
// whole picture in memory for the passes, but must not write it all before any data is read.
TEST(HostilePng, InterlacedHugeHeaderIsNotWrittenOutBeforeTheData) {
  constexpr uint32_t kSide = 8000;
  const Buf tiny = test::make_png({.width = 1,
                                   .height = 1,
                                   .color_type = 6,
                                   .bit_depth = 16,
                                   .rows = Buf(8, 7),
                                   .interlaced = true});
  const Buf file = concat({kSignature, ihdr(kSide, kSide, 16, 6, true), idat_of(tiny), kIend});
  // The passes are held at 8 bits: 4 bytes a pixel of RGBA.
  expect_cheap_failure(file, int64_t(kSide) * kSide * 2, "image error: ", "interlaced");
}

// An interlaced picture whose data holds the whole first pass and then stops, or goes on with a
// row libpng refuses: its pixels spread over the whole picture, yet the file holds only a 64th of
// them. It fails before any of it is placed, upright or turned, with libpng's own text.
TEST(HostilePng, InterlacedCutAfterTheFirstPassFailsCheaply) {
  constexpr uint32_t kSide = 8000, kPass = kSide / 8;
  Buf first;  // the first pass: every 8th pixel of every 8th row, filter "none"
  for (uint32_t y = 0; y < kPass; ++y) {
    first.push_back(0);
    first.insert(first.end(), size_t(kPass) * 3, uint8_t(y));
  }
  Buf bad_row = first;
  bad_row.push_back(9);  // the second pass's first row, with no such filter
  bad_row.resize(bad_row.size() + size_t(kPass) * 3, 1);
  const Buf rotated = chunk("eXIf", test::exif_with_orientation(6));
  struct Case {
    const char* what;
    Buf file;
    const char* text;
  } cases[] = {
      {"cut",
       concat({kSignature, ihdr(kSide, kSide, 8, 2, true), chunk("IDAT", deflate_unended(first)),
               kIend}),
       "image error: Not enough image data"},
      {"cut, orientation 6",
       concat({kSignature, ihdr(kSide, kSide, 8, 2, true), rotated,
               chunk("IDAT", deflate_unended(first)), kIend}),
       "image error: Not enough image data"},
      {"bad filter",
       concat({kSignature, ihdr(kSide, kSide, 8, 2, true), chunk("IDAT", deflate_unended(bad_row)),
               kIend}),
       "image error: bad adaptive filter value"},
      {"file ends",
       concat({kSignature, ihdr(kSide, kSide, 8, 2, true), rotated,
               chunk("IDAT", deflate_unended(first))}),
       "image error: "},
  };
  // The whole picture is 183 MiB; its first pass, inflated, 2.9 MiB.
  for (const auto& c : cases) expect_cheap_failure(c.file, 24 << 20, c.text, c.what);
}

// The same for PNG: orientation 6 from an eXIf chunk, and image data for one row only.
TEST(HostilePng, RotatedHugeHeaderOverLittleDataFailsEarly) {
  constexpr uint32_t kSide = 8000;
  const Buf one_row = test::make_png({.width = kSide, .height = 1, .rows = Buf(kSide * 3, 9)});
  const Buf file = concat({kSignature, ihdr(kSide, kSide, 8, 2, false),
                           chunk("eXIf", test::exif_with_orientation(6)), idat_of(one_row), kIend});
  expect_cheap_failure(file, 32 << 20, "image error: ", "orientation 6");
}

// A trailing chunk after the picture that claims more than is left: the picture is whole, so it
// opens, only without what that chunk would have held.
TEST(HostilePng, CutTrailingChunkKeepsThePicture) {
  const Buf png = test::make_png({.width = 2, .height = 1, .rows = {1, 2, 3, 4, 5, 6}});
  Buf file;
  for (const auto& [type, bytes] : chunks_of(png)) {
    if (type == "IEND") break;
    if (file.empty()) file = kSignature;
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  file = concat({file, claiming_chunk("iTXt", 300u << 20, 50)});
  std::optional<std::expected<DecodedImage, FormatsError>> d;
  auto grew = peak_growth([&] { d = decode_image(file); });
  ASSERT_TRUE(*d) << (*d).error().message();
  EXPECT_EQ((*d)->image.width(), 2u);
  EXPECT_FALSE((*d)->metadata.xmp);
  if (grew) {
    EXPECT_LT(*grew, 32 << 20);
  }
}

Buf itxt(const std::string& key, const std::string& text) {
  Buf d(key.begin(), key.end());
  d.insert(d.end(), {0, 0, 0, 0, 0});  // no compression, no language, no translated key
  d.insert(d.end(), text.begin(), text.end());
  return chunk("iTXt", d);
}

Buf text_chunk(const std::string& key, const std::string& text) {
  Buf d(key.begin(), key.end());
  d.push_back(0);
  d.insert(d.end(), text.begin(), text.end());
  return chunk("tEXt", d);
}

Buf zlib(const Buf& raw) {
  uLongf len = compressBound(uLong(raw.size()));
  Buf out(len);
  compress2(out.data(), &len, raw.data(), uLong(raw.size()), 9);
  out.resize(len);
  return out;
}

// A text chunk compressed as zTXt or iTXt.
Buf compressed_text(std::string_view type, const std::string& key, const Buf& packed) {
  Buf d(key.begin(), key.end());
  d.push_back(0);
  if (type == "iTXt") d.insert(d.end(), {1, 0, 0, 0});  // compressed; no language or translation
  if (type == "zTXt") d.push_back(0);
  d.insert(d.end(), packed.begin(), packed.end());
  return chunk(type, d);
}

// Compressed text chunks that each inflate to tens of megabytes add up unless they are left
// alone: only the XMP packet is inflated, and all text together within a budget.
TEST(HostilePng, CompressedTextBombsAreNotInflated) {
  const Buf png = test::make_png({.width = 2, .height = 1, .rows = {1, 2, 3, 4, 5, 6}});
  const Buf bomb = zlib(Buf(size_t(32) << 20, uint8_t(' ')));
  const std::string xmp = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>)";
  const Buf packed_xmp = zlib(Buf(xmp.begin(), xmp.end()));
  const Buf big_xmp = zlib(Buf(size_t(65) << 20, ' '));
  struct Case {
    const char* what;
    std::vector<Buf> text;
    std::optional<std::string> expect_xmp;
  } cases[] = {
      {"zTXt bombs, then the XMP", {}, xmp},
      {"iTXt bombs, then the XMP", {}, xmp},
      {"XMP inflating past the budget only",
       {compressed_text("zTXt", "XML:com.adobe.xmp", big_xmp)},
       std::nullopt},
  };
  for (int i = 0; i < 16; ++i) {
    cases[0].text.push_back(compressed_text("zTXt", "Comment", bomb));
    cases[1].text.push_back(compressed_text("iTXt", "Comment", bomb));
  }
  cases[0].text.push_back(compressed_text("zTXt", "XML:com.adobe.xmp", packed_xmp));
  cases[1].text.push_back(compressed_text("iTXt", "XML:com.adobe.xmp", packed_xmp));
  for (const auto& c : cases) {
    Buf file = kSignature;
    for (const auto& [type, bytes] : chunks_of(png)) {
      if (type == "IDAT") {
        for (const Buf& t : c.text) file.insert(file.end(), t.begin(), t.end());
      }
      file.insert(file.end(), bytes.begin(), bytes.end());
    }
    std::optional<std::expected<DecodedImage, FormatsError>> d;
    auto grew = peak_growth([&] { d = decode_image(file); });
    ASSERT_TRUE(*d) << c.what << ": " << (*d).error().message();
    if (c.expect_xmp) {
      EXPECT_EQ((*d)->metadata.xmp, Buf(c.expect_xmp->begin(), c.expect_xmp->end())) << c.what;
    } else {
      EXPECT_FALSE((*d)->metadata.xmp) << c.what;
    }
    // At most the budget is inflated; the old way kept every chunk, 512 MiB.
    if (grew) {
      EXPECT_LT(*grew, int64_t(80) << 20) << c.what;
    }
  }
}

// eXIf and the XMP text may follow the image data: the picture still opens upright, with both
// blocks as stored.
TEST(HostilePng, MetadataAfterTheImageData) {
  // 3 x 2 stored; orientation 6 turns it into 2 x 3 with stored (0, 0) at the top right.
  Buf rows;
  for (uint8_t i = 0; i < 6; ++i) rows.insert(rows.end(), {uint8_t(10 * i), 0, 0});
  const Buf png = test::make_png({.width = 3, .height = 2, .rows = rows});
  // clang-format off
  const Buf exif = {'I', 'I', 0x2A, 0, 8, 0, 0, 0,  // header
                    2, 0,                           // IFD0: Make "Cam", Orientation 6
                    0x0F, 0x01, 2, 0, 4, 0, 0, 0, 'C', 'a', 'm', 0,
                    0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,
                    0, 0, 0, 0};
  // clang-format on
  const std::string xmp = R"(<x:xmpmeta xmlns:x="adobe:ns:meta/"><rdf:RDF/></x:xmpmeta>)";
  Buf bad_exif = chunk("eXIf", exif);
  bad_exif[bad_exif.size() - 1] ^= 1;  // wrong CRC: libpng drops such a chunk
  struct Case {
    const char* what;
    std::vector<Buf> trailing;
    bool has_exif;
  } cases[] = {
      {"eXIf and iTXt", {chunk("eXIf", exif), itxt("XML:com.adobe.xmp", xmp)}, true},
      {"tEXt and eXIf", {text_chunk("XML:com.adobe.xmp", xmp), chunk("eXIf", exif)}, true},
      {"eXIf with a bad CRC", {bad_exif, itxt("XML:com.adobe.xmp", xmp)}, false},
  };
  for (const auto& c : cases) {
    Buf file = kSignature;
    for (const auto& [type, bytes] : chunks_of(png)) {
      if (type == "IEND") {
        for (const Buf& t : c.trailing) file.insert(file.end(), t.begin(), t.end());
      }
      file.insert(file.end(), bytes.begin(), bytes.end());
    }
    auto d = decode_image(file);
    ASSERT_TRUE(d) << c.what << ": " << d.error().message();
    EXPECT_EQ(d->metadata.xmp, Buf(xmp.begin(), xmp.end())) << c.what;
    if (!c.has_exif) {
      EXPECT_FALSE(d->metadata.exif) << c.what;
      EXPECT_EQ(d->orientation, 1) << c.what;
      continue;
    }
    EXPECT_EQ(d->metadata.exif, exif) << c.what;
    EXPECT_EQ(d->orientation, 6) << c.what;
    ASSERT_EQ(d->image.width(), 2u) << c.what;
    ASSERT_EQ(d->image.height(), 3u) << c.what;
    EXPECT_EQ(d->image.row(0)[3], 0) << c.what;   // stored (0, 0)
    EXPECT_EQ(d->image.row(0)[0], 30) << c.what;  // stored (0, 1)
    // The export writes both back: the file's EXIF block (not a minimal one) and the XMP.
    const auto segs = metadata_segments(d->metadata, 2, 3, std::string("Brindlewick 0.9.51"));
    ASSERT_EQ(segs.size(), 2u) << c.what;
    const std::string_view block(reinterpret_cast<const char*>(segs[0].data.data()),
                                 segs[0].data.size());
    EXPECT_NE(block.find("Cam"), std::string_view::npos) << c.what;
    const std::string_view payload(reinterpret_cast<const char*>(segs[1].data.data()),
                                   segs[1].data.size());
    EXPECT_TRUE(payload.starts_with("http://ns.adobe.com/xap/1.0/")) << c.what;
    EXPECT_TRUE(payload.ends_with(xmp)) << c.what;
  }
}

// The pixels of an interlaced picture come in seven passes; each lands in its place, for every
// layout and orientation, as the same picture stored without interlacing gives it.
TEST(HostilePng, InterlacedDecodesLikeNonInterlaced) {
  constexpr uint32_t kW = 37, kH = 23;
  struct Case {
    int color_type, bit_depth, channels;
  } layouts[] = {{2, 8, 3}, {6, 8, 4}, {6, 16, 4}, {0, 8, 1}, {4, 8, 2}};
  for (const auto& l : layouts) {
    const size_t bytes = size_t(l.channels) * (l.bit_depth / 8);
    Buf rows;
    for (uint32_t y = 0; y < kH; ++y) {
      for (size_t i = 0; i < kW * bytes; ++i) rows.push_back(uint8_t((y * 131 + i * 29) >> 1));
    }
    for (uint16_t orientation : {1, 2, 3, 4, 5, 6, 7, 8}) {
      test::PngSpec spec{.width = kW,
                         .height = kH,
                         .color_type = l.color_type,
                         .bit_depth = l.bit_depth,
                         .rows = rows,
                         .exif = test::exif_with_orientation(orientation)};
      auto plain = decode_image(test::make_png(spec));
      spec.interlaced = true;
      auto passes = decode_image(test::make_png(spec));
      ASSERT_TRUE(plain) << plain.error().message();
      ASSERT_TRUE(passes) << passes.error().message();
      EXPECT_EQ(passes->image.width(), plain->image.width());
      EXPECT_TRUE(std::ranges::equal(passes->image.bytes(), plain->image.bytes()))
          << "colour type " << l.color_type << ", depth " << l.bit_depth << ", orientation "
          << orientation;
    }
  }
}

// The passes go straight into the picture, upright or turned: no second buffer of the whole
// picture, nor of half of it, beside it.
TEST(HostilePng, InterlacedCostsLittleBesideThePicture) {
  constexpr uint32_t kSide = 3000;
  Buf rows;
  rows.reserve(size_t(kSide) * kSide * 4);
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      rows.insert(rows.end(), {uint8_t(x / 16), uint8_t(y / 16), 90, uint8_t(255 - x / 64)});
    }
  }
  test::PngSpec spec{
      .width = kSide, .height = kSide, .color_type = 6, .rows = rows, .interlaced = true};
  rows = {};
  const int64_t picture = int64_t(kSide) * kSide * 3;
  expect_cheap_success(test::make_png(spec), picture + (8 << 20), "interlaced RGBA");
  spec.exif = test::exif_with_orientation(6);
  expect_cheap_success(test::make_png(spec), picture + (16 << 20), "interlaced RGBA, turned");
}

// A picture large enough that each pass's rows are turned into columns a band at a time.
TEST(HostilePng, LargeInterlacedTurnedDecodesLikeNonInterlaced) {
  constexpr uint32_t kW = 4100, kH = 3001;
  Buf rows;
  rows.reserve(size_t(kW) * kH * 3);
  for (uint32_t y = 0; y < kH; ++y) {
    for (uint32_t x = 0; x < kW; ++x) {
      rows.insert(rows.end(), {uint8_t(x * 7 + y), uint8_t(y * 3 ^ x), uint8_t(x + y * 5)});
    }
  }
  for (uint16_t orientation : {6, 7}) {
    test::PngSpec spec{
        .width = kW, .height = kH, .rows = rows, .exif = test::exif_with_orientation(orientation)};
    auto plain = decode_image(test::make_png(spec));
    spec.interlaced = true;
    auto passes = decode_image(test::make_png(spec));
    ASSERT_TRUE(plain) << plain.error().message();
    ASSERT_TRUE(passes) << passes.error().message();
    EXPECT_EQ(passes->image.width(), kH);
    EXPECT_TRUE(std::ranges::equal(passes->image.bytes(), plain->image.bytes())) << orientation;
  }
}

// A small iCCP chunk may inflate to tens of megabytes: a profile larger than a JPEG can carry is
// left out before libpng inflates it, whatever its CRC; an ordinary one is still read.
TEST(HostilePng, IccProfileBombIsNotInflated) {
  Buf small = icc_profile(65536);
  for (size_t i = 132; i < small.size(); ++i) small[i] = uint8_t(i % 251);
  const Buf big = icc_profile(40u << 20);
  const struct {
    const char* what;
    Buf profile;
    bool kept;
    bool bad_crc;
  } cases[] = {{"64 KB profile", small, true, false},
               {"40 MB profile", big, false, false},
               {"40 MB profile, bad CRC", big, false, true}};
  for (const auto& c : cases) {
    Buf file =
        test::make_png({.width = 2, .height = 1, .rows = {0, 1, 2, 3, 4, 5}, .icc = c.profile});
    if (c.bad_crc) {
      // libpng checks the CRC only after inflating the profile.
      size_t at = 8;
      for (const auto& [type, bytes] : chunks_of(file)) {
        if (type == "iCCP") file[at + bytes.size() - 1] ^= 1;
        at += bytes.size();
      }
    }
    ASSERT_LT(file.size(), 1u << 20);
    std::optional<std::expected<DecodedImage, FormatsError>> d;
    auto grew = peak_growth([&] { d = decode_image(file); });
    ASSERT_TRUE(*d) << c.what << ": " << (*d).error().message();
    if (c.kept) {
      EXPECT_EQ((*d)->metadata.icc, c.profile) << c.what;
    } else {
      EXPECT_FALSE((*d)->metadata.icc) << c.what;
    }
    if (grew) {
      EXPECT_LT(*grew, int64_t(16) << 20) << c.what;
    }
  }
}

// libpng inflates every iCCP chunk before the image data in full, not only the first. Profiles
// that together declare more than a JPEG can carry are all left out before libpng inflates any of
// them; two small ones still read as libpng reads them. Text chunks, which libpng would inflate
// too, are never handed to it.
TEST(HostilePng, EveryIccProfileIsScreened) {
  auto iccp = [](const Buf& profile) {
    Buf data = {'i', 'c', 'c', 0, 0};
    uLongf len = compressBound(uLong(profile.size()));
    Buf z(len);
    compress2(z.data(), &len, profile.data(), uLong(profile.size()), 9);
    data.insert(data.end(), z.begin(), z.begin() + long(len));
    return chunk("iCCP", data);
  };
  auto text_bomb = [](std::string_view type) {
    const Buf zeros(size_t(60) << 20, 0);
    uLongf len = compressBound(uLong(zeros.size()));
    Buf z(len);
    compress2(z.data(), &len, zeros.data(), uLong(zeros.size()), 9);
    Buf data = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
    if (type == "iTXt") {
      data.insert(data.end(), {1, 0, 0, 0});  // compressed, no language, no translated keyword
    } else {
      data.push_back(0);
    }
    data.insert(data.end(), z.begin(), z.begin() + long(len));
    return chunk(type, data);
  };
  Buf small = icc_profile(4096), other = icc_profile(2048);
  for (size_t i = 132; i < small.size(); ++i) small[i] = uint8_t(i % 251);
  const Buf big = iccp(icc_profile(60u << 20));
  const Buf mid = iccp(icc_profile(7u << 20));
  const Buf base =
      test::make_png({.width = 2, .height = 1, .rows = {0, 1, 2, 3, 4, 5}, .icc = small});
  const struct {
    const char* what;
    std::vector<Buf> extra;  // after the first iCCP chunk
    std::optional<Buf> kept;
  } cases[] = {
      {"a small profile, then ten of 60 MB", std::vector<Buf>(10, big), std::nullopt},
      {"a small profile, then three of 7 MB", std::vector<Buf>(3, mid), std::nullopt},
      {"two small profiles", {iccp(other)}, small},
      {"compressed text of 60 MB, ten times", std::vector<Buf>(10, text_bomb("zTXt")), small},
      {"international text of 60 MB, ten times", std::vector<Buf>(10, text_bomb("iTXt")), small},
  };
  for (const auto& c : cases) {
    Buf file(base.begin(), base.begin() + 8);
    for (const auto& [type, bytes] : chunks_of(base)) {
      file.insert(file.end(), bytes.begin(), bytes.end());
      if (type != "iCCP") continue;
      for (const Buf& e : c.extra) file.insert(file.end(), e.begin(), e.end());
    }
    ASSERT_LT(file.size(), 4u << 20) << c.what;
    std::optional<std::expected<DecodedImage, FormatsError>> d;
    auto grew = peak_growth([&] { d = decode_image(file); });
    ASSERT_TRUE(*d) << c.what << ": " << (*d).error().message();
    EXPECT_EQ((*d)->metadata.icc, c.kept) << c.what;
    EXPECT_EQ((*d)->image.width(), 2u) << c.what;
    if (grew) {
      EXPECT_LT(*grew, int64_t(16) << 20) << c.what;
    }
  }
}

// ---- TIFF

// A classic little-endian TIFF claiming side x side pixels in `units` strips or tiles of
// `unit_bytes` each (uncompressed), of which only the first `present` are in the file.
Buf tiff_with_units(uint32_t side, uint16_t spp, uint16_t photometric, uint16_t planar,
                    uint32_t tile, uint32_t units, uint32_t unit_bytes, uint32_t present) {
  const test::TiffBuilder b(false);
  Buf bps;
  for (uint16_t i = 0; i < spp; ++i) {
    const Buf v = b.u16(8);
    bps.insert(bps.end(), v.begin(), v.end());
  }
  auto build = [&](uint32_t data_at) {
    Buf offsets, counts;
    for (uint32_t i = 0; i < units; ++i) {
      const Buf o = b.u32(i < present ? data_at + i * unit_bytes : 1u << 30);
      const Buf c = b.u32(unit_bytes);
      offsets.insert(offsets.end(), o.begin(), o.end());
      counts.insert(counts.end(), c.begin(), c.end());
    }
    test::TIfd ifd{{b.long_(256, side),
                    b.long_(257, side),
                    {258, 3, spp, bps},
                    b.short_(259, 1),
                    b.short_(262, photometric)}};
    if (tile == 0) ifd.entries.push_back({273, 4, units, offsets});
    ifd.entries.push_back(b.short_(277, spp));
    if (tile == 0) {
      const uint32_t per_plane = planar == 2 ? units / spp : units;
      ifd.entries.push_back(b.long_(278, side / per_plane));
      ifd.entries.push_back({279, 4, units, counts});
    }
    ifd.entries.push_back(b.short_(284, planar));
    if (tile != 0) {
      ifd.entries.push_back(b.long_(322, tile));
      ifd.entries.push_back(b.long_(323, tile));
      ifd.entries.push_back({324, 4, units, offsets});
      ifd.entries.push_back({325, 4, units, counts});
    }
    return b.build(ifd);
  };
  Buf file = build(build(0).size());
  file.resize(file.size() + size_t(present) * unit_bytes, 0x55);
  return file;
}

// A tiled file with no tile data fails at its first tile, before its buffers cost anything.
TEST(HostileTiff, TilesWithoutDataFailBeforeFillingBuffers) {
  // A 48 MB tile and a 96 MB row of tiles, both within the caps.
  constexpr uint32_t kSide = 8000, kTile = 4096, kAcross = (kSide + kTile - 1) / kTile;
  const Buf file = tiff_with_units(kSide, 3, 2, 1, kTile, kAcross * kAcross, 0, 0);
  expect_cheap_failure(file, 64 << 20, "image error: ", "tiled RGB");
}

// The layouts libtiff's RGBA reader converts fail on a strip or tile they cannot read (here all
// but the first are missing), and read the picture a band at a time, without a raster of the
// whole picture.
TEST(HostileTiff, RgbaReaderFailsOnAStripOrTileItCannotRead) {
  constexpr uint32_t kSide = 8000, kTile = 128, kAcross = kSide / kTile;
  const struct {
    const char* what;
    Buf file;
  } cases[] = {
      {"CMYK strips", tiff_with_units(kSide, 4, 5, 1, 0, kSide, kSide * 4, 1)},
      {"separate RGB planes", tiff_with_units(kSide, 3, 2, 2, 0, 3 * kSide, kSide, 1)},
      {"CMYK tiles",
       tiff_with_units(kSide, 4, 5, 1, kTile, kAcross * kAcross, kTile * kTile * 4, 1)},
  };
  for (const auto& c : cases) {
    // The whole raster alone would be 4 bytes a pixel.
    expect_cheap_failure(c.file, 64 << 20, "image error: ", c.what);
  }
}

// What the RGBA reader converts in bands comes out as the native reader gives the same pixels,
// across strips, tiles and a last short band, and turned upright.
TEST(HostileTiff, RgbaReaderBandsMatchTheNativeReader) {
  constexpr uint32_t kW = 37, kH = 53;
  const Buf px = busy_pixels(kW, kH);
  for (uint16_t orientation : {1, 6}) {
    const test::TiffSpec spec{.width = kW, .height = kH, .data = px, .orientation = orientation};
    test::TiffSpec planar = spec;
    planar.planar = true;
    auto native = decode_image(test::make_tiff(spec));
    auto rgba = decode_image(test::make_tiff(planar));
    ASSERT_TRUE(native) << native.error().message();
    ASSERT_TRUE(rgba) << rgba.error().message();
    EXPECT_EQ(rgba->image.width(), native->image.width());
    EXPECT_TRUE(std::ranges::equal(rgba->image.bytes(), native->image.bytes()))
        << "orientation " << orientation;
  }
  // CMYK: libtiff's conversion, (255 - c) * (255 - k) / 255 per channel, from strips and tiles.
  Buf cmyk(size_t(kW) * kH * 4);
  for (size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = uint8_t(i * 37 >> 2);
  auto d = decode_image(
      test::make_tiff({.width = kW, .height = kH, .spp = 4, .photometric = 5, .data = cmyk}));
  ASSERT_TRUE(d) << d.error().message();
  auto tiles = decode_image(test::make_tiff(
      {.width = kW, .height = kH, .spp = 4, .photometric = 5, .data = cmyk, .tiled = true}));
  ASSERT_TRUE(tiles) << tiles.error().message();
  EXPECT_TRUE(std::ranges::equal(tiles->image.bytes(), d->image.bytes()));
  for (uint32_t y : {0u, 26u, kH - 1}) {
    for (uint32_t x : {0u, 17u, kW - 1}) {
      const uint8_t* in = cmyk.data() + (size_t(y) * kW + x) * 4;
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(d->image.row(y)[x * 3 + uint32_t(c)], (255 - in[c]) * (255 - in[3]) / 255)
            << x << "," << y;
      }
    }
  }
}

// Changes the values of a SHORT or LONG tag of a little-endian classic TIFF's first directory.
void patch_values(Buf& f, uint16_t tag, const std::function<uint32_t(uint32_t)>& change) {
  auto u16 = [&](size_t at) { return uint32_t(f[at] | f[at + 1] << 8); };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  const size_t ifd = u32(4);
  for (uint32_t i = 0; i < u16(ifd); ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if (u16(e) != tag) continue;
    const size_t size = u16(e + 2) == 3 ? 2 : 4;
    const uint32_t count = u32(e + 4);
    const size_t values = count * size <= 4 ? e + 8 : u32(e + 8);
    for (uint32_t k = 0; k < count; ++k) {
      const size_t at = values + size * k;
      const uint32_t v = change(size == 2 ? u16(at) : u32(at));
      for (size_t b = 0; b < size; ++b) f[at + b] = uint8_t(v >> (8 * b));
    }
    return;
  }
  FAIL() << "no tag " << tag;
}

// libjpeg inside libtiff only warns about damaged coded data and fills the rest with grey: a
// JPEG-compressed strip or tile that is cut short fails the open.
TEST(HostileTiff, DamagedJpegStripsAndTilesFail) {
  constexpr uint32_t kW = 64, kH = 64;
  for (bool tiled : {false, true}) {
    Buf file = test::make_tiff(
        {.width = kW, .height = kH, .data = busy_pixels(kW, kH), .tiled = tiled, .compression = 7});
    ASSERT_EQ(error_text(file), "ok");
    patch_values(file, tiled ? 325 : 279, [](uint32_t n) { return n / 2; });
    const std::string text = error_text(file);
    EXPECT_TRUE(text.starts_with("image error: ")) << text;
    EXPECT_NE(text.find("JPEG"), std::string::npos) << text;
  }
}

// ---- Deflate check values

// Where each value of a SHORT or LONG tag of a classic TIFF's first directory lies, in either
// byte order.
struct TagValues {
  bool big_endian = false;
  size_t size = 4;
  std::vector<size_t> at;

  uint32_t get(const Buf& f, size_t k) const {
    uint32_t v = 0;
    for (size_t b = 0; b < size; ++b) {
      v |= uint32_t(f[at[k] + b]) << (8 * (big_endian ? size - 1 - b : b));
    }
    return v;
  }
  void set(Buf& f, size_t k, uint32_t v) const {
    for (size_t b = 0; b < size; ++b) {
      f[at[k] + b] = uint8_t(v >> (8 * (big_endian ? size - 1 - b : b)));
    }
  }
};

TagValues tag_values(const Buf& f, uint16_t tag) {
  TagValues v{f[0] == 'M'};
  auto read = [&](size_t at, size_t n) { return TagValues{v.big_endian, n, {at}}.get(f, 0); };
  const size_t ifd = read(4, 4);
  for (uint32_t i = 0; i < read(ifd, 2); ++i) {
    const size_t e = ifd + 2 + 12 * i;
    if (read(e, 2) != tag) continue;
    v.size = read(e + 2, 2) == 3 ? 2 : 4;
    const uint32_t count = read(e + 4, 4);
    const size_t values = count * v.size <= 4 ? e + 8 : read(e + 8, 4);
    for (uint32_t k = 0; k < count; ++k) v.at.push_back(values + v.size * k);
  }
  return v;
}

// Strip or tile `index` of a classic TIFF: its stored bytes, and new ones put in its place at
// the file's end.
struct StoredUnit {
  TagValues offsets, counts;
  size_t index;

  StoredUnit(const Buf& f, bool tiled, size_t i)
      : offsets(tag_values(f, tiled ? 324 : 273)),
        counts(tag_values(f, tiled ? 325 : 279)),
        index(i) {}
  Buf bytes(const Buf& f) const {
    const auto at = f.begin() + offsets.get(f, index);
    return Buf(at, at + counts.get(f, index));
  }
  void replace(Buf& f, const Buf& bytes) const {
    offsets.set(f, index, uint32_t(f.size()));
    counts.set(f, index, uint32_t(bytes.size()));
    f.insert(f.end(), bytes.begin(), bytes.end());
  }
};

Buf zlib_inflate(const Buf& stream) {
  z_stream z{};
  inflateInit(&z);
  Buf out, chunk(1 << 16);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = uInt(stream.size());
  int rc;
  do {
    z.next_out = chunk.data();
    z.avail_out = uInt(chunk.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// A zlib stream of `used` then `more`, a full flush between them, so that no match reaches from
// one into the other.
Buf zlib_deflate(const Buf& used, const Buf& more = {}) {
  z_stream z{};
  deflateInit(&z, 6);
  Buf out(deflateBound(&z, uLong(used.size() + more.size())) + 64);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  z.next_in = const_cast<uint8_t*>(used.data());
  z.avail_in = uInt(used.size());
  deflate(&z, Z_FULL_FLUSH);
  z.next_in = const_cast<uint8_t*>(more.data());
  z.avail_in = uInt(more.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A zlib stream of `used` then `more`, each ended by a full flush, then a block of a type that
// does not exist: a stream that breaks only after `more`.
Buf zlib_breaking_after(const Buf& used, const Buf& more) {
  z_stream z{};
  deflateInit(&z, 6);
  Buf out(deflateBound(&z, uLong(used.size() + more.size())) + 64);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  for (const Buf* part : {&used, &more}) {
    z.next_in = const_cast<uint8_t*>(part->data());
    z.avail_in = uInt(part->size());
    deflate(&z, Z_FULL_FLUSH);
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  out.insert(out.end(), {0x07, 0x55, 0xAA, 0x55, 0xAA, 0x55});
  return out;
}

// libtiff inflates a deflate strip or tile only as far as the picture needs. A stream that ends
// within twice its strip or tile as declared is read to its check value whichever reader reads it,
// and one whose check value fails or that breaks there is damage, the text naming its strip or
// tile: also where the damage lengthens it a little past the strip. A stream that goes on further
// than that is read no further, as libtiff reads it: one whose check value fails or that breaks
// only there opens as libtiff opens it. Undamaged streams, ending within the strip,
// going on past it (within that reach or beyond it) or followed by padding, open with the pixels
// of the picture stored uncompressed.
TEST(HostileTiff, DeflateStreamsAreCheckedWithinTheirStrip) {
  constexpr uint32_t kSide = 64;
  const Buf rgb = busy_pixels(kSide, kSide);
  Buf rgb16(rgb.size() * 2), cmyk(size_t(kSide) * kSide * 4);
  for (size_t i = 0; i < rgb.size(); ++i) {
    const uint16_t v = uint16_t(rgb[i] * 251 + i);
    std::memcpy(rgb16.data() + 2 * i, &v, 2);
  }
  for (size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = uint8_t(i * 37 >> 2);
  Buf floats(rgb.size() * 4);
  for (size_t i = 0; i < rgb.size(); ++i) {
    const float v = float(rgb[i]) / 250.0f;
    std::memcpy(floats.data() + 4 * i, &v, 4);
  }
  constexpr uint32_t kW = 2000, kH = 1500;  // one strip of 9 MB: read a scanline at a time
  const Buf tall = busy_pixels(kW, kH);
  const test::TiffSpec strips{
      .width = kSide, .height = kSide, .data = rgb, .compression = 8, .rows_per_strip = 16};
  test::TiffSpec predicted = strips, reversed = strips, tiles = strips, cmyk_strips = strips;
  predicted.predictor = 2;
  reversed.fill_order = 2;
  tiles.tiled = true;
  cmyk_strips.spp = 4;
  cmyk_strips.photometric = 5;
  cmyk_strips.data = cmyk;
  test::TiffSpec cmyk_tiles = cmyk_strips, wide = predicted, floating = strips;
  cmyk_tiles.tiled = true;
  wide.bps = 16;
  wide.data = rgb16;
  wide.big_endian = true;
  floating.bps = 32;
  floating.sample_format = 3;
  floating.data = floats;
  floating.predictor = 3;
  // The picture ends 4 rows into its last strip of 16.
  test::TiffSpec short_last = predicted;
  short_last.height = kSide - 4;
  short_last.data.resize(size_t(kSide) * (kSide - 4) * 3);
  const test::TiffSpec one_strip{
      .width = kW, .height = kH, .data = tall, .compression = 8, .rows_per_strip = kH};
  test::TiffSpec one_predicted = one_strip;
  one_predicted.predictor = 2;
  struct Case {
    const char* what;
    const test::TiffSpec& spec;
    uint32_t unit;
    uint32_t rows_past = 0;  // rows of the strip as declared past the picture's
  } cases[] = {
      {"strips decoded whole", strips, 1},
      {"strips, horizontal differences", predicted, 2},
      {"strips, 16-bit big-endian differences", wide, 3},
      {"strips, floating-point differences", floating, 1},
      {"strips, bits reversed", reversed, 1},
      {"last strip holding all its declared rows", short_last, 3, 4},
      {"tiles", tiles, 5},
      {"CMYK strips, libtiff's conversion", cmyk_strips, 2},
      {"CMYK tiles, libtiff's conversion", cmyk_tiles, 5},
      {"one strip read by scanlines", one_strip, 0},
      {"one strip read by scanlines, horizontal differences", one_predicted, 0},
  };
  for (const Case& c : cases) {
    const Buf file = test::make_tiff(c.spec);
    test::TiffSpec twin = c.spec;
    twin.compression = 1;
    twin.predictor = 1;
    twin.fill_order = 1;
    auto want = decode_image(test::make_tiff(twin));
    ASSERT_TRUE(want) << c.what << ": " << want.error().message();
    const StoredUnit unit(file, c.spec.tiled, c.unit);
    auto as_stored = [&](Buf b) {
      if (c.spec.fill_order == 2) TIFFReverseBits(b.data(), tmsize_t(b.size()));
      return b;
    };
    auto opens_as_uncompressed = [&](const Buf& stored, const std::string& how) {
      Buf f = file;
      unit.replace(f, stored);
      auto d = decode_image(f);
      ASSERT_TRUE(d) << c.what << ", " << how << ": " << d.error().message();
      EXPECT_TRUE(std::ranges::equal(d->image.bytes(), want->image.bytes())) << c.what << how;
    };
    // The picture's part, and what the stream may hold after it within its strip.
    const Buf used = zlib_inflate(as_stored(unit.bytes(file)));
    const size_t row = size_t(c.spec.width) * c.spec.spp * c.spec.bps / 8;
    const Buf within(used.begin(), used.begin() + long(row * c.rows_past));
    const size_t declared = used.size() + within.size();
    // What follows the picture's part: within the strip; 565 bytes past it; as far past it as the
    // strip is long, still checked; one byte further, where the check value is no longer read.
    struct More {
      const char* what;
      Buf bytes;
      bool checked;
    } mores[] = {{"ending within its strip", within, true},
                 {"going on a little past its strip", within, true},
                 {"going on past its strip by its size", within, true},
                 {"going on past its strip by more than its size", within, false}};
    mores[1].bytes.insert(mores[1].bytes.end(), used.begin(), used.begin() + 565);
    mores[2].bytes.resize(within.size() + declared, 0x11);
    mores[3].bytes.resize(within.size() + declared + 1, 0x11);
    Buf padded = unit.bytes(file);
    padded.resize(padded.size() + 16, 0);
    opens_as_uncompressed(padded, "followed by padding");
    // 200 bytes in the middle of the picture's part changed after the check value was taken.
    Buf damaged = used;
    for (size_t i = 0; i < 200; ++i) damaged[used.size() / 2 + i] ^= 0x5A;
    const std::string at = std::string("image error: damaged deflate data in ") +
                           (c.spec.tiled ? "tile " : "strip ") + std::to_string(c.unit);
    for (const More& more : mores) {
      const std::string how = std::string(", ") + more.what;
      opens_as_uncompressed(as_stored(zlib_deflate(used, more.bytes)), more.what);
      Buf f = file;
      unit.replace(f, as_stored(zlib_breaking_after(used, more.bytes)));
      std::string text = error_text(f);
      if (more.checked) {
        EXPECT_EQ(text, at) << c.what << how << ", breaking";
      } else {
        EXPECT_EQ(text, "ok") << c.what << how << ": a stream breaking past the reach opens";
      }
      Buf stream = zlib_deflate(damaged, more.bytes);
      uint32_t check = uint32_t(adler32(1, used.data(), uInt(used.size())));
      check = uint32_t(adler32(check, more.bytes.data(), uInt(more.bytes.size())));
      for (size_t b = 0; b < 4; ++b) stream[stream.size() - 4 + b] = uint8_t(check >> (24 - 8 * b));
      f = file;
      unit.replace(f, as_stored(stream));
      text = error_text(f);
      if (!more.checked) {
        EXPECT_EQ(text, "ok") << c.what << how << ": a check value past the reach is not read";
        continue;
      }
      EXPECT_EQ(text, at) << c.what << how;
    }
  }
}

// Bilevel rows as TIFF packs them: 8 pixels a byte, each row padded to a whole byte.
Buf bilevel_rows(uint32_t w, uint32_t h, const std::function<bool(uint32_t, uint32_t)>& black) {
  const size_t line = (w + 7) / 8;
  Buf out(line * h, 0);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      if (black(x, y)) out[y * line + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  }
  return out;
}

// Strips of any height on libtiff's RGBA path (CMYK, bilevel fax, separate planes): one strip for
// the whole picture decodes to the same pixels as short strips do, across bands of rows.
TEST(HostileTiff, TallStripsDecodeLikeShortStrips) {
  // Wide enough that a strip spans several of the bands the rows are converted in.
  constexpr uint32_t kW = 20000, kH = 101;
  Buf cmyk(size_t(kW) * kH * 4);
  for (size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = uint8_t((i / 4 % 977) * 37 >> 3 ^ i % 4);
  const Buf bits =
      bilevel_rows(kW, kH, [](uint32_t x, uint32_t y) { return (x / 7 + y) % 3 == 0; });
  const Buf rgb = busy_pixels(kW, kH);
  const test::TiffSpec cmyk_spec{
      .width = kW, .height = kH, .spp = 4, .photometric = 5, .data = cmyk};
  const test::TiffSpec fax_spec{
      .width = kW, .height = kH, .spp = 1, .bps = 1, .photometric = 0, .data = bits};
  const test::TiffSpec planar_spec{.width = kW, .height = kH, .data = rgb, .planar = true};
  struct Case {
    const char* what;
    test::TiffSpec tall, reference;
  } cases[] = {
      {"CMYK, deflate", cmyk_spec, cmyk_spec},
      {"bilevel, CCITT G4", fax_spec, fax_spec},
      {"bilevel, CCITT G3", fax_spec, fax_spec},
      {"separate RGB planes", planar_spec, {.width = kW, .height = kH, .data = rgb}},
  };
  cases[0].tall.compression = 8;
  cases[1].tall.compression = 4;
  cases[2].tall.compression = 3;
  for (auto& c : cases) {
    c.tall.rows_per_strip = kH;
    auto tall = decode_image(test::make_tiff(c.tall));
    auto reference = decode_image(test::make_tiff(c.reference));
    ASSERT_TRUE(tall) << c.what << ": " << tall.error().message();
    ASSERT_TRUE(reference) << reference.error().message();
    EXPECT_TRUE(std::ranges::equal(tall->image.bytes(), reference->image.bytes())) << c.what;
  }
  // Bilevel, MinIsWhite: a set bit is black.
  auto fax = decode_image(test::make_tiff(cases[1].tall));
  ASSERT_TRUE(fax);
  for (uint32_t y : {0u, 50u, kH - 1}) {
    for (uint32_t x : {0u, 7u, 14u, 12345u, kW - 1}) {
      EXPECT_EQ(fax->image.row(y)[3 * x], (x / 7 + y) % 3 == 0 ? 0 : 255) << x << "," << y;
    }
  }
}

// A legitimate picture in one tall strip costs what its rows cost: no buffer of the strip, nor a
// raster of a large part of the picture, beside the picture itself.
TEST(HostileTiff, TallStripCostsLittleBesideThePicture) {
  constexpr uint32_t kW = 8000, kH = 2000;
  Buf cmyk(size_t(kW) * kH * 4);
  for (size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = uint8_t(i / 4 % kW / 64 + i % 4 * 40);
  const Buf file = test::make_tiff({.width = kW,
                                    .height = kH,
                                    .spp = 4,
                                    .photometric = 5,
                                    .data = cmyk,
                                    .compression = 8,
                                    .rows_per_strip = kH});
  cmyk = {};
  const int64_t picture = int64_t(kW) * kH * 3;
  expect_cheap_success(file, picture + (24 << 20), "CMYK in one strip");
}

// A strip of fax data that is garbage fails where the decoder first complains, instead of
// opening as whatever the decoder made of it.
TEST(HostileTiff, GarbageFaxStripsFail) {
  constexpr uint32_t kSide = 4000;
  Buf garbage(186);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 2654435761u >> 13);
  const test::TiffBuilder b(false);
  for (uint16_t compression : {2, 3, 4}) {
    auto build = [&](uint32_t data_at) {
      return b.build(
          {{b.long_(256, kSide), b.long_(257, kSide), b.short_(258, 1), b.short_(259, compression),
            b.short_(262, 0), b.long_(273, data_at), b.short_(277, 1), b.long_(278, kSide),
            b.long_(279, uint32_t(garbage.size()))}});
    };
    Buf file = build(uint32_t(build(0).size()));
    file.insert(file.end(), garbage.begin(), garbage.end());
    expect_cheap_failure(file, 32 << 20,
                         "image error: ", "compression " + std::to_string(compression));
  }
}

// Tall strips holding a few bytes instead of their data fail at their first row, before any
// buffer of a strip's size.
TEST(HostileTiff, TallStripsWithoutDataFailAtTheirFirstRow) {
  constexpr uint32_t kSide = 8000;
  const struct {
    const char* what;
    Buf file;
  } cases[] = {
      {"CMYK, one strip", tiff_with_units(kSide, 4, 5, 1, 0, 1, 8, 1)},
      {"separate RGB planes, one strip each", tiff_with_units(kSide, 3, 2, 2, 0, 3, 8, 3)},
  };
  for (const auto& c : cases) {
    expect_cheap_failure(c.file, 32 << 20, "image error: ", c.what);
  }
}

// ---- TIFF layouts read without holding the file twice or decoding a strip twice

// A classic little-endian TIFF of one directory built from `ifd(data_at)`, followed by `data`.
Buf tiff_around(const std::function<test::TIfd(uint32_t)>& ifd, const Buf& data,
                bool big_endian = false) {
  const test::TiffBuilder b(big_endian);
  Buf file = b.build(ifd(uint32_t(b.build(ifd(0)).size())));
  file.insert(file.end(), data.begin(), data.end());
  return file;
}

Buf fast_zlib(const Buf& raw) {
  uLongf len = compressBound(uLong(raw.size()));
  Buf out(len);
  compress2(out.data(), &len, raw.data(), uLong(raw.size()), 1);
  out.resize(len);
  return out;
}

// The picture as libtiff's own RGBA reader gives it, top row first, as RGB8 (opaque pictures).
std::optional<Buf> libtiff_rgb(const Buf& file) {
  char path[] = "/tmp/bw-libtiff-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
  TIFF* t = TIFFOpen(path, "r");
  std::optional<Buf> out;
  uint32_t w = 0, h = 0;
  if (t != nullptr && TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w) &&
      TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h)) {
    std::vector<uint32_t> raster(size_t(w) * h);
    if (TIFFReadRGBAImageOriented(t, w, h, raster.data(), ORIENTATION_TOPLEFT, 1)) {
      out.emplace(size_t(w) * h * 3);
      for (size_t i = 0; i < raster.size(); ++i) {
        (*out)[3 * i] = uint8_t(TIFFGetR(raster[i]));
        (*out)[3 * i + 1] = uint8_t(TIFFGetG(raster[i]));
        (*out)[3 * i + 2] = uint8_t(TIFFGetB(raster[i]));
      }
    }
  }
  if (t != nullptr) TIFFClose(t);
  std::remove(path);
  return out;
}

// A strip is decoded straight from the file's bytes: a picture in one large deflate strip costs
// the picture and no copy of the strip.
TEST(HostileTiff, OneStripIsReadFromTheFileNotCopied) {
  constexpr uint32_t kSide = 4000;
  Buf grey(size_t(kSide) * kSide);
  for (size_t i = 0; i < grey.size(); ++i) {
    uint32_t v = uint32_t(i) * 2654435761u;
    v ^= v >> 15;
    v *= 0x2C1B3C6Du;
    grey[i] = uint8_t(v >> 24);
  }
  const Buf file = test::make_tiff({.width = kSide,
                                    .height = kSide,
                                    .spp = 1,
                                    .photometric = 1,
                                    .data = grey,
                                    .compression = 8,
                                    .rows_per_strip = kSide});
  ASSERT_GT(file.size(), grey.size() / 2);  // detail that deflate cannot shrink much
  // Memory freed while the file was made (or by an earlier decode) could hide a copy.
  malloc_trim(0);
  const int64_t picture = int64_t(kSide) * kSide * 3;
  expect_cheap_success(file, picture + int64_t(file.size()) / 2, "grey in one deflate strip");
  auto d = decode_image(file);
  ASSERT_TRUE(d) << d.error().message();
  for (size_t i : {size_t(0), size_t(12345), grey.size() - 1}) {
    EXPECT_EQ(d->image.bytes()[3 * i + 1], grey[i]) << i;
  }
}

// A file claiming far larger strips or tiles than it holds is refused before it has a buffer for
// them, however large: 61816 samples a pixel over 1282 x 2050 in 166 bytes (a band of 16 of its
// stored rows would be 2.4 GB), a tile of 48 MB without data, separate planes in tiles of 16 MB
// holding 16 bytes each, and one deflate strip of 4 MB in a stream of a few bytes.
TEST(HostileTiff, StripsAndTilesClaimingMoreThanTheFileHoldsAreRefusedBeforeTheirBuffers) {
  const Buf samples = test::many_samples_tiff();
  const test::TiffBuilder b(false);
  const Buf packed = fast_zlib(Buf(64, 0));
  const struct {
    const char* what;
    Buf file;
    const char* text;
    int64_t picture;  // its bytes as RGB8, had before any strip or tile is read
  } cases[] = {
      {"61816 samples a pixel", samples, "image error: too little data in strip 0",
       1282 * 2050 * 3},
      {"a tile without data", tiff_with_units(8000, 3, 2, 1, 4096, 4, 0, 0),
       "image error: too little data in tile 0", 8000 * 8000 * 3},
      {"separate planes in tiles", tiff_with_units(8000, 3, 2, 2, 4096, 12, 16, 12),
       "image error: too little data in tile 0", 8000 * 8000 * 3},
      {"one deflate strip",
       tiff_around(
           [&](uint32_t at) {
             return test::TIfd{{b.long_(256, 2000), b.long_(257, 2000), b.short_(258, 8),
                                b.short_(259, COMPRESSION_ADOBE_DEFLATE),
                                b.short_(262, PHOTOMETRIC_MINISBLACK), b.long_(273, at),
                                b.long_(278, 2000), b.long_(279, uint32_t(packed.size()))}};
           },
           packed),
       "image error: too little data in strip 0", 2000 * 2000 * 3},
  };
  for (const auto& c : cases) {
    std::string text;
    const bool held = test::with_address_room(c.picture + (int64_t(32) << 20),
                                              [&] { text = error_text(c.file); });
    EXPECT_EQ(text, c.text) << c.what << (held ? "" : " (address space not held)");
  }
}

// A layout whose strips or tiles decode to far more than the picture they show is refused where
// the layout is read, before any buffer, whatever its codec: strips of 65535 samples a pixel
// (zstd or LZMA, whose output their input does not bound) or of 20 samples of 16 bits over 5000 x
// 5000, refused for their samples, the strips being no larger than the picture; tiles of 4 Mi x 16
// over a picture of 16 x 16 or down one 16 pixels wide (zstd, deflate, and separate planes), and
// bilevel tiles each within the bound of a tile but together far past the picture's.
TEST(HostileTiff, LayoutsCostingFarMoreThanTheirPictureAreRefusedBeforeTheirBuffers) {
  constexpr uint32_t kWide = 30000, kTileW = 4u << 20;
  const Buf zstd = test::zstd_zeros(uint64_t(kWide) * 65535);
  const Buf packed = fast_zlib(Buf(size_t(kTileW) * 16, 0));
  const struct {
    const char* what;
    test::TiffLayout layout;
    Buf unit;
    const char* text;
  } cases[] = {
      {"65535 samples a pixel, zstd",
       {.width = kWide, .height = 1, .spp = 65535, .photometric = 2, .compression = 50000},
       zstd,
       "image error: too many samples a pixel: 65535 of 8 bits, 65535 bytes a pixel (1967 MB for "
       "30000 × 1 pixels)"},
      {"65535 samples of 16 bits, zstd",
       {.width = kWide,
        .height = 1,
        .spp = 65535,
        .bps = 16,
        .photometric = 2,
        .compression = 50000},
       zstd,
       "image error: too many samples a pixel: 65535 of 16 bits, 131070 bytes a pixel (3933 MB for "
       "30000 × 1 pixels)"},
      {"65535 samples a pixel, LZMA",
       {.width = kWide, .height = 1, .spp = 65535, .photometric = 1, .compression = 34925},
       Buf(64, 0),
       "image error: too many samples a pixel: 65535 of 8 bits, 65535 bytes a pixel (1967 MB for "
       "30000 × 1 pixels)"},
      {"20 samples of 16 bits over 5000 x 5000, LZMA",
       {.width = 5000,
        .height = 5000,
        .spp = 20,
        .bps = 16,
        .photometric = 1,
        .compression = 34925},
       Buf(64, 0),
       "image error: too many samples a pixel: 20 of 16 bits, 40 bytes a pixel (1000 MB for 5000 "
       "× 5000 pixels)"},
      {"tiles of 4 Mi x 16 over 16 x 16, zstd",
       {.compression = 50000, .tile_width = kTileW, .tile_length = 16},
       test::zstd_zeros(uint64_t(kTileW) * 16),
       "image error: tiles far larger than the picture (68 MB each for 16 × 16 pixels)"},
      {"tiles of 4 Mi x 16 down 16 x 30000, deflate",
       {.height = kWide, .compression = 8, .tile_width = kTileW, .tile_length = 16},
       packed,
       "image error: tiles far larger than the picture (68 MB each for 16 × 30000 pixels)"},
      {"separate RGBA planes in tiles of 4 Mi x 16 down 16 x 30000, zstd",
       {.height = kWide,
        .spp = 4,
        .photometric = 2,
        .planar = 2,
        .compression = 50000,
        .tile_width = kTileW,
        .tile_length = 16},
       test::zstd_zeros(uint64_t(kTileW) * 16),
       "image error: tiles far larger than the picture (68 MB each for 16 × 30000 pixels)"},
      {"bilevel tiles of 4 Mi x 16 down 16 x 2000, zstd",
       {.height = 2000,
        .bps = 1,
        .photometric = 0,
        .compression = 50000,
        .tile_width = kTileW,
        .tile_length = 16},
       test::zstd_zeros(uint64_t(kTileW) * 2),
       "image error: tiles far larger than the picture (1049 MB in all for 16 × 2000 pixels)"},
      // Within a common unit's pixels and bytes each, but not as common writers cut a row.
      {"tiles of 16 x 1 Mi across 30000 x 16, zstd",
       {.width = kWide, .compression = 50000, .tile_width = 16, .tile_length = 1u << 20},
       test::zstd_zeros(uint64_t(16) << 20),
       "image error: tiles far larger than the picture (32 GB in all for 30000 × 16 pixels)"},
      {"tiles of 4096 x 1024 of 16 samples of 16 bits across 30000 x 16, zstd",
       {.width = kWide,
        .spp = 16,
        .bps = 16,
        .compression = 50000,
        .tile_width = 4096,
        .tile_length = 1024},
       test::zstd_zeros(uint64_t(128) << 20),
       "image error: tiles far larger than the picture (1074 MB in all for 30000 × 16 pixels)"},
  };
  for (const auto& c : cases) {
    const Buf file = test::same_units_tiff(c.layout, c.unit);
    const int64_t picture = int64_t(c.layout.width) * c.layout.height * 3;
    std::string text;
    const bool held =
        test::with_address_room(picture + (int64_t(32) << 20), [&] { text = error_text(file); });
    EXPECT_EQ(text, c.text) << c.what << (held ? "" : " (address space not held)");
  }
}

// Layouts within the bound open, and convert only what the picture shows: a 16 x 16 bilevel
// picture in one tile of 4 Mi x 16 (8 MiB) costs its tile, not a band of 4 Mi columns; a 4200 x
// 3000 CMYK picture in one deflate tile of 4208 x 4208 (71 MB, as some writers make one tile of a
// picture) decodes to the pixels of its strip twin.
TEST(HostileTiff, LayoutsWithinTheBoundOpenConvertingWhatThePictureShows) {
  const Buf bilevel = test::same_units_tiff(
      {.bps = 1, .photometric = 0, .compression = 50000, .tile_width = 4u << 20, .tile_length = 16},
      test::zstd_zeros(uint64_t(1) << 23));
  auto d = decode_image(bilevel);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(std::ranges::all_of(d->image.bytes(), [](uint8_t v) { return v == 255; }));
  expect_cheap_success(bilevel, int64_t(24) << 20, "bilevel 16 x 16 in a tile of 4 Mi x 16");

  constexpr uint32_t kW = 4200, kH = 3000, kTile = 4208;
  Buf cmyk(size_t(kW) * kH * 4);
  for (size_t i = 0; i < cmyk.size(); ++i) cmyk[i] = uint8_t(i / 4 % kW / 33 * 5 + i % 4 * 40);
  const test::TiffSpec strips{.width = kW,
                              .height = kH,
                              .spp = 4,
                              .photometric = PHOTOMETRIC_SEPARATED,
                              .data = cmyk,
                              .rows_per_strip = 64};
  test::TiffSpec tile = strips;
  tile.tiled = true;
  tile.tile_side = kTile;
  tile.compression = COMPRESSION_ADOBE_DEFLATE;
  auto want = decode_image(test::make_tiff(strips));
  auto got = decode_image(test::make_tiff(tile));
  ASSERT_TRUE(want) << want.error().message();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(std::ranges::equal(got->image.bytes(), want->image.bytes()));
}

// Tiles as large as common writers make, over a picture smaller than them, open with the pixels
// of their strip twin: one tile (8-bit RGB in deflate tiles of 4096
// x 4096 over 1200 x 900 and 200 x 200, 16-bit RGBA in tiles of 2048 x 2048 over 1000 x 1000), and
// a row of them, as `vips tiffsave --tile --tile-width 4096` and tifffile write a picture a little
// wider than a tile (16-bit RGB and RGBA over 5000 x 300) or three tiles wide (12000 x 200).
TEST(HostileTiff, CommonTilesOverASmallerPictureOpen) {
  const struct {
    uint32_t width, height, tile;
    uint16_t spp, bps;
  } cases[] = {{1200, 900, 4096, 3, 8},  {200, 200, 4096, 3, 8},   {1000, 1000, 2048, 4, 16},
               {5000, 300, 4096, 3, 16}, {5000, 300, 4096, 4, 16}, {12000, 200, 4096, 4, 16}};
  for (const auto& c : cases) {
    Buf data(size_t(c.width) * c.height * c.spp * c.bps / 8);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i / 7 % 251 + i % 3 * 40);
    const test::TiffSpec strips{.width = c.width,
                                .height = c.height,
                                .spp = c.spp,
                                .bps = c.bps,
                                .data = data,
                                .compression = COMPRESSION_ADOBE_DEFLATE,
                                .extra_alpha = uint16_t(c.spp == 4 ? 2 : 0)};
    test::TiffSpec tiles = strips;
    tiles.tiled = true;
    tiles.tile_side = c.tile;
    const std::string what = std::to_string(c.width) + " x " + std::to_string(c.height) +
                             " in tiles of " + std::to_string(c.tile);
    auto want = decode_image(test::make_tiff(strips));
    auto got = decode_image(test::make_tiff(tiles));
    ASSERT_TRUE(want) << what << ": " << want.error().message();
    ASSERT_TRUE(got) << what << ": " << got.error().message();
    EXPECT_TRUE(std::ranges::equal(got->image.bytes(), want->image.bytes())) << what;
  }
}

// Every strip and tile is judged for the data it can decode from before any is read: a file cut
// short after its fifth strip or tile, or missing a later plane, is refused naming the first one
// short of data, before a buffer of the picture's rows.
TEST(HostileTiff, EveryStripAndTileIsJudgedForItsData) {
  constexpr uint32_t kSide = 4000;
  const struct {
    const char* what;
    test::TiffLayout layout;
    size_t unit;
    const char* text;
  } cases[] = {
      {"strips",
       {.width = kSide, .height = kSide, .rows_per_strip = 16, .units_present = 5},
       kSide * 16,
       "image error: too little data in strip 5"},
      {"tiles",
       {.width = kSide, .height = kSide, .tile_width = 256, .tile_length = 256, .units_present = 5},
       256 * 256,
       "image error: too little data in tile 5"},
      {"the third of separate planes",
       {.width = kSide,
        .height = kSide,
        .spp = 3,
        .photometric = 2,
        .planar = 2,
        .rows_per_strip = 16,
        .units_present = 505},
       kSide * 16,
       "image error: too little data in strip 505"},
  };
  for (const auto& c : cases) {
    const Buf file = test::same_units_tiff(c.layout, Buf(c.unit, 0x80));
    std::string text;
    const bool held = test::with_address_room(int64_t(kSide) * kSide * 3 + (int64_t(16) << 20),
                                              [&] { text = error_text(file); });
    EXPECT_EQ(text, c.text) << c.what << (held ? "" : " (address space not held)");
  }
}

// A deflate stream that ends before its strip is full says so and names the strip, whether the
// strip is decoded whole or a scanline at a time, and whether the stream is cut off (zlib itself
// gives no text for it) or a whole stream of fewer bytes than the strip.
TEST(HostileTiff, DeflateStripEndingEarlySaysWhere) {
  const test::TiffBuilder b(false);
  for (const bool cut : {true, false})
    for (const auto& [side, strips] : {std::pair{64u, 2u}, std::pair{3000u, 1u}}) {
      const uint32_t rows = side / strips;
      Buf data;
      std::vector<uint32_t> at, count;
      for (uint32_t s = 0; s < strips; ++s) {
        Buf px(size_t(side) * rows);
        for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 31 ^ i / side * 7 ^ s);
        const bool last = s + 1 == strips;
        if (last && !cut) px.resize(px.size() / 2);
        Buf stream = fast_zlib(px);
        if (last && cut) stream.resize(stream.size() / 2);
        at.push_back(uint32_t(data.size()));
        count.push_back(uint32_t(stream.size()));
        data.insert(data.end(), stream.begin(), stream.end());
      }
      const Buf file = tiff_around(
          [&](uint32_t base) {
            Buf offsets, counts;
            for (uint32_t s = 0; s < strips; ++s) {
              const Buf o = b.u32(base + at[s]), n = b.u32(count[s]);
              offsets.insert(offsets.end(), o.begin(), o.end());
              counts.insert(counts.end(), n.begin(), n.end());
            }
            return test::TIfd{{b.long_(256, side),
                               b.long_(257, side),
                               b.short_(258, 8),
                               b.short_(259, COMPRESSION_ADOBE_DEFLATE),
                               b.short_(262, PHOTOMETRIC_MINISBLACK),
                               {273, 4, strips, offsets},
                               b.long_(278, rows),
                               {279, 4, strips, counts}}};
          },
          data);
      EXPECT_EQ(error_text(file), "image error: damaged or cut short: the deflate data of strip " +
                                      std::to_string(strips - 1) + " ends early")
          << side << " x " << side << (cut ? ", cut off" : ", a whole stream");
    }
}

// YCbCr subsampled hs x vs (deflate): rows of sampling blocks, hs x vs Y then Cb and Cr.
Buf ycbcr_tiff(uint32_t w, uint32_t h, uint32_t rows_per_strip, uint16_t hs = 2, uint16_t vs = 2) {
  const uint32_t bw = (w + hs - 1) / hs, bh = (h + vs - 1) / vs;
  const size_t block = size_t(hs) * vs + 2;
  Buf blocks(size_t(bw) * bh * block);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const size_t at = i / block, k = i % block;
    blocks[i] = uint8_t(k < block - 2 ? at % bw * 3 + at / bw * 5 + k * 9
                                      : 128 + int((at * 7 + k * 13) % 61) - 30);
  }
  const uint32_t strips = (h + rows_per_strip - 1) / rows_per_strip;
  const size_t strip_raw = size_t((rows_per_strip + vs - 1) / vs) * bw * block;
  Buf data;
  std::vector<uint32_t> sizes;
  for (uint32_t s = 0; s < strips; ++s) {
    const size_t from = s * strip_raw, to = std::min(blocks.size(), from + strip_raw);
    const Buf packed = fast_zlib(Buf(blocks.begin() + long(from), blocks.begin() + long(to)));
    sizes.push_back(uint32_t(packed.size()));
    data.insert(data.end(), packed.begin(), packed.end());
  }
  const test::TiffBuilder b(false);
  auto longs = [&](const std::vector<uint32_t>& v) {
    Buf out;
    for (uint32_t x : v) {
      const Buf e = b.u32(x);
      out.insert(out.end(), e.begin(), e.end());
    }
    return out;
  };
  return tiff_around(
      [&](uint32_t at) {
        std::vector<uint32_t> offsets;
        for (uint32_t s = 0; s < strips; ++s) {
          offsets.push_back(at);
          at += sizes[s];
        }
        Buf bps, sub;
        for (int i = 0; i < 3; ++i) bps.insert(bps.end(), {8, 0});
        sub = {uint8_t(hs), 0, uint8_t(vs), 0};
        return test::TIfd{{b.long_(256, w),
                           b.long_(257, h),
                           {258, 3, 3, bps},
                           b.short_(259, 8),
                           b.short_(262, 6),
                           {273, 4, strips, longs(offsets)},
                           b.short_(277, 3),
                           b.long_(278, rows_per_strip),
                           {279, 4, strips, longs(sizes)},
                           b.short_(284, 1),
                           {530, 3, 2, sub}}};
      },
      data);
}

// A deflate stream that goes on past its strip or tile with a match reaching across its end (of
// flat bytes, all matches) fills the strip or tile exactly on every reader, those where libtiff
// decodes the strips or tiles, or converts them, included: the pixels of the streams that end
// there.
TEST(HostileTiff, DeflateStreamsGoingOnFillTheirUnitOnEveryReader) {
  constexpr uint32_t kSide = 64;
  auto flat = [](uint32_t pixels, std::initializer_list<uint8_t> px) {
    Buf out;
    for (uint32_t i = 0; i < pixels; ++i) out.insert(out.end(), px);
    return out;
  };
  const test::TiffSpec rgb{.width = kSide,
                           .height = kSide,
                           .data = flat(kSide * kSide, {200, 100, 50}),
                           .compression = COMPRESSION_ADOBE_DEFLATE,
                           .rows_per_strip = 16};
  test::TiffSpec planar_tiles = rgb, planar_strips = rgb, tiles = rgb, grey16 = rgb;
  planar_tiles.planar = planar_tiles.tiled = true;
  planar_tiles.tile_side = 32;
  planar_strips.planar = true;
  tiles.tiled = true;
  grey16.tiled = true;
  grey16.tile_side = 32;
  grey16.spp = 1;
  grey16.bps = 16;
  grey16.photometric = PHOTOMETRIC_MINISBLACK;
  grey16.sample_format = SAMPLEFORMAT_INT;
  grey16.data = flat(kSide * kSide, {0x56, 0x34});
  test::TiffSpec grey_alpha16 = grey16;
  grey_alpha16.spp = 2;
  grey_alpha16.extra_alpha = EXTRASAMPLE_UNASSALPHA;
  grey_alpha16.data = flat(kSide * kSide, {0x56, 0x34, 0xF0, 0x7F});
  test::TiffSpec cmyk_tiles = tiles;
  cmyk_tiles.spp = 4;
  cmyk_tiles.photometric = PHOTOMETRIC_SEPARATED;
  cmyk_tiles.data = flat(kSide * kSide, {20, 40, 60, 30});
  const struct {
    const char* what;
    Buf file;
    bool tiled = false;
  } cases[] = {
      {"separate planes in tiles", test::make_tiff(planar_tiles), true},
      {"signed 16-bit grey tiles", test::make_tiff(grey16), true},
      {"signed 16-bit grey and alpha tiles", test::make_tiff(grey_alpha16), true},
      {"CMYK tiles", test::make_tiff(cmyk_tiles), true},
      {"RGB tiles", test::make_tiff(tiles), true},
      {"separate planes in strips", test::make_tiff(planar_strips)},
      {"RGB strips", test::make_tiff(rgb)},
      // (Strips of 2 rows ending the picture on half a row of sampling blocks: libtiff's own
      // reader decodes them, each whole.)
      {"subsampled YCbCr strips", ycbcr_tiff(16, 15, 2)},
  };
  for (const auto& c : cases) {
    // Each strip or tile flat, of its own value: the stream of it, and one going on past it.
    Buf ending = c.file, going_on = c.file;
    const size_t units = tag_values(c.file, c.tiled ? 324 : 273).at.size();
    for (size_t i = 0; i < units; ++i) {
      const StoredUnit unit(c.file, c.tiled, i);
      Buf flat(zlib_inflate(unit.bytes(c.file)).size(), uint8_t(0x35 + 7 * i));
      unit.replace(ending, zlib_deflate(flat));
      flat.insert(flat.end(), flat.begin(), flat.end());
      unit.replace(going_on, zlib_deflate(flat));
    }
    auto want = decode_image(ending);
    ASSERT_TRUE(want) << c.what << ": " << want.error().message();
    auto got = decode_image(going_on);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    size_t differ = 0;
    for (size_t i = 0; i < got->image.bytes().size(); i += 3) {
      differ += !std::equal(got->image.bytes().begin() + long(i),
                            got->image.bytes().begin() + long(i + 3),
                            want->image.bytes().begin() + long(i));
    }
    EXPECT_EQ(differ, 0u) << c.what << ": pixels unlike the streams ending with their unit";
  }
}

// Subsampled YCbCr (not JPEG) is read a strip at a time, each strip decoded once however tall:
// the pixels libtiff's own reader gives, and no raster or buffer of the whole strip.
TEST(HostileTiff, SubsampledYcbcrStripsAreDecodedOnce) {
  const std::pair<uint16_t, uint16_t> samplings[] = {{2, 2}, {2, 1}, {4, 2}, {4, 4},
                                                     {1, 2}, {4, 1}, {1, 1}};
  for (const auto& [hs, vs] : samplings) {
    for (const auto& [w, h, rows] : {std::tuple{38u, 24u, 8u}, std::tuple{37u, 24u, 24u},
                                     std::tuple{37u, 21u, 21u}, std::tuple{39u, 21u, 8u}}) {
      const Buf file = ycbcr_tiff(w, h, rows, hs, vs);
      auto d = decode_image(file);
      const auto reference = libtiff_rgb(file);
      ASSERT_TRUE(reference);
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_TRUE(std::ranges::equal(d->image.bytes(), *reference))
          << hs << " x " << vs << ": " << w << " x " << h << ", strips of " << rows;
    }
  }
  constexpr uint32_t kSide = 4000;
  expect_cheap_success(ycbcr_tiff(kSide, kSide, kSide), int64_t(kSide) * kSide * 3 + (16 << 20),
                       "YCbCr 2 x 2 in one strip");
}

// An old-style JPEG TIFF (compression 6) whose one strip is the whole JPEG stream, pointed at by
// JPEGInterchangeFormat too: grey, or YCbCr 2 x 2 from RGB.
Buf ojpeg_tiff(const Buf& jpeg, uint32_t w, uint32_t h, bool grey,
               const std::function<void(test::TIfd&)>& edit = {}) {
  const test::TiffBuilder b(false);
  return tiff_around(
      [&](uint32_t at) {
        Buf bps;
        for (int i = 0; i < 3; ++i) bps.insert(bps.end(), {8, 0});
        test::TIfd ifd{{b.long_(256, w), b.long_(257, h)}};
        ifd.entries.push_back(grey ? b.short_(258, 8) : test::TEntry{258, 3, 3, bps});
        ifd.entries.push_back(b.short_(259, 6));
        ifd.entries.push_back(b.short_(262, grey ? 1 : 6));
        ifd.entries.push_back(b.long_(273, at));
        ifd.entries.push_back(b.short_(277, grey ? 1 : 3));
        ifd.entries.push_back(b.long_(278, h));
        ifd.entries.push_back(b.long_(279, uint32_t(jpeg.size())));
        ifd.entries.push_back(b.short_(284, 1));
        ifd.entries.push_back(b.long_(513, at));
        ifd.entries.push_back(b.long_(514, uint32_t(jpeg.size())));
        if (!grey) ifd.entries.push_back({530, 3, 2, {2, 0, 2, 0}});
        if (edit) edit(ifd);
        return ifd;
      },
      jpeg);
}

// Old-style JPEG opens, grey as well as colour: grey as the JPEG itself decodes, colour as
// libtiff's own reader converts it.
TEST(HostileTiff, OldStyleJpegOpens) {
  for (const auto& [w, h] : {std::pair{64u, 48u}, std::pair{37u, 29u}}) {
    const Buf px = busy_pixels(w, h);
    Buf grey_px(size_t(w) * h);
    for (size_t i = 0; i < grey_px.size(); ++i) grey_px[i] = px[3 * i];
    const Buf grey_jpeg =
        test::make_jpeg({.width = w, .height = h, .components = 1, .pixels = grey_px});
    auto grey = decode_image(ojpeg_tiff(grey_jpeg, w, h, true));
    auto direct = decode_image(grey_jpeg);
    ASSERT_TRUE(grey) << w << " x " << h << ": " << grey.error().message();
    ASSERT_TRUE(direct);
    EXPECT_TRUE(std::ranges::equal(grey->image.bytes(), direct->image.bytes()));

    const Buf colour_file =
        ojpeg_tiff(test::make_jpeg({.width = w, .height = h, .pixels = px}), w, h, false);
    auto colour = decode_image(colour_file);
    ASSERT_TRUE(colour) << colour.error().message();
    const auto reference = libtiff_rgb(colour_file);
    ASSERT_TRUE(reference);
    EXPECT_TRUE(std::ranges::equal(colour->image.bytes(), *reference)) << w << " x " << h;
  }
}

// A large old-style JPEG in one strip is decoded once, a row of MCUs at a time; one whose data
// ends after its first rows fails there, without going through the rest of the picture.
TEST(HostileTiff, OldStyleJpegStripIsDecodedOnce) {
  constexpr uint32_t kSide = 4000;
  auto sample = [](uint32_t x, uint32_t y) { return uint8_t((x / 8 + y / 8) * 9); };
  const Buf jpeg = test::make_jpeg({.width = kSide, .height = kSide, .sample = sample});
  const int64_t picture = int64_t(kSide) * kSide * 3;
  const Buf file = ojpeg_tiff(jpeg, kSide, kSide, false);
  expect_cheap_success(file, picture + (16 << 20), "old-style JPEG in one strip");
  auto d = decode_image(file);
  ASSERT_TRUE(d) << d.error().message();
  const auto reference = libtiff_rgb(file);
  ASSERT_TRUE(reference);
  EXPECT_TRUE(std::ranges::equal(d->image.bytes(), *reference));
  d = {};

  // The first row of MCUs alone, under the same header, then the end marker.
  Buf cut = test::make_jpeg({.width = kSide, .height = 16, .sample = sample});
  cut.resize(cut.size() - 2);
  const size_t sof = find_marker(cut, 0xC0);
  cut[sof + 5] = uint8_t(kSide >> 8);
  cut[sof + 6] = uint8_t(kSide & 0xFF);
  cut.insert(cut.end(), {0xFF, 0xD9});
  // About 16 MiB goes to buffers whatever the damage; the whole strip would be 46 MiB.
  expect_cheap_failure(ojpeg_tiff(cut, kSide, kSide, false), 24 << 20,
                       "image error: Corrupt JPEG data", "old-style JPEG, cut");
}

// Tiles whose row is wider and taller than a band of the picture would allow open, turned or
// not: their rows go straight to the picture, or a slice of them at a time.
TEST(HostileTiff, WideTallTilesOpen) {
  constexpr uint32_t kW = 30000, kH = 2992, kTileW = 32;
  Buf tile(size_t(kTileW) * kH * 3);
  for (size_t i = 0; i < tile.size(); ++i) {
    const size_t px = i / 3;
    tile[i] = uint8_t(px % kTileW * 7 + px / kTileW / 13 + i % 3 * 80);
  }
  const Buf packed = fast_zlib(tile);
  const uint32_t across = (kW + kTileW - 1) / kTileW;
  const test::TiffBuilder b(false);
  for (uint16_t orientation : {1, 3, 6}) {
    const Buf file = tiff_around(
        [&](uint32_t at) {
          Buf bps, offsets, counts;
          for (int i = 0; i < 3; ++i) bps.insert(bps.end(), {8, 0});
          for (uint32_t i = 0; i < across; ++i) {
            for (const auto& [v, out] :
                 {std::pair{at, &offsets}, std::pair{uint32_t(packed.size()), &counts}}) {
              const Buf e = b.u32(v);
              out->insert(out->end(), e.begin(), e.end());
            }
          }
          return test::TIfd{{b.long_(256, kW),
                             b.long_(257, kH),
                             {258, 3, 3, bps},
                             b.short_(259, 8),
                             b.short_(262, 2),
                             b.short_(274, orientation),
                             b.short_(277, 3),
                             b.short_(284, 1),
                             b.long_(322, kTileW),
                             b.long_(323, kH),
                             {324, 4, across, offsets},
                             {325, 4, across, counts}}};
        },
        packed);
    auto d = decode_image(file);
    ASSERT_TRUE(d) << "orientation " << orientation << ": " << d.error().message();
    const Image& img = d->image;
    for (uint32_t y : {0u, 1500u, kH - 1}) {
      for (uint32_t x : {0u, 31u, 12345u, kW - 1}) {
        // Where stored (x, y) lands.
        uint32_t ux = x, uy = y;
        if (orientation == 3) ux = kW - 1 - x, uy = kH - 1 - y;
        if (orientation == 6) ux = kH - 1 - y, uy = x;
        for (uint32_t c = 0; c < 3; ++c) {
          EXPECT_EQ(img.row(uy)[3 * ux + c], tile[(size_t(y) * kTileW + x % kTileW) * 3 + c])
              << "orientation " << orientation << " at " << x << "," << y;
        }
      }
    }
  }
}

// ---- JPEG segments and the one damage rule

// APP1 and APP2 segments that hold no metadata the program reads are read away, not kept: a file
// of thousands of them costs no memory beside the picture (libjpeg's own saving kept them all,
// each appended by walking the list of those before it).
TEST(HostileJpeg, SegmentsNotReadAreNotKept) {
  Buf junk(4000, 'j');
  std::vector<std::pair<int, Buf>> markers;
  for (int i = 0; i < 3000; ++i) markers.push_back({i % 2 ? 0xE2 : 0xE1, junk});
  markers.push_back({0xE1, [] {
                       Buf b = {'E', 'x', 'i', 'f', 0, 0};
                       const Buf e = test::exif_with_orientation(6);
                       b.insert(b.end(), e.begin(), e.end());
                       return b;
                     }()});
  const Buf file = test::make_jpeg({.width = 16, .height = 16, .markers = markers});
  ASSERT_GT(file.size(), size_t(10) << 20);
  malloc_trim(0);
  expect_cheap_success(file, 3 << 20, "12 MB of APP1 and APP2 segments");
  auto d = decode_image(file);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->orientation, 6);
  EXPECT_FALSE(d->metadata.icc || d->metadata.xmp);
}

// One rule for damaged JPEG data, by libjpeg's message codes, whether libjpeg runs here or inside
// libtiff: extra bytes before a marker leave the pixels intact, in a JPEG file and in a TIFF's
// JPEG data alike; a stream cut short fails both.
TEST(HostileTiff, JpegDamageRuleIsTheJpegFilesRule) {
  constexpr uint32_t kW = 32, kH = 16;
  const Buf px = busy_pixels(kW, kH);
  for (const bool grey : {true, false}) {
    Buf samples = px;
    if (grey) samples.resize(size_t(kW) * kH);
    const Buf jpeg =
        test::make_jpeg({.width = kW, .height = kH, .components = grey ? 1 : 3, .pixels = samples});
    Buf padded = jpeg;
    padded.insert(padded.end() - 2, {0x00, 0x12, 0x34});
    auto plain = decode_image(ojpeg_tiff(jpeg, kW, kH, grey));
    ASSERT_TRUE(plain) << plain.error().message();
    auto extra = decode_image(ojpeg_tiff(padded, kW, kH, grey));
    ASSERT_TRUE(extra) << grey << ": " << extra.error().message();
    EXPECT_TRUE(std::ranges::equal(extra->image.bytes(), plain->image.bytes()));
    EXPECT_EQ(error_text(padded), "ok");

    const Buf cut = cut_keeping_eoi(jpeg, 40);
    const std::string in_tiff = error_text(ojpeg_tiff(cut, kW, kH, grey));
    EXPECT_TRUE(error_text(cut).starts_with("image error: Corrupt JPEG data")) << error_text(cut);
    EXPECT_TRUE(in_tiff.starts_with("image error: Corrupt JPEG data")) << in_tiff;
  }
}

// libtiff's JPEG codec hears only the first warning libjpeg gives: extra bytes before a marker
// there would hide damage after them, so in a new-style JPEG TIFF they fail the read.
TEST(HostileTiff, HarmlessFirstJpegWarningHidesNoDamage) {
  constexpr uint32_t kW = 32, kH = 16;
  Buf px = busy_pixels(kW, kH);
  Buf grey(size_t(kW) * kH);
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = px[3 * i];
  const Buf jpeg = test::make_jpeg({.width = kW, .height = kH, .components = 1, .pixels = grey});
  const auto tiff = [&](const Buf& strip) {
    const test::TiffBuilder b(false);
    return tiff_around(
        [&](uint32_t at) {
          test::TIfd ifd{{b.long_(256, kW), b.long_(257, kH), b.short_(258, 8), b.short_(259, 7),
                          b.short_(262, 1), b.long_(273, at), b.short_(277, 1), b.long_(278, kH),
                          b.long_(279, uint32_t(strip.size())), b.short_(284, 1)}};
          return ifd;
        },
        strip);
  };
  ASSERT_EQ(error_text(tiff(jpeg)), "ok");
  Buf padded = jpeg;
  for (size_t i = 2; i + 1 < padded.size(); ++i) {
    if (padded[i] == 0xFF && padded[i + 1] == 0xDA) {
      padded.insert(padded.begin() + ptrdiff_t(i), {0x00, 0x12, 0x34});
      break;
    }
  }
  const std::string cut = error_text(tiff(cut_keeping_eoi(padded, 40)));
  EXPECT_TRUE(cut.starts_with("image error: Corrupt JPEG data")) << cut;
}

// ---- JPEG strips and tiles coding less than the picture shows of them

// A new-style JPEG TIFF of w x h, grey or YCbCr (2 x 2), in tiles of `unit` x `unit` or strips of
// `unit` rows, each strip or tile a JPEG stream of its own: the stream of the strip or tile at
// (x0, y0), which shows cols x rows of the picture, is `code(index, x0, y0, cols, rows)`.
using UnitCoder = std::function<Buf(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)>;
Buf jpeg_units_tiff(uint32_t w, uint32_t h, bool grey, bool tiled, uint32_t unit,
                    const UnitCoder& code) {
  const test::TiffBuilder b(false);
  Buf data;
  std::vector<uint32_t> at, count;
  const uint32_t tw = tiled ? unit : w, th = unit;
  for (uint32_t y0 = 0; y0 < h; y0 += th) {
    for (uint32_t x0 = 0; x0 < w; x0 += tw) {
      const Buf s = code(uint32_t(at.size()), x0, y0, std::min(tw, w - x0), std::min(th, h - y0));
      at.push_back(uint32_t(data.size()));
      count.push_back(uint32_t(s.size()));
      data.insert(data.end(), s.begin(), s.end());
    }
  }
  return tiff_around(
      [&](uint32_t base) {
        Buf offsets, counts, bps;
        for (size_t i = 0; i < at.size(); ++i) {
          for (const auto& [v, out] :
               {std::pair{base + at[i], &offsets}, std::pair{count[i], &counts}}) {
            const Buf e = b.u32(v);
            out->insert(out->end(), e.begin(), e.end());
          }
        }
        for (int i = 0; i < (grey ? 1 : 3); ++i) bps.insert(bps.end(), {8, 0});
        const uint32_t n = uint32_t(at.size());
        test::TIfd ifd{{b.long_(256, w), b.long_(257, h)}};
        ifd.entries.push_back(grey ? b.short_(258, 8) : test::TEntry{258, 3, 3, bps});
        ifd.entries.push_back(b.short_(259, COMPRESSION_JPEG));
        ifd.entries.push_back(b.short_(262, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_YCBCR));
        if (!tiled) ifd.entries.push_back({273, 4, n, offsets});
        ifd.entries.push_back(b.short_(277, grey ? 1 : 3));
        if (!tiled) {
          ifd.entries.push_back(b.long_(278, unit));
          ifd.entries.push_back({279, 4, n, counts});
        }
        ifd.entries.push_back(b.short_(284, 1));
        if (tiled) {
          ifd.entries.push_back(b.long_(322, unit));
          ifd.entries.push_back(b.long_(323, unit));
          ifd.entries.push_back({324, 4, n, offsets});
          ifd.entries.push_back({325, 4, n, counts});
        }
        if (!grey) ifd.entries.push_back({530, 3, 2, {2, 0, 2, 0}});
        return ifd;
      },
      data);
}

// A JPEG stream of cols x rows of `px` (RGB, w wide) from (x0, y0), grey or colour; past the
// picture, its edge repeats.
Buf jpeg_of(const Buf& px, uint32_t w, uint32_t h, bool grey, uint32_t x0, uint32_t y0,
            uint32_t cols, uint32_t rows) {
  const int n = grey ? 1 : 3;
  Buf out(size_t(cols) * rows * n);
  for (uint32_t y = 0; y < rows; ++y) {
    for (uint32_t x = 0; x < cols; ++x) {
      const size_t from = (size_t(std::min(y0 + y, h - 1)) * w + std::min(x0 + x, w - 1)) * 3;
      for (int c = 0; c < n; ++c) out[(size_t(y) * cols + x) * n + c] = px[from + c];
    }
  }
  return test::make_jpeg({.width = cols, .height = rows, .components = n, .pixels = out});
}

// The picture each unit's stream shows of itself, decoded alone and placed: what the TIFF must
// open to.
Buf placed_units(uint32_t w, uint32_t h, const std::vector<std::array<uint32_t, 2>>& origins,
                 const std::vector<Buf>& streams) {
  Buf out(size_t(w) * h * 3);
  for (size_t i = 0; i < streams.size(); ++i) {
    auto d = decode_image(streams[i]);
    EXPECT_TRUE(d);
    if (!d) continue;
    const auto [x0, y0] = origins[i];
    for (uint32_t y = 0; y < d->image.height() && y0 + y < h; ++y) {
      const uint32_t cols = std::min(d->image.width(), w - x0);
      std::memcpy(out.data() + (size_t(y0 + y) * w + x0) * 3, d->image.row(y).data(),
                  size_t(cols) * 3);
    }
  }
  return out;
}

// A JPEG strip or tile whose stream codes fewer rows or columns than the picture shows of it
// (libtiff only warns, and the rest of its buffer shows the strip or tile before, or memory never
// written) is refused naming it: grey and YCbCr, tiles and strips, the first or a later one.
TEST(HostileTiff, JpegStripsAndTilesCodingLessThanTheyShowAreRefused) {
  constexpr uint32_t kSide = 32;
  const Buf px = busy_pixels(kSide, kSide);
  const struct {
    bool tiled;
    uint32_t bad;
    uint32_t cols, rows;  // what the bad unit's stream codes
    const char* text;
  } cases[] = {
      {true, 0, 8, 8, "tile 0: it codes 8 × 8 pixels of the 16 × 16 the picture shows"},
      {true, 1, 8, 8, "tile 1: it codes 8 × 8 pixels of the 16 × 16 the picture shows"},
      {true, 3, 16, 8, "tile 3: it codes 16 × 8 pixels of the 16 × 16 the picture shows"},
      {false, 0, 32, 8, "strip 0: it codes 32 × 8 pixels of the 32 × 16 the picture shows"},
      {false, 1, 32, 8, "strip 1: it codes 32 × 8 pixels of the 32 × 16 the picture shows"},
      {false, 1, 16, 16, "strip 1: it codes 16 × 16 pixels of the 32 × 16 the picture shows"},
  };
  for (const bool grey : {true, false}) {
    for (const auto& c : cases) {
      const std::string what = std::string(grey ? "grey " : "YCbCr ") + c.text;
      auto full = [&](uint32_t, uint32_t x0, uint32_t y0, uint32_t cols, uint32_t rows) {
        return jpeg_of(px, kSide, kSide, grey, x0, y0, cols, rows);
      };
      // Its twin, every stream whole, opens.
      EXPECT_EQ(error_text(jpeg_units_tiff(kSide, kSide, grey, c.tiled, 16, full)), "ok") << what;
      const Buf file = jpeg_units_tiff(
          kSide, kSide, grey, c.tiled, 16,
          [&](uint32_t i, uint32_t x0, uint32_t y0, uint32_t cols, uint32_t rows) {
            return i == c.bad ? jpeg_of(px, kSide, kSide, grey, x0, y0, c.cols, c.rows)
                              : full(i, x0, y0, cols, rows);
          });
      EXPECT_EQ(error_text(file), std::string("image error: damaged JPEG data in ") + c.text)
          << what;
    }
  }
}

// JPEG streams that cover all the picture shows open exactly, as each stream decodes alone: edge
// tiles whose streams code only their part within the picture, a last strip coding only the rows
// left or all the rows of a strip.
TEST(HostileTiff, JpegStripsAndTilesCoveringWhatThePictureShowsOpen) {
  constexpr uint32_t kW = 40, kH = 40;
  const Buf px = busy_pixels(kW, kH);
  for (const bool grey : {true, false}) {
    for (const auto& [tiled, last_whole] :
         {std::pair{true, false}, std::pair{false, false}, std::pair{false, true}}) {
      std::vector<Buf> streams;
      std::vector<std::array<uint32_t, 2>> origins;
      const Buf file = jpeg_units_tiff(
          kW, kH, grey, tiled, 16,
          [&](uint32_t, uint32_t x0, uint32_t y0, uint32_t cols, uint32_t rows) {
            streams.push_back(jpeg_of(px, kW, kH, grey, x0, y0, cols, last_whole ? 16 : rows));
            origins.push_back({x0, y0});
            return streams.back();
          });
      const std::string what =
          std::string(grey ? "grey" : "YCbCr") + (tiled        ? " edge tiles"
                                                  : last_whole ? " last strip whole"
                                                               : " last strip short");
      auto d = decode_image(file);
      ASSERT_TRUE(d) << what << ": " << d.error().message();
      EXPECT_TRUE(std::ranges::equal(d->image.bytes(), placed_units(kW, kH, origins, streams)))
          << what;
    }
  }
}

// Failures libtiff reports in its own texts reach the user in words, from the module that reports
// them: what is wrong (damaged data of a named coding, a strip's or tile's place or size in the
// file, a first directory that cannot be read, a field it lacks or holds wrongly, named, or a value
// no picture has, a compression, predictor or kind of samples not read, too many JPEG scans) and
// where.
TEST(HostileTiff, LibraryFailuresAreRefusedInWords) {
  const test::TiffBuilder b(false);
  // A 16 x 16 RGB picture of one strip of 1024 bytes, with `more` fields in place of those of
  // their tags, without those of the tags `without` (grey where `grey`).
  auto with = [&](std::vector<test::TEntry> more, bool grey = false,
                  std::initializer_list<uint16_t> without = {}) {
    return tiff_around(
        [&](uint32_t at) {
          test::TIfd d{{b.long_(256, 16), b.long_(257, 16),
                        b.short_(262, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB),
                        b.long_(273, at), b.long_(278, 16), b.long_(279, 1024)}};
          std::erase_if(d.entries, [&](const test::TEntry& e) {
            return std::ranges::find(without, e.tag) != without.end() ||
                   std::ranges::any_of(more, [&](const test::TEntry& m) { return m.tag == e.tag; });
          });
          d.entries.insert(d.entries.end(), more.begin(), more.end());
          std::ranges::sort(d.entries, {}, &test::TEntry::tag);
          return d;
        },
        Buf(1024, 0));
  };
  // A grey picture of `side` x `side` in tiles `tile_width` wide and 16 long, of one tile (its
  // TileOffsets an empty list where not `placed`).
  auto tiles = [&](uint32_t side, uint32_t tile_width, bool placed = true) {
    return tiff_around(
        [&](uint32_t at) {
          return test::TIfd{
              {b.long_(256, side), b.long_(257, side), b.short_(262, PHOTOMETRIC_MINISBLACK),
               b.long_(322, tile_width), b.long_(323, 16),
               placed ? b.long_(324, at) : test::TEntry{324, 4, 0, {}}, b.long_(325, 256)}};
        },
        Buf(256, 0));
  };
  // The byte counts of four strips of 4 grey rows; StripOffsets lists the first alone.
  Buf four_counts;
  for (int i = 0; i < 4; ++i) {
    const Buf count = b.u32(64);
    four_counts.insert(four_counts.end(), count.begin(), count.end());
  }
  auto shorts = [&](uint16_t tag, std::initializer_list<uint16_t> values) {
    test::TEntry e{tag, 3, uint32_t(values.size()), {}};
    for (uint16_t v : values) e.value.insert(e.value.end(), {uint8_t(v), uint8_t(v >> 8)});
    return e;
  };
  Buf huge_count = test::same_units_tiff({.compression = COMPRESSION_LZMA}, Buf(64, 0));
  patch_values(huge_count, 279, [](uint32_t) { return 0x7FFFFFF0u; });
  Buf scans = test::make_jpeg({.width = 16, .height = 16, .components = 1, .progressive = true});
  {
    size_t sos = 0;  // the last scan's
    for (size_t i = 0; i + 1 < scans.size(); ++i) {
      if (scans[i] == 0xFF && scans[i + 1] == 0xDA) sos = i;
    }
    const Buf scan(scans.begin() + long(sos), scans.end() - 2);
    scans.resize(scans.size() - 2);
    for (int i = 0; i < 200; ++i) scans.insert(scans.end(), scan.begin(), scan.end());
    scans.insert(scans.end(), {0xFF, 0xD9});
  }
  const struct {
    const char* what;
    Buf file;
    const char* text;
  } cases[] = {
      {"an LZW code not yet in the table",
       test::same_units_tiff({.compression = COMPRESSION_LZW}, Buf{0x80, 0x4B, 0x00, 0x00}),
       "damaged LZW data in strip 0"},
      {"compression 12345", test::same_units_tiff({.compression = 12345}, Buf(64, 0)),
       "compressed with a method this program does not read (compression 12345)"},
      {"damaged zstd", test::same_units_tiff({.compression = COMPRESSION_ZSTD}, Buf(64, 0x55)),
       "damaged zstd data in strip 0"},
      {"damaged LZMA",
       test::same_units_tiff({.height = 64, .compression = COMPRESSION_LZMA, .rows_per_strip = 16},
                             Buf(64, 0)),
       "damaged LZMA data in strip 0"},
      {"a strip byte count far past the file", huge_count,
       "damaged file: the place or size of strip 0 in it is wrong"},
      {"a tile byte count of 0",
       test::same_units_tiff({.compression = COMPRESSION_LZMA, .tile_width = 16, .tile_length = 16},
                             Buf{}),
       "damaged file: the place or size of tile 0 in it is wrong"},
      {"old-style JPEG libtiff cannot read",
       ojpeg_tiff(test::make_jpeg({.width = 64, .height = 64, .progressive = true}), 64, 64, false),
       "damaged old-style JPEG data in strip 0"},
      {"64-bit samples", test::same_units_tiff({.bps = 64}, Buf(16 * 16 * 8, 0)),
       "samples of 64 bits, which this program does not read"},
      {"JPEG data of 200 scans", test::same_units_tiff({.compression = COMPRESSION_JPEG}, scans),
       "JPEG data of too many scans in strip 0"},
      {"a first directory of no fields", Buf{'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "damaged file: its first directory is empty"},
      {"a first directory past the file's end", Buf{'I', 'I', 42, 0, 0xE8, 3, 0, 0, 0, 0},
       "damaged file: it ends before its first directory"},
      {"a first directory cut short", Buf{'I', 'I', 42, 0, 8, 0, 0, 0, 20, 0, 1, 0, 4, 0},
       "damaged file: it ends within its first directory"},
      {"0 samples a pixel", test::same_units_tiff({.spp = 0}, Buf(256, 0)),
       "damaged file: a value that cannot be (SamplesPerPixel 0)"},
      {"no StripOffsets", with({}, false, {273}),
       "damaged file: its first directory has no StripOffsets"},
      {"4-bit palette colours and no Colormap",
       with({b.short_(258, 4), b.short_(262, PHOTOMETRIC_PALETTE)}),
       "damaged file: its first directory has no Colormap"},
      {"StripOffsets of ASCII", with({b.ascii(273, "abc")}),
       "damaged file: StripOffsets of the wrong type in its first directory"},
      {"StripOffsets running past the file's end",
       with({b.long_(257, 4096), {273, 4, 4096, Buf(8, 0)}, b.long_(278, 1)}),
       "damaged file: the StripOffsets of its first directory lie past the file's end"},
      {"StripByteCounts running past the file's end",
       with({b.long_(257, 4096), b.long_(278, 1), {279, 4, 4096, Buf(8, 0)}}),
       "damaged file: the StripByteCounts of its first directory lie past the file's end"},
      {"2^28 StripOffsets",
       with({b.long_(257, 1u << 28), {273, 4, 1u << 28, Buf(8, 0)}, b.long_(278, 1)}),
       "damaged file: far too many StripOffsets in its first directory"},
      {"no ImageLength", with({}, false, {257}),
       "damaged file: ImageLength is 0 or missing in its first directory"},
      {"an ImageLength of 0", with({b.long_(257, 0)}),
       "damaged file: ImageLength is 0 or missing in its first directory"},
      {"a TileWidth of 0", tiles(16, 0),
       "damaged file: TileWidth is 0 or missing in its first directory"},
      {"an ImageWidth of 0 in tiles", tiles(0, 16),
       "damaged file: ImageWidth is 0 or missing in its first directory"},
      {"no ImageWidth", with({}, false, {256}),
       "damaged file: ImageWidth is 0 or missing in its first directory"},
      {"an ImageWidth of 0", with({b.long_(256, 0)}),
       "damaged file: ImageWidth is 0 or missing in its first directory"},
      {"StripOffsets of count 0", with({b.short_(258, 8), {273, 4, 0, {}}}, true),
       "damaged file: its first directory has no StripOffsets for strip 0"},
      {"StripOffsets of count 0 in LZW strips",
       with({b.short_(258, 8), b.short_(259, COMPRESSION_LZW), {273, 4, 0, {}}}, true),
       "damaged file: its first directory has no StripOffsets for strip 0"},
      {"one StripOffsets for four strips",
       with({b.short_(258, 8), b.long_(278, 4), {279, 4, 4, four_counts}}, true),
       "damaged file: its first directory has no StripOffsets for strip 1"},
      {"a StripOffsets of 0", with({b.short_(258, 8), b.long_(273, 0)}, true),
       "damaged file: its first directory has no StripOffsets for strip 0"},
      {"TileOffsets of count 0", tiles(16, 16, false),
       "damaged file: its first directory has no TileOffsets for tile 0"},
      {"no tile as the sides overflow, none 0", tiles(0xFFFFFFFF, 16),
       "damaged file: a field of its first directory cannot be read"},
      {"samples of 8, 8 and 16 bits", with({shorts(258, {8, 8, 16}), b.short_(277, 3)}),
       "samples of different sizes in one pixel, which this program does not read"},
      {"integer and floating-point samples",
       with({shorts(258, {8, 8, 8}), b.short_(277, 3), shorts(339, {1, 1, 3})}),
       "samples of different kinds in one pixel, which this program does not read"},
      {"predictor 7",
       with({shorts(258, {8, 8, 8}), b.short_(259, COMPRESSION_LZW), b.short_(277, 3),
             b.short_(317, 7)}),
       "coded with a predictor this program does not read (predictor 7)"},
      {"differences of 4-bit samples",
       with({b.short_(258, 4), b.short_(259, COMPRESSION_LZW), b.short_(317, PREDICTOR_HORIZONTAL)},
            true),
       "coded with differences of samples of 4 bits, which this program does not read"},
      {"16-bit floating point",
       test::make_tiff({.bps = 16, .sample_format = SAMPLEFORMAT_IEEEFP, .data = Buf(24, 0)}),
       "samples of 16-bit floating point, which this program does not read"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(c.file), std::string("image error: ") + c.text) << c.what;
  }
}

// Places and sizes of strips that libtiff makes good open as the intact file does: the byte counts
// of one strip or tile, missing or an empty list, which it works out from the picture; more places
// than strips; and old-style JPEG with no StripOffsets, read from its JPEGInterchangeFormat.
TEST(HostileTiff, PlacesLibtiffMakesGoodOpenAsTheIntactFile) {
  Buf px(16 * 16);
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 37 + 11);
  auto without = [](uint16_t tag) {
    return [tag](test::TIfd& d) {
      std::erase_if(d.entries, [&](const test::TEntry& e) { return e.tag == tag; });
    };
  };
  auto emptied = [](uint16_t tag) {
    return [tag](test::TIfd& d) {
      for (test::TEntry& e : d.entries) {
        if (e.tag == tag) e = {tag, e.type, 0, {}};
      }
    };
  };
  for (const bool be : {false, true}) {
    const test::TiffBuilder b(be);
    // A 16 x 16 grey picture in `strips` strips, or in one tile, with `edit` made to its first
    // directory.
    auto grey = [&](bool tiled, uint32_t strips, const std::function<void(test::TIfd&)>& edit) {
      return tiff_around(
          [&](uint32_t at) {
            Buf offsets, counts;
            for (uint32_t i = 0; i < strips; ++i) {
              const Buf offset = b.u32(at + i * 256 / strips), count = b.u32(256 / strips);
              offsets.insert(offsets.end(), offset.begin(), offset.end());
              counts.insert(counts.end(), count.begin(), count.end());
            }
            test::TIfd d{
                {b.long_(256, 16), b.long_(257, 16), b.short_(262, PHOTOMETRIC_MINISBLACK)}};
            if (tiled) {
              d.entries.insert(
                  d.entries.end(),
                  {b.long_(322, 16), b.long_(323, 16), {324, 4, 1, offsets}, {325, 4, 1, counts}});
            } else {
              d.entries.insert(
                  d.entries.end(),
                  {{273, 4, strips, offsets}, b.long_(278, 16 / strips), {279, 4, strips, counts}});
            }
            edit(d);
            std::ranges::sort(d.entries, {}, &test::TEntry::tag);
            return d;
          },
          px, be);
    };
    const struct {
      const char* what;
      bool tiled;
      uint32_t strips;
      std::function<void(test::TIfd&)> edit;
    } cases[] = {
        {"one strip without StripByteCounts", false, 1, without(279)},
        {"one strip with StripByteCounts of count 0", false, 1, emptied(279)},
        {"one tile without TileByteCounts", true, 1, without(325)},
        {"five StripOffsets for four strips", false, 4,
         [&](test::TIfd& d) {
           for (test::TEntry& e : d.entries) {
             if (e.tag != 273) continue;
             ++e.count;
             e.value.resize(e.value.size() + 4, 0);
           }
         }},
    };
    for (const auto& c : cases) {
      const std::string what = c.what + std::string(be ? ", big-endian" : "");
      const auto intact = decode_image(grey(c.tiled, c.strips, [](test::TIfd&) {}));
      const auto mended = decode_image(grey(c.tiled, c.strips, c.edit));
      ASSERT_TRUE(intact) << what << ": " << intact.error().message();
      ASSERT_TRUE(mended) << what << ": " << mended.error().message();
      EXPECT_TRUE(std::ranges::equal(mended->image.bytes(), intact->image.bytes())) << what;
    }
  }
  const Buf jpeg =
      test::make_jpeg({.width = 64, .height = 48, .components = 1, .pixels = busy_pixels(64, 16)});
  const auto direct = decode_image(jpeg);
  ASSERT_TRUE(direct);
  for (const auto& [what, edit] : {std::pair<const char*, std::function<void(test::TIfd&)>>{
                                       "old-style JPEG without StripOffsets", without(273)},
                                   {"old-style JPEG with StripOffsets of count 0", emptied(273)}}) {
    const auto d = decode_image(ojpeg_tiff(jpeg, 64, 48, true, edit));
    ASSERT_TRUE(d) << what << ": " << d.error().message();
    EXPECT_TRUE(std::ranges::equal(d->image.bytes(), direct->image.bytes())) << what;
  }
}

}  // namespace
}  // namespace bw
