/*
 * Tests for the decoders behind decode_image. They cover format sniffing and early failures, JPEG,
 * PNG and TIFF decoding into 8-bit RGB, the Exif, ICC and XMP metadata and orientation returned
 * beside the pixels, side and pixel limits, flattening alpha onto white, and the error texts the
 * user sees. Inputs are built in memory by the fixture makers (make_jpeg, make_png, make_tiff,
 * exif_with_orientation) and passed to decode_image. Its result is either a decoded image with
 * metadata and orientation, or an error whose message is checked, often only by its prefix. Many
 * TIFF tests compare two decodes of one picture stored in different layouts instead of fixed pixel
 * values, so any layout that decodes differently from the plain uncompressed strip shows up as
 * differing pixels.
 */
#include "formats/decode.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fixtures.hpp"
#include "formats/api.hpp"

namespace bw {
namespace {

using test::Buf;

using test::error_text;

// Copies the image's bytes into a vector so whole pictures can be compared with == and printed by
// the test macros when they differ.
std::vector<uint8_t> pixels(const Image& img) { return {img.bytes().begin(), img.bytes().end()}; }

TEST(DecodeImage, SniffingAndEarlyFailures) {
  // The full text for bytes that no sniffer recognises; the cases below use it as the expected
  // prefix, which here is the whole message.
  const std::string unsupported = "unsupported format: not a JPEG, PNG, TIFF or HEIC file";
  // A 16-byte ftyp box (size 16, brand heic) is enough for sniffing to report HEIF, even though
  // this build refuses to decode it.
  Buf heif = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0};
  struct Case {
    const char* what;
    Buf bytes;
    std::string prefix;
  } cases[] = {
      {"empty", {}, unsupported},
      {"FF D8", {0xFF, 0xD8}, unsupported},
      {"FF D8 FF", {0xFF, 0xD8, 0xFF}, "image error: "},
      {"short TIFF", {'I', 'I', 0x2A, 0, 8, 0}, "image error: "},
      {"short BigTIFF", {'M', 'M', 0, 0x2B, 0}, "image error: "},
      {"PNG signature only", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, "image error: "},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, unsupported},
      {"HEIF", heif, "HEIC is decoded by the system, not by this build"},
  };
  // rfind with position 0 matches only at the start, so each check is a starts-with test, and
  // 'image error: ' cases may carry any decoder text after the prefix. For example, the two bytes
  // FF D8 are too short to sniff as JPEG and give the unsupported text, while FF D8 FF is taken as
  // JPEG and then fails inside the decoder.
  for (const auto& c : cases) {
    std::string text = error_text(c.bytes);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.what << ": " << text;
  }
  EXPECT_EQ(sniff_format(Buf{0xFF, 0xD8, 0xFF}), SourceFormat::Jpeg);
  // II followed by 0x2B is the little-endian BigTIFF signature, which sniffs as TIFF just as the
  // classic 0x2A one does.
  EXPECT_EQ(sniff_format(Buf{'I', 'I', 0x2B, 0}), SourceFormat::Tiff);
  EXPECT_EQ(sniff_format(heif), SourceFormat::Heif);
  // Empty input yields no format at all, not an error.
  EXPECT_EQ(sniff_format(Buf{}), std::nullopt);
}

TEST(DecodeJpeg, NotJpegTexts) {
  auto png = test::make_png({.width = 1, .height = 1, .rows = {0, 1, 2, 3}});
  // decode_jpeg names the sniffed format in its refusal, or says 'unknown format' when nothing
  // matches.
  EXPECT_EQ(decode_jpeg(png).error().message(), "not a JPEG file: Png");
  EXPECT_EQ(decode_jpeg(Buf{1, 2, 3, 4}).error().message(), "not a JPEG file: unknown format");
}

// Joins a segment identifier and its body into one APP payload; callers build the identifiers with
// explicit lengths so that their embedded zero bytes are kept.
Buf app1(const std::string& prefix, const Buf& body) {
  Buf out(prefix.begin(), prefix.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(DecodeJpeg, MetadataOrientationAndGrey) {
  Buf icc(70000);  // spans two APP2 chunks
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 7);
  std::string xmp = "<x:xmpmeta>hello</x:xmpmeta>";
  Buf exif6 = test::exif_with_orientation(6);
  // Two APP1 segments, Exif then XMP, plus a 70000-byte ICC profile that the fixture spreads over
  // APP2 chunks.
  auto file =
      test::make_jpeg({.width = 40,
                       .height = 30,
                       .markers = {{0xE1, app1(std::string("Exif\0\0", 6), exif6)},
                                   {0xE1, app1(std::string("http://ns.adobe.com/xap/1.0/\0", 29),
                                               Buf(xmp.begin(), xmp.end()))}},
                       .icc = icc});
  // Orientation 6 turns the stored 40 x 30 picture a quarter turn, so the decoded image is 30 wide
  // and 40 high.
  auto d = decode_image(file);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->image.width(), 30u);
  EXPECT_EQ(d->image.height(), 40u);
  EXPECT_EQ(d->orientation, 6);
  // Each payload comes back without its segment identifier, and the ICC profile comes back as one
  // buffer joined from both APP2 chunks.
  EXPECT_EQ(d->metadata.exif, exif6);
  EXPECT_EQ(d->metadata.icc, icc);
  EXPECT_EQ(d->metadata.xmp, Buf(xmp.begin(), xmp.end()));

  // Orientation 9 is outside 1 to 8, so the decoder falls back to 1 and leaves the picture
  // unturned, still 40 wide.
  auto bad = test::make_jpeg(
      {.width = 40,
       .height = 30,
       .markers = {{0xE1, app1(std::string("Exif\0\0", 6), test::exif_with_orientation(9))}}});
  d = decode_image(bad);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->orientation, 1);
  EXPECT_EQ(d->image.width(), 40u);

  // No metadata at all; a grey JPEG gives equal channels.
  Buf grey(16 * 8);
  // A ramp 0, 2, 4 and so on, wrapping past 255, with one sample per pixel; lossy coding is why
  // the check below allows a tolerance of 3.
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i * 2);
  d = decode_image(test::make_jpeg({.width = 16, .height = 8, .components = 1, .pixels = grey}));
  ASSERT_TRUE(d);
  // Each metadata field is an optional buffer; with no APP segments written, all three stay empty.
  EXPECT_FALSE(d->metadata.exif || d->metadata.icc || d->metadata.xmp);
  EXPECT_EQ(d->orientation, 1);
  for (size_t i = 0; i < 16 * 8; ++i) {
    // The one-channel source expands to RGB with three equal bytes per pixel.
    auto p = d->image.bytes().subspan(i * 3, 3);
    EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
    EXPECT_NEAR(p[0], grey[i], 3);
  }
}

