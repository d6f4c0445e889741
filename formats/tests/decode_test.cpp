#include "formats/decode.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <zlib.h>

#include <cstring>

#include "fixtures.hpp"
#include "formats/api.hpp"

namespace bw {
namespace {

using test::Buf;

using test::error_text;

std::vector<uint8_t> pixels(const Image& img) { return {img.bytes().begin(), img.bytes().end()}; }

TEST(DecodeImage, SniffingAndEarlyFailures) {
  const std::string unsupported = "unsupported format: not a JPEG, PNG, TIFF or HEIC file";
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
  for (const auto& c : cases) {
    std::string text = error_text(c.bytes);
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.what << ": " << text;
  }
  EXPECT_EQ(sniff_format(Buf{0xFF, 0xD8, 0xFF}), SourceFormat::Jpeg);
  EXPECT_EQ(sniff_format(Buf{'I', 'I', 0x2B, 0}), SourceFormat::Tiff);
  EXPECT_EQ(sniff_format(heif), SourceFormat::Heif);
  EXPECT_EQ(sniff_format(Buf{}), std::nullopt);
}

TEST(DecodeJpeg, NotJpegTexts) {
  auto png = test::make_png({.width = 1, .height = 1, .rows = {0, 1, 2, 3}});
  EXPECT_EQ(decode_jpeg(png).error().message(), "not a JPEG file: Png");
  EXPECT_EQ(decode_jpeg(Buf{1, 2, 3, 4}).error().message(), "not a JPEG file: unknown format");
}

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
  auto file =
      test::make_jpeg({.width = 40,
                       .height = 30,
                       .markers = {{0xE1, app1(std::string("Exif\0\0", 6), exif6)},
                                   {0xE1, app1(std::string("http://ns.adobe.com/xap/1.0/\0", 29),
                                               Buf(xmp.begin(), xmp.end()))}},
                       .icc = icc});
  auto d = decode_image(file);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->image.width(), 30u);
  EXPECT_EQ(d->image.height(), 40u);
  EXPECT_EQ(d->orientation, 6);
  EXPECT_EQ(d->metadata.exif, exif6);
  EXPECT_EQ(d->metadata.icc, icc);
  EXPECT_EQ(d->metadata.xmp, Buf(xmp.begin(), xmp.end()));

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
  for (size_t i = 0; i < grey.size(); ++i) grey[i] = uint8_t(i * 2);
  d = decode_image(test::make_jpeg({.width = 16, .height = 8, .components = 1, .pixels = grey}));
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->metadata.exif || d->metadata.icc || d->metadata.xmp);
  EXPECT_EQ(d->orientation, 1);
  for (size_t i = 0; i < 16 * 8; ++i) {
    auto p = d->image.bytes().subspan(i * 3, 3);
    EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]);
    EXPECT_NEAR(p[0], grey[i], 3);
  }
}

TEST(DecodeJpeg, CmykWithAdobeMarkerIsStoredInverted) {
  for (uint8_t v : {uint8_t(255), uint8_t(0)}) {
    auto d = decode_image(
        test::make_jpeg({.width = 8, .height = 8, .components = 4, .pixels = Buf(8 * 8 * 4, v)}));
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_NEAR(d->image.bytes()[0], v, 2);
    EXPECT_NEAR(d->image.bytes()[100], v, 2);
  }
}

TEST(DecodeJpeg, DamagedFilesFailWithTheDecoderText) {
  auto file = test::make_jpeg({.width = 64, .height = 64});
  file.resize(file.size() / 2);
  std::string text = error_text(file);
  EXPECT_EQ(text.rfind("image error: ", 0), 0u) << text;
  Buf garbage = {0xFF, 0xD8, 0xFF, 0xE0, 0, 2, 0xFF, 0xC0, 0, 1};
  text = error_text(garbage);
  EXPECT_EQ(text.rfind("image error: ", 0), 0u) << text;
}