// The metadata segments as they are read: the first Exif and XMP segments (even when empty), and
// the ICC chunks joined in sequence order only when they are all there, once each, under one
// count. Other APP1 and APP2 segments, however many, change nothing.
TEST(DecodeJpeg, MetadataSegmentsAmongOthers) {
  // Like app1 but takes a string_view, so identifiers with embedded zero bytes keep their full
  // length.
  auto seg = [](std::string_view id, const Buf& body) {
    Buf out(id.begin(), id.end());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // The identifiers include their terminating zeros: 6, 29 and 12 bytes long.
  const std::string_view exif_id("Exif\0\0", 6);
  const std::string_view xmp_id("http://ns.adobe.com/xap/1.0/\0", 29);
  const std::string_view icc_id("ICC_PROFILE\0", 12);
  // Builds one ICC APP2 segment: the identifier, then a one-based sequence number and the total
  // chunk count, then the chunk's bytes.
  auto icc = [&](uint8_t seq, uint8_t count, const Buf& body) {
    Buf b = {seq, count};
    b.insert(b.end(), body.begin(), body.end());
    return std::pair{0xE2, seg(icc_id, b)};
  };
  const Buf exif = test::exif_with_orientation(3);
  // APP1 and APP2 bodies that match no known identifier; they must be skipped wherever they fall
  // among the real segments.
  const std::pair junk1{0xE1, Buf{'j', 'u', 'n', 'k'}};
  const std::pair junk2{0xE2, Buf{'I', 'C', 'C'}};
  struct Case {
    const char* what;
    std::vector<std::pair<int, Buf>> markers;
    std::optional<Buf> exif, xmp, icc;
  } cases[] = {
      {"chunks out of order among others",
       {junk1,
        icc(2, 3, {4, 5}),
        junk2,
        {0xE1, seg(exif_id, exif)},
        icc(3, 3, {6}),
        {0xE1, seg(xmp_id, {'<', 'x', '/', '>'})},
        icc(1, 3, {1, 2, 3}),
        junk1},
       exif,
       Buf{'<', 'x', '/', '>'},
       Buf{1, 2, 3, 4, 5, 6}},
      {"the first Exif and XMP only, even empty",
       {{0xE1, seg(exif_id, {})},
        {0xE1, seg(exif_id, exif)},
        {0xE1, seg(xmp_id, {'a'})},
        {0xE1, seg(xmp_id, {'b'})}},
       std::nullopt,
       Buf{'a'},
       std::nullopt},
      {"a chunk missing",
       {icc(1, 3, {1}), icc(3, 3, {3})},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"a chunk twice",
       {icc(1, 2, {1}), icc(1, 2, {1}), icc(2, 2, {2})},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"counts differ", {icc(1, 2, {1}), icc(2, 3, {2})}, std::nullopt, std::nullopt, std::nullopt},
      {"sequence number 0", {icc(0, 1, {1})}, std::nullopt, std::nullopt, std::nullopt},
      {"count 0", {icc(1, 0, {1})}, std::nullopt, std::nullopt, std::nullopt},
      {"all chunks empty",
       {icc(1, 2, {}), icc(2, 2, {})},
       std::nullopt,
       std::nullopt,
       std::nullopt},
      {"a chunk with no count byte",
       {{0xE2, seg(icc_id, {1})}, icc(1, 1, {7})},
       std::nullopt,
       std::nullopt,
       Buf{7}},
      {"more chunks than sequence numbers",
       [&] {
         // 256 chunks that all claim a count of 255. The sequence number i % 255 + 1 runs from 1
         // to 255 and wraps back to 1 at i = 255, so chunk 1 appears twice and the profile is
         // dropped.
         std::vector<std::pair<int, Buf>> m;
         for (int i = 0; i < 256; ++i) m.push_back(icc(uint8_t(i % 255 + 1), 255, {uint8_t(i)}));
         return m;
       }(),
       std::nullopt, std::nullopt, std::nullopt},
  };
  // Each case decodes a default JPEG that carries only its markers and compares all three metadata
  // fields; a field that should be absent is expected as std::nullopt.
  for (const auto& c : cases) {
    auto d = decode_image(test::make_jpeg({.markers = c.markers}));
    ASSERT_TRUE(d) << c.what << ": " << d.error().message();
    EXPECT_EQ(d->metadata.exif, c.exif) << c.what;
    EXPECT_EQ(d->metadata.xmp, c.xmp) << c.what;
    EXPECT_EQ(d->metadata.icc, c.icc) << c.what;
  }
  // 255 chunks, the most there can be, in reverse order.
  std::vector<std::pair<int, Buf>> all;
  Buf whole;
  // Chunk i holds two copies of i, so the joined profile reads 1, 1, 2, 2 up to 255, 255 only if
  // the chunks are put back in sequence order.
  for (int i = 255; i >= 1; --i) all.push_back(icc(uint8_t(i), 255, {uint8_t(i), uint8_t(i)}));
  for (int i = 1; i <= 255; ++i) whole.insert(whole.end(), {uint8_t(i), uint8_t(i)});
  auto d = decode_image(test::make_jpeg({.markers = all}));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->metadata.icc, whole);
}

TEST(DecodeJpeg, CmykWithAdobeMarkerIsStoredInverted) {
  // Four-component JPEG whose inks are stored inverted. The expected byte equals the stored value,
  // so all-255 decodes to about 255 and all-0 to about 0, within 2 for lossy coding.
  for (uint8_t v : {uint8_t(255), uint8_t(0)}) {
    auto d = decode_image(
        test::make_jpeg({.width = 8, .height = 8, .components = 4, .pixels = Buf(8 * 8 * 4, v)}));
    ASSERT_TRUE(d) << d.error().message();
    // Byte 100 lies inside the 8 x 8 x 3 = 192-byte output and checks a pixel away from the first.
    EXPECT_NEAR(d->image.bytes()[0], v, 2);
    EXPECT_NEAR(d->image.bytes()[100], v, 2);
  }
}

TEST(DecodeJpeg, DamagedFilesFailWithTheDecoderText) {
  // Keeping only the first half of the file must fail with the decoder's own text under the 'image
  // error: ' prefix.
  auto file = test::make_jpeg({.width = 64, .height = 64});
  file.resize(file.size() / 2);
  std::string text = error_text(file);
  EXPECT_EQ(text.rfind("image error: ", 0), 0u) << text;
  // An APP0 segment of length 2 with no body, then an SOF0 marker whose length field of 1 is
  // shorter than the two length bytes themselves.
  Buf garbage = {0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 0xFF, 0xC0, 0, 1};
  text = error_text(garbage);
  EXPECT_EQ(text.rfind("image error: ", 0), 0u) << text;
}

TEST(DecodeJpeg, SideLimits) {
  // Quality 50 keeps the 30000-pixel-wide file small; a side of exactly 30000 is accepted, so the
  // limit is inclusive.
  auto ok = decode_image(test::make_jpeg({.width = 30000, .height = 8, .quality = 50}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->image.width(), 30000u);
  // The side limit applies to width and height alike and is reported with the core error text,
  // which has no 'image error: ' prefix.
  EXPECT_EQ(error_text(test::make_jpeg({.width = 30001, .height = 8, .quality = 50})),
            "image side 30001 exceeds the limit of 30000 px");
  EXPECT_EQ(error_text(test::make_jpeg({.width = 8, .height = 30001, .quality = 50})),
            "image side 30001 exceeds the limit of 30000 px");
}

// Where stored pixel (x, y) of a w x h picture lands for each orientation, written from the
// table's wording (mirror, rotate, transpose) independently of the decoder's code.
std::pair<uint32_t, uint32_t> oriented(int o, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  // cw maps stored (x, y) to (h - 1 - y, x) in the h-wide turned picture; with w = 3 and h = 2,
  // stored (0, 0) goes to (1, 0), the top right.
  auto cw = [&](uint32_t px, uint32_t py) { return std::pair{h - 1 - py, px}; };
  // ccw maps (x, y) to (y, w - 1 - x); stored (0, 0) of a 3 x 2 picture lands at (0, 2), the
  // bottom left.
  auto ccw = [&](uint32_t px, uint32_t py) { return std::pair{py, w - 1 - px}; };
  switch (o) {
    case 2:
      return {w - 1 - x, y};
    case 3:
      return {w - 1 - x, h - 1 - y};
    case 4:
      return {x, h - 1 - y};
    // A clockwise turn, then a mirror across the new width h, which works out to (y, x).
    case 5: {
      auto [a, b] = cw(x, y);
      return {h - 1 - a, b};
    }
    case 6:
      return cw(x, y);
    // A counter-clockwise turn, then the same mirror, giving (h - 1 - y, w - 1 - x).
    case 7: {
      auto [a, b] = ccw(x, y);
      return {h - 1 - a, b};
    }
    case 8:
      return ccw(x, y);
    // Orientation 1, and any value outside 2 to 8, leaves every pixel in place.
    default:
      return {x, y};
  }
}

// Also a tall picture, whose rows turn into columns a band at a time.
TEST(DecodePng, EveryOrientation) {
  // A 3 x 2 picture and a 5 x 3000 one; the tall picture exercises turning in bands.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{3, 2}, {5, 3000}}) {
    Buf rows;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        // Each pixel's bytes are unique within its picture. The last two hold y, low byte first,
        // and 3000 fits in 16 bits. The first byte, 10 * index, differs between the at most five
        // pixels of a row, so a misplaced pixel cannot match.
        rows.insert(rows.end(), {uint8_t(10 * (y * w + x)), uint8_t(y), uint8_t(y >> 8)});
      }
    }
    for (int o = 1; o <= 8; ++o) {
      auto d = decode_image(test::make_png({.width = w,
                                            .height = h,
                                            .rows = rows,
                                            .exif = test::exif_with_orientation(uint16_t(o))}));
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->orientation, o);
      // Orientations 5 to 8 swap the sides, so the output width is the stored height.
      uint32_t ow = o >= 5 ? h : w;
      ASSERT_EQ(d->image.width(), ow);
      int wrong = 0;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
          // Every stored pixel is looked up at its predicted destination and counted if any of its
          // three bytes differ; a single count per orientation keeps 15000 pixels out of the log.
          auto [dx, dy] = oriented(o, x, y, w, h);
          const uint8_t* px = d->image.row(dy).data() + dx * 3;
          const uint8_t* want = rows.data() + (size_t(y) * w + x) * 3;
          wrong += std::memcmp(px, want, 3) != 0;
        }
      }
      EXPECT_EQ(wrong, 0) << w << " x " << h << ", orientation " << o;
    }
  }
}

// Writes each 16-bit sample high byte first, the order PNG stores them in.
Buf be16(std::initializer_list<uint16_t> v) {
  Buf out;
  for (uint16_t s : v) out.insert(out.end(), {uint8_t(s >> 8), uint8_t(s)});
  return out;
}

TEST(DecodePng, LayoutsConvertToRgb8) {
  // Hand-traced expectations. 16-bit samples map v to (v + 128) / 257: 65535 gives 255, 129 gives
  // 257 / 257 = 1, 128 gives 256 / 257 = 0, 257 gives 1 and 32896 gives 33024 / 257 = 128. One-bit
  // grey reads the top bit first, so 0x80 is white then black.
  struct Case {
    const char* what;
    test::PngSpec spec;
    Buf expect;  // RGB8 of the whole picture
  } cases[] = {
      {"grey 8",
       {.width = 2, .height = 1, .color_type = 0, .rows = {0, 200}},
       {0, 0, 0, 200, 200, 200}},
      {"grey 16 rounding",
       {.width = 3, .height = 1, .color_type = 0, .bit_depth = 16, .rows = be16({65535, 129, 128})},
       {255, 255, 255, 1, 1, 1, 0, 0, 0}},
      {"grey 1 bit",
       {.width = 2, .height = 1, .color_type = 0, .bit_depth = 1, .rows = {0x80}},
       {255, 255, 255, 0, 0, 0}},
      {"grey alpha",
       {.width = 2, .height = 1, .color_type = 4, .rows = {0, 128, 50, 255}},
       {127, 127, 127, 50, 50, 50}},
      {"RGBA 8",
       {.width = 3,
        .height = 1,
        .color_type = 6,
        .rows = {10, 200, 30, 0, 10, 200, 30, 255, 0, 0, 0, 128}},
       {255, 255, 255, 10, 200, 30, 127, 127, 127}},
      {"RGB 16",
       {.width = 1,
        .height = 1,
        .color_type = 2,
        .bit_depth = 16,
        .rows = be16({257, 32896, 65535})},
       {1, 128, 255}},
      {"RGBA 16",
       {.width = 1, .height = 1, .color_type = 6, .bit_depth = 16, .rows = be16({0, 0, 0, 32896})},
       {127, 127, 127}},
      {"palette with transparency",
       {.width = 2,
        .height = 1,
        .color_type = 3,
        .rows = {0, 1},
        .palette = {{{1, 2, 3}}, {{40, 50, 60}}},
        .trns = {255, 0}},
       {1, 2, 3, 255, 255, 255}},
  };
  // Alpha composes onto white. Grey 0 at alpha 128 gives 255 - 128 = 127, alpha 0 gives white, and
  // alpha 255 gives the colour. A palette entry whose tRNS value is 0 becomes white.
  for (const auto& c : cases) {
    auto d = decode_image(test::make_png(c.spec));
    ASSERT_TRUE(d) << c.what << ": " << d.error().message();
    EXPECT_EQ(pixels(d->image), c.expect) << c.what;
    EXPECT_EQ(d->orientation, 1);
  }
}

TEST(DecodePng, InterlacedSixteenBitMatchesTheIntegerRounding) {
  // Every 16-bit value once, as grey: the interlaced path scales inside libpng.
  const uint32_t w = 256, h = 256;
  Buf rows;
  // Sample v is written big-endian at index v, so pixel v must decode to (v + 128) / 257; for
  // example, v = 384 gives 512 / 257 = 1.
  for (uint32_t v = 0; v < w * h; ++v) rows.insert(rows.end(), {uint8_t(v >> 8), uint8_t(v)});
  // The plain file and the interlaced one are held to the same formula.
  for (bool interlaced : {false, true}) {
    auto d = decode_image(test::make_png({.width = w,
                                          .height = h,
                                          .color_type = 0,
                                          .bit_depth = 16,
                                          .rows = rows,
                                          .interlaced = interlaced}));
    ASSERT_TRUE(d);
    for (uint32_t v = 0; v < w * h; ++v) {
      // ASSERT ends the test at the first mismatch, so a wrong rounding reports one value instead
      // of thousands.
      ASSERT_EQ(d->image.bytes()[v * 3], (v + 128) / 257) << v << (interlaced ? " interlaced" : "");
    }
  }
}