TEST(DecodeJpeg, SideLimits) {
  auto ok = decode_image(test::make_jpeg({.width = 30000, .height = 8, .quality = 50}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->image.width(), 30000u);
  EXPECT_EQ(error_text(test::make_jpeg({.width = 30001, .height = 8, .quality = 50})),
            "image side 30001 exceeds the limit of 30000 px");
  EXPECT_EQ(error_text(test::make_jpeg({.width = 8, .height = 30001, .quality = 50})),
            "image side 30001 exceeds the limit of 30000 px");
}

// Where stored pixel (x, y) of a w x h picture lands for each orientation, written from the
// table's wording (mirror, rotate, transpose) independently of the decoder's code.
std::pair<uint32_t, uint32_t> oriented(int o, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  auto cw = [&](uint32_t px, uint32_t py) { return std::pair{h - 1 - py, px}; };
  auto ccw = [&](uint32_t px, uint32_t py) { return std::pair{py, w - 1 - px}; };
  switch (o) {
    case 2:
      return {w - 1 - x, y};
    case 3:
      return {w - 1 - x, h - 1 - y};
    case 4:
      return {x, h - 1 - y};
    case 5: {
      auto [a, b] = cw(x, y);
      return {h - 1 - a, b};
    }
    case 6:
      return cw(x, y);
    case 7: {
      auto [a, b] = ccw(x, y);
      return {h - 1 - a, b};
    }
    case 8:
      return ccw(x, y);
    default:
      return {x, y};
  }
}

// Also a tall picture, whose rows turn into columns a band at a time.
TEST(DecodePng, EveryOrientation) {
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{3, 2}, {5, 3000}}) {
    Buf rows;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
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
      uint32_t ow = o >= 5 ? h : w;
      ASSERT_EQ(d->image.width(), ow);
      int wrong = 0;
      for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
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

Buf be16(std::initializer_list<uint16_t> v) {
  Buf out;
  for (uint16_t s : v) out.insert(out.end(), {uint8_t(s >> 8), uint8_t(s)});
  return out;
}

TEST(DecodePng, LayoutsConvertToRgb8) {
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
  for (uint32_t v = 0; v < w * h; ++v) rows.insert(rows.end(), {uint8_t(v >> 8), uint8_t(v)});
  for (bool interlaced : {false, true}) {
    auto d = decode_image(test::make_png({.width = w,
                                          .height = h,
                                          .color_type = 0,
                                          .bit_depth = 16,
                                          .rows = rows,
                                          .interlaced = interlaced}));
    ASSERT_TRUE(d);
    for (uint32_t v = 0; v < w * h; ++v) {
      ASSERT_EQ(d->image.bytes()[v * 3], (v + 128) / 257) << v << (interlaced ? " interlaced" : "");
    }
  }
}

TEST(DecodePng, MetadataBlocks) {
  Buf icc(9000000);  // over libpng's default chunk cap once inflated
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
  auto d = decode_image(file);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->metadata.exif, exif);
  EXPECT_EQ(d->orientation, 3);
  EXPECT_EQ(d->metadata.xmp, (Buf{'<', 'x', 'm', 'p', '/', '>'}));
  EXPECT_EQ(d->metadata.icc, icc);

  // An EXIF block without a usable orientation still opens, with orientation 1.
  Buf broken = {'I', 'I', 0x2A, 0, 200, 0, 0, 0};
  d = decode_image(test::make_png({.width = 1, .height = 1, .rows = {1, 2, 3}, .exif = broken}));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->orientation, 1);
}

TEST(DecodePng, SideLimitAndDamage) {
  // IHDR announcing 30001 x 1; the check comes before any pixel is read.
  auto file = test::make_png({.width = 1, .height = 1, .rows = {1, 2, 3}});
  file[16] = 0, file[17] = 0, file[18] = 0x75, file[19] = 0x31;  // width 30001
  // Fix the IHDR CRC so libpng accepts the header.
  uint32_t crc = uint32_t(crc32(0, file.data() + 12, 17));
  for (int i = 0; i < 4; ++i) file[29 + size_t(i)] = uint8_t(crc >> (24 - 8 * i));
  EXPECT_EQ(error_text(file), "image side 30001 exceeds the limit of 30000 px");

  auto cut = test::make_png({.width = 64, .height = 64, .rows = Buf(64 * 64 * 3, 9)});
  cut.resize(cut.size() - 40);
  std::string text = error_text(cut);
  EXPECT_EQ(text.rfind("image error: ", 0), 0u) << text;
}

Buf rgb_ramp(uint32_t w, uint32_t h) {
  Buf out;
  for (uint32_t i = 0; i < w * h; ++i)
    out.insert(out.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)});
  return out;
}

TEST(DecodeTiff, LayoutsConvertToRgb8) {
  auto u16s = [](std::initializer_list<uint16_t> v) {
    Buf out(v.size() * 2);
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
  };
  auto floats = [](std::initializer_list<float> v) {
    Buf out(v.size() * 4);
    std::memcpy(out.data(), std::data(v), out.size());
    return out;
  };
  Buf ramp = rgb_ramp(20, 18);
  std::vector<uint16_t> cmap(3 * 256, 0);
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
  for (const auto& c : cases) {
    auto d = decode_image(test::make_tiff(c.spec));
    ASSERT_TRUE(d) << c.what << ": " << d.error().message();
    EXPECT_EQ(pixels(d->image), c.expect) << c.what;
  }
}

TEST(DecodeTiff, JpegCompressedYCbCr) {
  Buf flat;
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
  EXPECT_EQ(d->image.row(0)[0], 3);
  EXPECT_EQ(d->metadata.icc, icc);
  EXPECT_EQ(d->metadata.xmp, Buf(xmp.begin(), xmp.end()));
  ASSERT_TRUE(d->metadata.exif);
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
  EXPECT_EQ(d->orientation, 3);
}

TEST(DecodeTiff, DamagedFile) {
  auto file = test::make_tiff({.width = 20, .height = 18, .data = rgb_ramp(20, 18)});
  Buf cut(file.begin(), file.begin() + 16);
  std::string text = error_text(cut);
  EXPECT_EQ(text.rfind("image error: ", 0), 0u) << text;
}

TEST(DecodeLimits, ExtraPixelCapRefusesBeforeDecoding) {
  auto file = test::make_png({.width = 4, .height = 4, .rows = Buf(48, 1)});
  EXPECT_TRUE(decode_image(file, DecodeLimits{16}));
  auto r = decode_image(file, DecodeLimits{15});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FormatsError::Kind::Image);
}

TEST(FlattenOntoWhite, FormulaAndTrailingBytes) {
  Buf rgba = {10, 200, 30, 0, 10, 200, 30, 255, 0, 0, 0, 128, 9, 9};
  auto out = flatten_onto_white(rgba);
  ASSERT_TRUE(out);
  EXPECT_EQ(Buf(out->begin(), out->end()), (Buf{255, 255, 255, 10, 200, 30, 127, 127, 127}));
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
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace bw