TEST(DecodePng, MetadataBlocks) {
  Buf icc(9000000);  // over libpng's default chunk cap once inflated
  // Bytes before 132 hold the header and a tag count left at zero; the rest cycles modulo 251.
  for (size_t i = 132; i < icc.size(); ++i) icc[i] = uint8_t(i % 251);
  // libpng checks the profile header: length and an RGB colour space.
  icc[0] = uint8_t(icc.size() >> 24);
  icc[1] = uint8_t(icc.size() >> 16);
  icc[2] = uint8_t(icc.size() >> 8);
  icc[3] = uint8_t(icc.size());
  std::memcpy(icc.data() + 12, "mntrRGB XYZ ", 12);
  std::memcpy(icc.data() + 36, "acsp", 4);
  icc[8] = 2;  // version 2; no tags
  const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  std::memcpy(icc.data() + 68, d50, 12);
  Buf exif = test::exif_with_orientation(3);
  auto file = test::make_png({.width = 1,
                              .height = 1,
                              .rows = {1, 2, 3},
                              .exif = exif,
                              .icc = icc,
                              .xmp = std::string("<xmp/>")});
  // The Exif orientation 3 drives d->orientation, and the whole 9 MB profile must come back byte
  // for byte.
  auto d = decode_image(file);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->metadata.exif, exif);
  EXPECT_EQ(d->orientation, 3);
  EXPECT_EQ(d->metadata.xmp, (Buf{'<', 'x', 'm', 'p', '/', '>'}));
  EXPECT_EQ(d->metadata.icc, icc);

  // An EXIF block without a usable orientation still opens, with orientation 1.
  Buf broken = {'I', 'I', 0x2A, 0, 200, 0, 0, 0};
  // The TIFF header points its first directory at offset 200, past the 8 bytes given, so no
  // orientation can be read.
  d = decode_image(test::make_png({.width = 1, .height = 1, .rows = {1, 2, 3}, .exif = broken}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->orientation, 1);
}

TEST(DecodePng, SideLimitAndDamage) {
  // IHDR announcing 30001 x 1; the check comes before any pixel is read.
  auto file = test::make_png({.width = 1, .height = 1, .rows = {1, 2, 3}});
  // The PNG width sits big-endian at bytes 16 to 19, after the 8-byte signature and the IHDR
  // length and type; 0x7531 is 30001.
  file[16] = 0, file[17] = 0, file[18] = 0x75, file[19] = 0x31;  // width 30001
  // Fix the IHDR CRC so libpng accepts the header.
  uint32_t crc = uint32_t(crc32(0, file.data() + 12, 17));
  for (int i = 0; i < 4; ++i) file[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
  EXPECT_EQ(error_text(file), "image side 30001 exceeds the limit of 30000 px");

  auto cut = test::make_png({.width = 64, .height = 64, .rows = Buf(64 * 64 * 3, 9)});
  // Dropping the last 40 bytes leaves a truncated file, which must fail under the 'image error: '
  // prefix.
  cut.resize(cut.size() - 40);
  std::string text = error_text(cut);
  EXPECT_EQ(text.rfind("image error: ", 0), 0u) << text;
}

// An RGB ramp: pixel i holds i, 2i and 3i, each wrapped to a byte.
Buf rgb_ramp(uint32_t w, uint32_t h) {
  Buf out;
  for (uint32_t i = 0; i < w * h; ++i)
    out.insert(out.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)});
  return out;
}

TEST(DecodeTiff, LayoutsConvertToRgb8) {
  // Copies 16-bit samples in the machine's byte order.
  auto u16s = [](std::initializer_list<uint16_t> v) {
    Buf out(v.size() * 2);
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
  };
  // Copies 32-bit floats in the machine's byte order.
  auto floats = [](std::initializer_list<float> v) {
    Buf out(v.size() * 4);
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
  };
  Buf ramp = rgb_ramp(20, 18);
  std::vector<uint16_t> cmap(3 * 256, 0);
  // Palette entry 1 of the 16-bit colormap is red 65535, green 257 and blue 128, and entry 0 stays
  // black. Rounded as elsewhere, these give 255, 1 and (128 + 128) / 257 = 0.
  cmap[1] = 65535, cmap[256 + 1] = 257, cmap[512 + 1] = 128;
  struct Case {
    const char* what;
    test::TiffSpec spec;
    Buf expect;
  } cases[] = {
      {"RGB 8", {.width = 2, .height = 1, .data = {1, 2, 3, 4, 5, 6}}, {1, 2, 3, 4, 5, 6}},
      {"RGB 8 big-endian",
       {.width = 2, .height = 1, .data = {1, 2, 3, 4, 5, 6}, .big_endian = true},
       {1, 2, 3, 4, 5, 6}},
      {"BigTIFF",
       {.width = 2, .height = 1, .data = {1, 2, 3, 4, 5, 6}, .bigtiff = true},
       {1, 2, 3, 4, 5, 6}},
      {"BigTIFF big-endian",
       {.width = 2, .height = 1, .data = {1, 2, 3, 4, 5, 6}, .big_endian = true, .bigtiff = true},
       {1, 2, 3, 4, 5, 6}},
      {"tiled RGB", {.width = 20, .height = 18, .data = ramp, .tiled = true}, ramp},
      {"grey 16",
       {.width = 3,
        .height = 1,
        .spp = 1,
        .bps = 16,
        .photometric = 1,
        .data = u16s({65535, 129, 128})},
       {255, 255, 255, 1, 1, 1, 0, 0, 0}},
      // (libtiff's conversion takes the high byte: 255, 0, 0.)
      {"grey 16 in tiles of a plane of its own",
       {.width = 3,
        .height = 1,
        .spp = 1,
        .bps = 16,
        .photometric = 1,
        .data = u16s({65535, 129, 128}),
        .tiled = true,
        .planar = true},
       {255, 255, 255, 1, 1, 1, 0, 0, 0}},
      {"min-is-white",
       {.width = 1, .height = 1, .spp = 1, .photometric = 0, .data = {200}},
       {55, 55, 55}},
      {"grey alpha",
       {.width = 1,
        .height = 1,
        .spp = 2,
        .photometric = 1,
        .data = {0, 128},
        .extra_alpha = EXTRASAMPLE_UNASSALPHA},
       {127, 127, 127}},
      {"RGBA 16",
       {.width = 1,
        .height = 1,
        .spp = 4,
        .bps = 16,
        .data = u16s({10 * 257, 200 * 257, 30 * 257, 0}),
        .extra_alpha = EXTRASAMPLE_UNASSALPHA},
       {255, 255, 255}},
      {"float RGB",
       {.width = 2,
        .height = 1,
        .bps = 32,
        .sample_format = 3,
        .data = floats({-1.0f, 0.5f, 2.0f, 0.002f, 1.0f, 0.0f})},
       {0, 128, 255, 1, 255, 0}},
      {"palette",
       {.width = 2, .height = 1, .spp = 1, .photometric = 3, .data = {0, 1}, .colormap = cmap},
       {0, 0, 0, 255, 1, 0}},
      {"bilevel",
       {.width = 2, .height = 1, .spp = 1, .bps = 1, .photometric = 1, .data = {0x80}},
       {255, 255, 255, 0, 0, 0}},
  };
  // Traces: min-is-white 200 gives 255 - 200 = 55. Float samples clamp to 0..1 and scale by 255,
  // so -1 gives 0, 0.5 gives 128, 2 gives 255 and 0.002 gives 1. RGBA 16 with alpha 0 is white,
  // and bilevel 0x80 is white then black.
  for (const auto& c : cases) {
    auto d = decode_image(test::make_tiff(c.spec));
    ASSERT_TRUE(d) << c.what << ": " << d.error().message();
    EXPECT_EQ(pixels(d->image), c.expect) << c.what;
  }
}

// Associated alpha: the colour already carries its share of alpha, so white at any alpha stays
// white on white. Unassociated alpha is multiplied in (the layout table above).
TEST(DecodeTiff, PremultipliedAlphaComposesOnWhite) {
  auto u16s = [](const std::vector<uint16_t>& v) {
    Buf out(v.size() * 2);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  // For 'colour at half', 100, 50, 0 at alpha 128 each gain the uncovered 255 - 128 = 127, giving
  // 227, 177, 127. 16448 is 64 * 257, so 16-bit white at alpha 64 composes like the 8-bit rows.
  struct Case {
    const char* what;
    test::TiffSpec spec;
    Buf expect;
  } cases[] = {
      {"RGBA 8, white",
       {.width = 4,
        .height = 1,
        .spp = 4,
        .data = {0, 0, 0, 0, 64, 64, 64, 64, 128, 128, 128, 128, 255, 255, 255, 255},
        .extra_alpha = EXTRASAMPLE_ASSOCALPHA},
       Buf(12, 255)},
      {"RGBA 8, colour at half",
       {.width = 1,
        .height = 1,
        .spp = 4,
        .data = {100, 50, 0, 128},
        .extra_alpha = EXTRASAMPLE_ASSOCALPHA},
       {227, 177, 127}},
      {"RGBA 16, white",
       {.width = 2,
        .height = 1,
        .spp = 4,
        .bps = 16,
        .data = u16s({16448, 16448, 16448, 16448, 0, 0, 0, 0}),
        .extra_alpha = EXTRASAMPLE_ASSOCALPHA},
       Buf(6, 255)},
      {"grey alpha, tiled",
       {.width = 17,
        .height = 1,
        .spp = 2,
        .photometric = 1,
        .data =
            [] {
              Buf d;
              // Grey equal to alpha in every pixel means premultiplied white, so all 17 pixels of
              // the tiled row come out 255.
              for (int i = 0; i < 17; ++i) d.insert(d.end(), {uint8_t(i * 15), uint8_t(i * 15)});
              return d;
            }(),
        .tiled = true,
        .extra_alpha = EXTRASAMPLE_ASSOCALPHA},
       Buf(51, 255)},
  };
  for (const auto& c : cases) {
    auto d = decode_image(test::make_tiff(c.spec));
    ASSERT_TRUE(d) << c.what << ": " << d.error().message();
    EXPECT_EQ(pixels(d->image), c.expect) << c.what;
  }
}

// 16-bit inks convert as 8-bit ones do, each ink first rounded to 8 bits.
TEST(DecodeTiff, SixteenBitCmyk) {
  constexpr uint32_t kW = 23, kH = 70;
  Buf ink16(size_t(kW) * kH * 8), ink8(size_t(kW) * kH * 4);
  for (size_t i = 0; i < ink8.size(); ++i) {
    // Scrambles the index into 16-bit ink values. ink8 holds each one rounded as (v + 128) / 257,
    // so the 8-bit file is the 16-bit one already rounded.
    const uint16_t v = uint16_t(i * 2654435761u >> 7);
    std::memcpy(ink16.data() + 2 * i, &v, 2);
    ink8[i] = uint8_t((v + 128u) / 257u);
  }
  // 70 rows in strips of 32 leave a short last strip of 6; kH puts every row in one strip.
  for (uint32_t rows : {32u, kH}) {
    auto d16 = decode_image(test::make_tiff({.width = kW,
                                             .height = kH,
                                             .spp = 4,
                                             .bps = 16,
                                             .photometric = 5,
                                             .data = ink16,
                                             .compression = 8,
                                             .rows_per_strip = rows}));
    ASSERT_TRUE(d16) << d16.error().message();
    auto d8 = decode_image(
        test::make_tiff({.width = kW, .height = kH, .spp = 4, .photometric = 5, .data = ink8}));
    ASSERT_TRUE(d8) << d8.error().message();
    EXPECT_EQ(pixels(d16->image), pixels(d8->image)) << rows;
  }
  auto u16s = [](const std::vector<uint16_t>& v) {
    Buf out(v.size() * 2);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
  };
  auto d =
      decode_image(test::make_tiff({.width = 3,
                                    .height = 1,
                                    .spp = 4,
                                    .bps = 16,
                                    .photometric = 5,
                                    .data = u16s({0, 0, 0, 0, 65535, 0, 0, 0, 0, 0, 0, 65535})}));
  ASSERT_TRUE(d) << d.error().message();
  // No ink gives white, full cyan alone removes only red, and full black alone gives black.
  EXPECT_EQ(pixels(d->image), Buf({255, 255, 255, 0, 255, 255, 0, 0, 0}));
}

// Strips short enough to be decoded whole give the pixels of one tall strip read a scanline at a
// time, the last strip short; a damaged short strip fails as a whole, at its first row.
TEST(DecodeTiff, ShortStripsDecodeWhole) {
  constexpr uint32_t kW = 2000, kH = 1500;  // one strip of 9 MB: read a scanline at a time
  Buf px(size_t(kW) * kH * 3);
  // The byte pattern varies with the pixel index modulo 997 and with the channel.
  for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t((i / 3 % 997) * 31 >> 2 ^ i % 3 * 85);
  // 1500 rows as one strip, in strips of 16 (the last one 12 rows) and in strips of 7 (the last
  // one 2 rows) must all give the same pixels.
  for (uint32_t rows : {kH, 16u, 7u}) {
    auto d = decode_image(test::make_tiff(
        {.width = kW, .height = kH, .data = px, .compression = 8, .rows_per_strip = rows}));
    ASSERT_TRUE(d) << rows << ": " << d.error().message();
    EXPECT_EQ(pixels(d->image), px) << rows;
  }
  Buf file = test::make_tiff({.width = 64,
                              .height = 64,
                              .data = Buf(px.begin(), px.begin() + 64 * 64 * 3),
                              .compression = 8,
                              .rows_per_strip = 16});
  // The second half of the second strip's deflate stream turned to garbage.
  auto t_strip = [&] {
    // TIFFOpen reads from a path, so the file is written under a unique name from mkstemp, opened
    // only to find strip 1's offset and compressed length, and then removed.
    char path[] = "/tmp/bw-strip-XXXXXX";
    int fd = mkstemp(path);
    (void)!write(fd, file.data(), file.size());
    close(fd);
    TIFF* t = TIFFOpen(path, "r");
    const uint64_t at = TIFFGetStrileOffset(t, 1), n = TIFFGetStrileByteCount(t, 1);
    TIFFClose(t);
    std::remove(path);
    return std::pair{at, n};
  }();
  // Bytes from the middle of strip 1's deflate data to its end are overwritten while strip 0 stays
  // intact, so the error names strip 1, counted from zero.
  for (uint64_t i = t_strip.second / 2; i < t_strip.second; ++i) {
    file[t_strip.first + i] = uint8_t(0xE5 ^ i);
  }
  EXPECT_EQ(error_text(file), "image error: damaged deflate data in strip 1");
}

// Where libtiff would only inflate a deflate strip or tile, add up its differences and put its
// samples in the machine's byte order, that is done here: every such layout, and the other fill
// order, decodes to the pixels of the same picture stored uncompressed.
TEST(DecodeTiff, DeflateLayoutsDecodeLikeUncompressed) {
  constexpr uint32_t kW = 37, kH = 35;  // edge tiles and a last strip of 3 rows
  struct Kind {
    const char* what;
    uint16_t spp, bps, format, photometric, extra_alpha = 0;
  } kinds[] = {
      {"RGB 8", 3, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB},
      {"grey 8", 1, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK},
      {"grey alpha 8", 2, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK, EXTRASAMPLE_UNASSALPHA},
      {"RGBA 8", 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB, EXTRASAMPLE_UNASSALPHA},
      {"CMYK 8", 4, 8, SAMPLEFORMAT_UINT, PHOTOMETRIC_SEPARATED},
      {"RGB 16", 3, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB},
      {"grey 16", 1, 16, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK},
      {"float RGB", 3, 32, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_RGB},
  };
  // The arrangement's value (0, 1 or 2) appears in failure messages through to_string.
  enum Arrangement { strips, tiles, planes };
  for (const Kind& k : kinds) {
    // The picture's bytes in the kind's sample size; the loop index runs over samples, not bytes.
    Buf data(size_t(kW) * kH * k.spp * k.bps / 8);
    for (size_t i = 0; i < data.size() * 8 / k.bps; ++i) {
      const uint32_t v = uint32_t((i % 97) * 2654435761u >> 9) ^ uint32_t(i / 5);
      if (k.format == SAMPLEFORMAT_IEEEFP) {
        // Float samples range from 0 to 1.099, so values above 1 are covered.
        const float f = float(v % 1100) / 1000.0f;
        std::memcpy(data.data() + 4 * i, &f, 4);
      } else if (k.bps == 16) {
        const uint16_t s = uint16_t(v);
        std::memcpy(data.data() + 2 * i, &s, 2);
      } else {
        data[i] = uint8_t(v);
      }
    }
    // Horizontal differencing is tried for every kind; the floating-point predictor only for
    // floats.
    std::vector<uint16_t> predictors = {PREDICTOR_NONE, PREDICTOR_HORIZONTAL};
    if (k.format == SAMPLEFORMAT_IEEEFP) predictors.push_back(PREDICTOR_FLOATINGPOINT);
    for (uint16_t predictor : predictors) {
      for (Arrangement a : {strips, tiles, planes}) {
        // (The fixture writes planes of 8-bit samples only.)
        if (a == planes && (k.bps != 8 || k.spp == 1)) continue;
        for (bool big_endian : {false, true}) {
          // (libtiff does not read back the floating-point differences it writes big-endian:
          // read here as libtiff reads them, they are not the picture written.)
          if (predictor == PREDICTOR_FLOATINGPOINT && big_endian) continue;
          for (uint16_t fill_order : {1, 2}) {
            test::TiffSpec spec{.width = kW,
                                .height = kH,
                                .spp = k.spp,
                                .bps = k.bps,
                                .photometric = k.photometric,
                                .sample_format = k.format,
                                .data = data,
                                .big_endian = big_endian,
                                .tiled = a == tiles,
                                .planar = a == planes,
                                .rows_per_strip = 16,
                                .extra_alpha = k.extra_alpha};
            // The reference: the same samples stored uncompressed and decoded through the plain
            // path.
            auto want = decode_image(test::make_tiff(spec));
            spec.data = data;  // (libtiff swaps the samples it writes in place)
            spec.compression = COMPRESSION_ADOBE_DEFLATE;
            spec.predictor = predictor;
            // Fill order 2 is the other bit order within each byte.
            spec.fill_order = fill_order;
            auto got = decode_image(test::make_tiff(spec));
            const std::string what = std::string(k.what) + ", predictor " +
                                     std::to_string(predictor) + ", arrangement " +
                                     std::to_string(a) + (big_endian ? ", big-endian" : "") +
                                     (fill_order == 2 ? ", bits reversed" : "");
            ASSERT_TRUE(want) << what << ": " << want.error().message();
            ASSERT_TRUE(got) << what << ": " << got.error().message();
            // EXPECT_TRUE on == keeps gtest from printing both whole pixel buffers on failure.
            EXPECT_TRUE(pixels(got->image) == pixels(want->image)) << what;
          }
        }
      }
    }
  }
}

// Every sample kind the reader takes, in tiles (with edge tiles on both sides) and in separate
// planes of strips or tiles, decodes to the pixels of the same picture in one uncompressed strip;
// a kind the reader refuses is refused alike in every arrangement.
TEST(DecodeTiff, TilesAndPlanesDecodeLikeTheirStripTwin) {
  // 50 x 40 in 32-pixel tiles leaves edge tiles 18 pixels wide and 8 high.
  constexpr uint32_t kW = 50, kH = 40, kTile = 32;
  constexpr uint16_t kUint = SAMPLEFORMAT_UINT, kInt = SAMPLEFORMAT_INT;
  constexpr uint16_t kFloat = SAMPLEFORMAT_IEEEFP;
  constexpr uint16_t kGrey = PHOTOMETRIC_MINISBLACK, kWhite = PHOTOMETRIC_MINISWHITE;
  constexpr uint16_t kRgb = PHOTOMETRIC_RGB, kCmyk = PHOTOMETRIC_SEPARATED;
  constexpr uint16_t kPalette = PHOTOMETRIC_PALETTE;
  constexpr uint16_t kAlpha = EXTRASAMPLE_UNASSALPHA, kPremultiplied = EXTRASAMPLE_ASSOCALPHA;
  struct Kind {
    const char* what;
    uint16_t spp, bps, format, photometric, extra_alpha = 0;
    bool planes_refused = false;  // in separate planes, refused where the strip opens
  } kinds[] = {
      {"grey 1", 1, 1, kUint, kGrey},
      {"grey 2", 1, 2, kUint, kGrey},
      {"grey 4", 1, 4, kUint, kGrey},
      {"grey 8", 1, 8, kUint, kGrey},
      {"grey 16", 1, 16, kUint, kGrey},
      {"grey 32", 1, 32, kUint, kGrey},
      {"grey 64", 1, 64, kUint, kGrey},
      {"grey int8", 1, 8, kInt, kGrey},
      {"grey int16", 1, 16, kInt, kGrey},
      {"grey int32", 1, 32, kInt, kGrey},
      {"grey float", 1, 32, kFloat, kGrey},
      {"grey double", 1, 64, kFloat, kGrey},
      {"min-is-white 1", 1, 1, kUint, kWhite},
      {"min-is-white 8", 1, 8, kUint, kWhite},
      {"min-is-white 16", 1, 16, kUint, kWhite},
      {"min-is-white int16", 1, 16, kInt, kWhite},
      {"grey alpha 8", 2, 8, kUint, kGrey, kAlpha},
      {"grey alpha 16", 2, 16, kUint, kGrey, kAlpha},
      {"grey alpha int8", 2, 8, kInt, kGrey, kAlpha},
      {"grey alpha int16", 2, 16, kInt, kGrey, kAlpha},
      {"grey premultiplied 16", 2, 16, kUint, kGrey, kPremultiplied},
      {"grey alpha float", 2, 32, kFloat, kGrey, kAlpha, true},
      {"RGB 8", 3, 8, kUint, kRgb},
      {"RGB 16", 3, 16, kUint, kRgb},
      {"RGB int8", 3, 8, kInt, kRgb},
      {"RGB int16", 3, 16, kInt, kRgb},
      {"RGB float", 3, 32, kFloat, kRgb, 0, true},
      {"RGBA 8", 4, 8, kUint, kRgb, kAlpha},
      {"RGBA 16", 4, 16, kUint, kRgb, kAlpha},
      {"RGBA int16", 4, 16, kInt, kRgb, kAlpha},
      {"RGBA premultiplied 8", 4, 8, kUint, kRgb, kPremultiplied},
      {"CMYK 8", 4, 8, kUint, kCmyk},
      {"CMYK 16", 4, 16, kUint, kCmyk, 0, true},
      {"CMYK int8", 4, 8, kInt, kCmyk},
      {"palette 1", 1, 1, kUint, kPalette},
      {"palette 2", 1, 2, kUint, kPalette},
      {"palette 4", 1, 4, kUint, kPalette},
      {"palette 8", 1, 8, kUint, kPalette},
      {"palette 16", 1, 16, kUint, kPalette},
  };
  for (const Kind& k : kinds) {
    // Bytes per row round up for sub-byte samples; one-bit grey over 50 pixels takes 7 bytes.
    const size_t line = (size_t(kW) * k.spp * k.bps + 7) / 8;
    Buf data(line * kH);
    // Kinds narrower than a byte are filled one byte at a time.
    const size_t bytes = std::max<size_t>(1, k.bps / 8);
    for (size_t i = 0; i < data.size() / bytes; ++i) {
      // Scrambled bits. For floating-point kinds they are replaced by a value from -0.1 to 1.099,
      // so clamping at both ends is covered.
      uint64_t v = (i * 0x9E3779B97F4A7C15u) >> 17 ^ i / 7;
      if (k.format == kFloat && k.bps == 32) {
        const float f = float(v % 1200) / 1000.0f - 0.1f;
        std::memcpy(&v, &f, 4);
      } else if (k.format == kFloat) {
        const double f = double(v % 1200) / 1000.0 - 0.1;
        std::memcpy(&v, &f, 8);
      }
      // Copies the first bytes of v, which for floating-point kinds hold the float or double just
      // stored there.
      std::memcpy(data.data() + i * bytes, &v, bytes);
    }
    std::vector<uint16_t> colormap;
    if (k.photometric == kPalette) {
      // Three channels of 2^bps entries each: 768 entries for 8 bits and 196608 for 16.
      colormap.resize(size_t(3) << k.bps);
      for (size_t i = 0; i < colormap.size(); ++i) colormap[i] = uint16_t(i * 40503u);
    }
    // The reference: all 40 rows in one uncompressed strip, contiguous samples.
    const test::TiffSpec strip{.width = kW,
                               .height = kH,
                               .spp = k.spp,
                               .bps = k.bps,
                               .photometric = k.photometric,
                               .sample_format = k.format,
                               .data = data,
                               .rows_per_strip = kH,
                               .extra_alpha = k.extra_alpha,
                               .colormap = colormap};
    const auto want = decode_image(test::make_tiff(strip));
    for (const bool tiled : {false, true}) {
      for (const bool planar : {false, true}) {
        // The strip layout with contiguous samples is the reference itself, so it is skipped.
        if (!tiled && !planar) continue;
        test::TiffSpec spec = strip;
        spec.tiled = tiled;
        spec.tile_side = kTile;
        spec.planar = planar;
        const auto got = decode_image(test::make_tiff(spec));
        const std::string what =
            std::string(k.what) + (tiled ? ", tiles" : "") + (planar ? ", planes" : "");
        // If the strip twin is refused, or the kind is refused in planes, this layout must fail
        // too; when both fail, the two texts must agree.
        if (!want || (planar && k.planes_refused)) {
          EXPECT_FALSE(got) << what << ": opened";
          if (!want && !got) {
            EXPECT_EQ(got.error().message(), want.error().message()) << what;
          }
          continue;
        }
        if (!got) {
          ADD_FAILURE() << what << ": " << got.error().message();
          continue;
        }
        const Buf a = pixels(got->image), b = pixels(want->image);
        size_t differ = 0;
        // Counts differing pixels, not bytes; the bounds on both sizes keep a short output from
        // being read past its end.
        for (size_t i = 0; i < a.size() && i < b.size(); i += 3) {
          differ += !std::equal(a.begin() + long(i), a.begin() + long(i + 3), b.begin() + long(i));
        }
        EXPECT_EQ(differ, 0u) << what << ": pixels unlike the strip's";
      }
    }
  }
}

// An extra sample the file does not declare alpha (unspecified, or no ExtraSamples at all) is
// left out: RGB with one decodes to the pixels of the same RGB without it, in every layout,
// through the native reader and through libtiff's conversion (separate planes, signed samples).
TEST(DecodeTiff, UndeclaredExtraSampleIsNotAlpha) {
  // 37 x 21 pixels in 16-pixel tiles, with edge tiles on both sides.
  constexpr uint32_t kW = 37, kH = 21, kTile = 16;
  for (const uint16_t bps : {8, 16}) {
    for (const uint16_t format : {SAMPLEFORMAT_UINT, SAMPLEFORMAT_INT}) {
      const size_t bytes = bps / 8, pixels_n = size_t(kW) * kH;
      Buf rgb(pixels_n * 3 * bytes), rgbx(pixels_n * 4 * bytes);
      for (size_t p = 0; p < pixels_n; ++p) {
        for (size_t c = 0; c < 4; ++c) {
          for (size_t b = 0; b < bytes; ++b) {
            // The fourth sample is scaled by 29 so it differs from the colour samples; rgb keeps
            // only the first three.
            const uint8_t v = uint8_t((p * 7 + c * 61 + b * 13) * (c == 3 ? 29 : 1) ^ p / 11);
            rgbx[(p * 4 + c) * bytes + b] = v;
            if (c < 3) rgb[(p * 3 + c) * bytes + b] = v;
          }
        }
      }
      const test::TiffSpec plain{.width = kW,
                                 .height = kH,
                                 .bps = bps,
                                 .sample_format = format,
                                 .data = rgb,
                                 .rows_per_strip = kH};
      // The reference: the same RGB without the extra sample, in one strip.
      const auto want = decode_image(test::make_tiff(plain));
      ASSERT_TRUE(want) << want.error().message();
      // tagged writes ExtraSamples as unspecified and untagged writes none; either way the fourth
      // sample must not act as alpha.
      for (const bool tagged : {true, false}) {
        for (const bool tiled : {false, true}) {
          for (const bool planar : {false, true}) {
            test::TiffSpec spec = plain;
            spec.spp = 4;
            spec.data = rgbx;
            spec.extra_unspecified = tagged;
            spec.tiled = tiled;
            spec.tile_side = kTile;
            spec.planar = planar;
            // Strips of 4 rows over 21 rows end in a one-row strip.
            spec.rows_per_strip = 4;
            const std::string what =
                std::to_string(bps) + " bits" + (format == SAMPLEFORMAT_INT ? " signed" : "") +
                (tagged ? ", unspecified" : ", no ExtraSamples") +
                (tiled ? ", tiles" : ", strips") + (planar ? ", planes" : ", contiguous");
            const auto got = decode_image(test::make_tiff(spec));
            ASSERT_TRUE(got) << what << ": " << got.error().message();
            EXPECT_TRUE(pixels(got->image) == pixels(want->image)) << what;
          }
        }
      }
    }
  }
}

TEST(DecodeTiff, JpegCompressedYCbCr) {
  Buf flat;
  // A flat colour survives JPEG-in-TIFF coding nearly unchanged, hence the tolerance of 4 at the
  // first and last pixel.
  for (int i = 0; i < 32 * 16; ++i) flat.insert(flat.end(), {200, 60, 30});
  auto d =
      decode_image(test::make_tiff({.width = 32, .height = 16, .data = flat, .compression = 7}));
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->image.width(), 32u);
  for (size_t i : {size_t(0), size_t(32 * 16 * 3 - 3)}) {
    EXPECT_NEAR(d->image.bytes()[i], 200, 4);
    EXPECT_NEAR(d->image.bytes()[i + 1], 60, 4);
    EXPECT_NEAR(d->image.bytes()[i + 2], 30, 4);
  }
}

TEST(DecodeTiff, OrientationFromTheDirectoryAndMetadataFromItsTags) {
  Buf icc(300, 0x11);
  std::string xmp = "<x:xmpmeta/>";
  // rgb_ramp(3, 2) makes each pixel's first byte equal to its index.
  auto file = test::make_tiff({.width = 3,
                               .height = 2,
                               .data = rgb_ramp(3, 2),
                               .orientation = 6,
                               .make = "Cam",
                               .icc = icc,
                               .xmp = Buf(xmp.begin(), xmp.end())});
  auto d = decode_image(file);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->orientation, 6);
  EXPECT_EQ(d->image.width(), 2u);
  EXPECT_EQ(d->image.height(), 3u);
  // Stored (0, 0) goes to the top right corner after a clockwise turn.
  EXPECT_EQ(d->image.row(0)[3], 0);
  // Output pixel (0, 0) is stored (0, 1), whose index is 3.
  EXPECT_EQ(d->image.row(0)[0], 3);
  EXPECT_EQ(d->metadata.icc, icc);
  EXPECT_EQ(d->metadata.xmp, Buf(xmp.begin(), xmp.end()));
  ASSERT_TRUE(d->metadata.exif);
  // The directory's Make tag reaches the Exif block, where exif_summary finds it.
  EXPECT_EQ(exif_summary(*d->metadata.exif).make, "Cam");

  // BigTIFF: the metadata readers only know the classic header.
  auto big = test::make_tiff({.width = 1,
                              .height = 1,
                              .data = {1, 2, 3},
                              .bigtiff = true,
                              .orientation = 3,
                              .make = "Cam",
                              .icc = icc});
  d = decode_image(big);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->metadata.exif || d->metadata.icc || d->metadata.xmp);
  // Orientation still comes from the directory even though the metadata fields are empty.
  EXPECT_EQ(d->orientation, 3);
}

TEST(DecodeTiff, DamagedFile) {
  auto file = test::make_tiff({.width = 20, .height = 18, .data = rgb_ramp(20, 18)});
  // Only the first 16 bytes of the file remain.
  Buf cut(file.begin(), file.begin() + 16);
  std::string text = error_text(cut);
  EXPECT_EQ(text.rfind("image error: ", 0), 0u) << text;
}

TEST(DecodeLimits, ExtraPixelCapRefusesBeforeDecoding) {
  auto file = test::make_png({.width = 4, .height = 4, .rows = Buf(48, 1)});
  // A 4 x 4 picture has 16 pixels: a limit of 16 passes it and a limit of 15 refuses it with an
  // image error before decoding.
  EXPECT_TRUE(decode_image(file, DecodeLimits{16}));
  auto r = decode_image(file, DecodeLimits{15});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FormatsError::Kind::Image);
}

TEST(FlattenOntoWhite, FormulaAndTrailingBytes) {
  // Three RGBA pixels plus two trailing bytes that make no pixel and are dropped. Alpha 0 gives
  // white, alpha 255 gives the colour, and black at alpha 128 gives 127.
  Buf rgba = {10, 200, 30, 0, 10, 200, 30, 255, 0, 0, 0, 128, 9, 9};
  auto out = flatten_onto_white(rgba);
  ASSERT_TRUE(out);
  EXPECT_EQ(Buf(out->begin(), out->end()), (Buf{255, 255, 255, 10, 200, 30, 127, 127, 127}));
  // Empty input gives an empty result, not a failure.
  EXPECT_TRUE(flatten_onto_white(Buf{})->empty());
}

TEST(Errors, TextsAsTheUserSeesThem) {
  struct Case {
    FormatsError error;
    const char* text;
  } cases[] = {
      {FormatsError::not_jpeg("Png"), "not a JPEG file: Png"},
      {FormatsError::unsupported("not a JPEG, PNG, TIFF or HEIC file"),
       "unsupported format: not a JPEG, PNG, TIFF or HEIC file"},
      {FormatsError::heic(), "HEIC is decoded by the system, not by this build"},
      {FormatsError::image("bad"), "image error: bad"},
      {FormatsError::jpeg_encoding("x"), "jpeg encoding error: x"},
      {FormatsError::io("y"), "io error: y"},
      {FormatsError::from_core(CoreError::too_large(30001, 30000)),
       "image side 30001 exceeds the limit of 30000 px"},
      {FormatsError::from_core(CoreError::zero_size()), "image has zero width or height"},
      {FormatsError::from_core(CoreError::out_of_memory(12)), "out of memory allocating 12 bytes"},
      {FormatsError::metadata("m"), "metadata error: m"},
      {FormatsError::resize("r"), "resize error: r"},
  };
  // Each kind's message is its prefix followed by the detail; core errors keep their own text with
  // no prefix.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace bw
