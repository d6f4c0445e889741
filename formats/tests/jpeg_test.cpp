/*
 * Tests the JPEG writer's whole-picture path (encode_jpeg) and its row-streaming path
 * (encode_rows), which requests RGB rows from a RowSource and adds APP metadata segments. Helpers
 * parse the files back: segments walks the marker segments up to SOS, and app,
 * markers_before_frame and luma_sampling pick from that list. decode round-trips a file through
 * libjpeg, catching its errors with setjmp and recovering the ICC profile from saved APP2 markers.
 * The tests cover colour conversion, side limits, quality clamping and chroma sampling, header
 * settings and row request order. They also cover Exif fitting, orientation reset, long-block cuts
 * and maker notes (checked with exiftool when installed), XMP exclusions, ICC chunking, segment
 * size limits and the libjpeg damage rule.
 */
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <unistd.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "formats/api.hpp"
#include "formats/exif/block.hpp"
#include "formats/exif/fields.hpp"
#include "formats/exif/patch.hpp"
#include "formats/jpeg/libjpeg_support.hpp"
#include "formats/jpeg/write.hpp"
#include "formats/tests/exiftool.hpp"
#include "formats/tests/fixtures.hpp"
#include "formats/tests/heic_fixture.hpp"
#include "formats/xmp.hpp"
#include "tiff_builder.hpp"

namespace bw {
namespace {

using test::exiftool;
using test::exiftool_all;
using test::exiftool_installed;
using test::TIfd;
using test::TiffBuilder;

// ---- reading our files back ----

struct Segment {
  // data excludes the 0xFF marker prefix, the marker byte and the two length bytes.
  uint8_t marker;
  ByteVec data;
};

// The segments from after SOI up to and including SOS, in file order.
std::vector<Segment> segments(const ByteVec& f) {
  std::vector<Segment> out;
  EXPECT_TRUE(f.size() > 4 && f[0] == 0xFF && f[1] == 0xD8);
  size_t at = 2;
  while (at + 4 <= f.size()) {
    EXPECT_EQ(f[at], 0xFF);
    const uint8_t m = f[at + 1];
    // The big-endian length counts itself but not the marker, so data holds len - 2 bytes. A JFIF
    // APP0 of length 16 gives the 14 bytes that HeaderSettings compares.
    const size_t len = size_t(f[at + 2]) << 8 | f[at + 3];
    out.push_back({m, ByteVec(f.begin() + ptrdiff_t(at + 4), f.begin() + ptrdiff_t(at + 2 + len))});
    // Entropy-coded data follows SOS and has no marker and length layout, so the walk stops there.
    if (m == 0xDA) break;
    at += 2 + len;
  }
  return out;
}

// Stops at the first DQT (0xDB), so the list holds only the segments written ahead of the
// quantisation tables: APP0 and the metadata segments.
std::vector<uint8_t> markers_before_frame(const ByteVec& f) {
  std::vector<uint8_t> out;
  for (const auto& s : segments(f)) {
    if (s.marker == 0xDB) break;
    out.push_back(s.marker);
  }
  return out;
}

std::vector<Segment> app(const ByteVec& f, uint8_t marker) {
  std::vector<Segment> out;
  for (auto& s : segments(f)) {
    if (s.marker == marker) out.push_back(std::move(s));
  }
  return out;
}

// Luma sampling factors from the frame header, e.g. 0x22 for 4:2:0.
int luma_sampling(const ByteVec& f) {
  for (const auto& s : segments(f)) {
    // SOF0 data is precision, height (2 bytes), width (2 bytes), component count, then per
    // component an id and the sampling byte, so index 7 is the first component's sampling byte.
    // The result is -1 when there is no SOF0.
    if (s.marker == 0xC0) return s.data[7];
  }
  return -1;
}

struct Decoded {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  ByteVec icc;
  bool ok = false;
};

struct DecodeErr {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

[[noreturn]] void decode_error(j_common_ptr c) {
  std::longjmp(reinterpret_cast<DecodeErr*>(c->err)->jump, 1);
}

Decoded decode(const ByteVec& f) {
  Decoded d;
  jpeg_decompress_struct c;
  DecodeErr err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = decode_error;
  // A libjpeg error lands here with d.ok still false, after the decompressor is freed.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    d.ok = false;
    return d;
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, f.data(), static_cast<unsigned long>(f.size()));
  // APP2 markers must be saved before jpeg_read_header so that jpeg_read_icc_profile can
  // reassemble the profile chunks.
  jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&c, TRUE);
  JOCTET* icc = nullptr;
  unsigned int icc_len = 0;
  // jpeg_read_icc_profile allocates the profile with malloc and returns false when there is none.
  if (jpeg_read_icc_profile(&c, &icc, &icc_len)) {
    d.icc.assign(icc, icc + icc_len);
    std::free(icc);
  }
  // Asks libjpeg to convert the decoded YCbCr back to RGB, so the result can be compared with the
  // source picture.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  d.width = c.output_width;
  d.height = c.output_height;
  d.rgb.resize(size_t(d.width) * d.height * 3);
  while (c.output_scanline < c.output_height) {
    // Each scanline lands at its place in the packed buffer, one row per call.
    JSAMPROW row = d.rgb.data() + size_t(c.output_scanline) * d.width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  jpeg_destroy_decompress(&c);
  d.ok = true;
  return d;
}

// Gives the largest absolute difference between matching bytes. b must be at least as long as a.
int max_diff(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  int m = 0;
  for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
  return m;
}

// ---- pictures ----

Image gradient(uint32_t w, uint32_t h) {
  Image img = *Image::create(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = img.row_mut(y).data() + 3 * x;
      // Red ramps across, green ramps down, and blue cycles through 128 to 191 along the
      // diagonals. The max guards pictures one pixel wide or tall.
      p[0] = uint8_t(x * 255 / std::max(1u, w - 1));
      p[1] = uint8_t(y * 255 / std::max(1u, h - 1));
      p[2] = uint8_t(128 + (x + y) % 64);
    }
  }
  return img;
}

RowSource rows_of(const Image& img) {
  return [&img](uint16_t y, std::span<uint8_t> row) {
    // Checks that every requested row is one full RGB row of the image.
    ASSERT_EQ(row.size(), img.stride());
    std::memcpy(row.data(), img.row(y).data(), row.size());
  };
}

const RowSource kGrey = [](uint16_t, std::span<uint8_t> row) {
  std::fill(row.begin(), row.end(), uint8_t(120));
};

// Filler bytes, with the colour-space field of the ICC header (bytes 16 to 19) set to space.
// Profiles shorter than 20 bytes get no signature.
ByteVec rgb_profile(size_t size, const char* space = "RGB ") {
  ByteVec p(size);
  for (size_t i = 0; i < size; ++i) p[i] = uint8_t(i * 31 + i / 251);
  if (size >= 20) std::memcpy(p.data() + 16, space, 4);
  return p;
}

ByteVec bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// By default the software text is set and metadata is kept, so the minimal Exif is written.
JpegOptions opts(uint8_t quality, std::optional<std::string> software = "Brindlewick 0.9.51",
                 bool keep = true) {
  JpegOptions o;
  o.quality = quality;
  o.software = std::move(software);
  o.keep_metadata = keep;
  return o;
}

// ---- tests ----

TEST(JpegColour, FixedPointYCbCr) {
  // Expected values follow the full-range JFIF formulas. For red, Y ≈ 0.299 × 255 = 76, Cb ≈ 128 −
  // 0.1687 × 255 = 85, and Cr = 128 + 127.5 is clamped to 255.
  const uint8_t rgb[] = {255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255};
  uint8_t y[5], cb[5], cr[5];
  rgb_to_ycbcr(rgb, y, cb, cr, 5);
  EXPECT_EQ(ByteVec(y, y + 5), ByteVec({255, 0, 76, 150, 29}));
  EXPECT_EQ(ByteVec(cb, cb + 5), ByteVec({128, 128, 85, 44, 255}));
  EXPECT_EQ(ByteVec(cr, cr + 5), ByteVec({128, 128, 255, 21, 107}));
}

TEST(JpegEncode, SideChecks) {
  struct Case {
    uint32_t w, h;
    const char* message;
  } cases[] = {
      {0, 30001, "image has zero width or height"},
      {5, 0, "image has zero width or height"},
      {30001, 10, "image side 30001 exceeds the limit of 30000 px"},
      {10, 30001, "image side 30001 exceeds the limit of 30000 px"},
  };
  int calls = 0;
  // calls stays 0 only if every side check fails before any row is requested.
  RowSource counting = [&](uint16_t, std::span<uint8_t>) { ++calls; };
  for (const auto& c : cases) {
    // The first case's height of 30001 does not matter: a zero side is reported first.
    auto r = encode_rows(c.w, c.h, counting, opts(90), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FormatsError::Kind::Core);
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(calls, 0);
  auto r = encode_jpeg(Image{}, 90, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "image has zero width or height");
  // The widest allowed picture passes the checks.
  EXPECT_TRUE(encode_rows(30000, 1, kGrey, opts(80), {}));
}

// The row path uses 4:2:0 below quality 90 and 4:4:4 from 90, and clamps quality to 1..100, so 0
// equals 1 and 255 equals 100.
TEST(JpegEncode, QualityAndChromaSampling) {
  const Image img = gradient(40, 24);
  auto rows = [&](uint8_t q) { return *encode_rows(40, 24, rows_of(img), opts(q), {}); };
  struct Case {
    uint8_t q;
    int sampling;
  } cases[] = {{0, 0x22}, {1, 0x22}, {50, 0x22}, {89, 0x22}, {90, 0x11}, {100, 0x11}, {255, 0x11}};
  for (const auto& c : cases) EXPECT_EQ(luma_sampling(rows(c.q)), c.sampling) << int(c.q);
  EXPECT_EQ(rows(0), rows(1));
  EXPECT_EQ(rows(255), rows(100));
  // Neighbouring qualities give different files, so quality is not bucketed.
  EXPECT_NE(rows(50), rows(51));

  // Whole pictures are always 4:4:4.
  for (uint8_t q : {0, 50, 89, 255}) EXPECT_EQ(luma_sampling(*encode_jpeg(img, q, {})), 0x11);
  // The whole-picture path clamps quality the same way.
  EXPECT_EQ(*encode_jpeg(img, 0, {}), *encode_jpeg(img, 1, {}));
  EXPECT_EQ(*encode_jpeg(img, 200, {}), *encode_jpeg(img, 100, {}));
}

// JFIF 1.02 first, baseline frame, the standard Huffman tables, no restart interval.
TEST(JpegEncode, HeaderSettings) {
  const Image img = gradient(33, 17);
  const ByteVec files[] = {*encode_jpeg(img, 92, {}),
                           *encode_rows(33, 17, rows_of(img), opts(60), {})};
  for (const ByteVec& f : files) {
    const auto segs = segments(f);
    ASSERT_FALSE(segs.empty());
    EXPECT_EQ(segs[0].marker, 0xE0);
    // Identifier "JFIF\0", version 1.02, units 0, density 1 x 1, and a 0 x 0 thumbnail.
    EXPECT_EQ(segs[0].data, ByteVec({'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}));
    bool sof0 = false;
    std::vector<ByteVec> bits;
    for (const auto& s : segs) {
      EXPECT_NE(s.marker, 0xDD) << "restart interval";
      // Rejects every SOF marker from 0xC1 to 0xCF. DHT (0xC4), JPG (0xC8) and DAC (0xCC) share
      // that range and are let through, so only a baseline SOF0 frame passes.
      EXPECT_FALSE(s.marker >= 0xC1 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 &&
                   s.marker != 0xCC);
      sof0 |= s.marker == 0xC0;
      // One DHT segment can hold several tables. Each starts with a class and id byte and 16 code
      // counts, and the counts' sum n is the number of symbol bytes that follow.
      for (size_t at = 0; s.marker == 0xC4 && at < s.data.size();) {
        ByteVec b(s.data.begin() + ptrdiff_t(at), s.data.begin() + ptrdiff_t(at + 17));
        size_t n = 0;
        for (size_t i = 1; i < 17; ++i) n += b[i];
        bits.push_back(b);
        at += 17 + n;
      }
    }
    EXPECT_TRUE(sof0);
    // Leading bytes 0x00, 0x10, 0x01 and 0x11 name the luma DC, luma AC, chroma DC and chroma AC
    // tables. Each is followed by the code counts of the standard tables in Annex K of the JPEG
    // standard.
    const std::vector<ByteVec> standard = {
        {0x00, 0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        {0x10, 0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d},
        {0x01, 0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        {0x11, 0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    };
    for (const auto& want : standard) {
      EXPECT_NE(std::find(bits.begin(), bits.end(), want), bits.end()) << int(want[0]);
    }
  }
}

TEST(JpegEncode, RoundTrips) {
  struct Case {
    uint32_t w, h;
    uint8_t q;
    int tolerance;
  } cases[] = {
      {1, 1, 100, 3}, {37, 21, 100, 4}, {37, 21, 95, 8}, {64, 40, 85, 40}, {5, 70, 70, 60}};
  for (const auto& c : cases) {
    const Image img = gradient(c.w, c.h);
    for (int path = 0; path < 2; ++path) {
      auto f = path == 0 ? encode_jpeg(img, c.q, {})
                         : encode_rows(c.w, c.h, rows_of(img), opts(c.q), {});
      ASSERT_TRUE(f);
      const Decoded d = decode(*f);
      ASSERT_TRUE(d.ok);
      ASSERT_EQ(d.width, c.w);
      ASSERT_EQ(d.height, c.h);
      EXPECT_LE(max_diff(d.rgb, img.bytes()), c.tolerance)
          << c.w << "x" << c.h << " q" << int(c.q) << (path ? " rows" : " whole");
    }
  }
}

// Each row is requested in order, and rows past the bottom are requested again as the last row
// until the MCU row is full. h = 2 at quality 80 (16-row MCUs) asks for 0, then 1 fifteen times. h
// = 10 at quality 95 (8-row MCUs) asks for 0 to 9, then 9 six more times.
TEST(JpegEncode, RowRequestOrder) {
  struct Case {
    uint32_t h;
    uint8_t q;
    std::vector<uint16_t> want;
  } cases[] = {
      {2, 80, {0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
      {10, 95, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 9, 9, 9, 9, 9}},
      {16, 80, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {8, 90, {0, 1, 2, 3, 4, 5, 6, 7}},
  };
  for (const auto& c : cases) {
    std::vector<uint16_t> asked;
    RowSource rec = [&](uint16_t y, std::span<uint8_t> row) {
      // Seven pixels of 3 bytes each.
      EXPECT_EQ(row.size(), 7u * 3);
      asked.push_back(y);
    };
    ASSERT_TRUE(encode_rows(7, c.h, rec, opts(c.q), {}));
    EXPECT_EQ(asked, c.want) << c.h;
  }
}

TEST(JpegEncode, RowSourceFailureIsAnEncodingError) {
  RowSource bad = [](uint16_t y, std::span<uint8_t>) {
    // An exception from the source is reported as an error, not passed on.
    if (y == 20) throw std::runtime_error("no row");
  };
  auto r = encode_rows(8, 40, bad, opts(80), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, FormatsError::Kind::JpegEncoding);
  EXPECT_TRUE(r.error().message().starts_with("jpeg encoding error: ")) << r.error().message();
}

TEST(JpegMetadata, MinimalExifWhenTheSourceHasNone) {
  const ByteVec f = *encode_rows(16, 16, kGrey, opts(92), {});
  // With no source metadata, the software text alone produces APP0 then one APP1.
  EXPECT_EQ(markers_before_frame(f), ByteVec({0xE0, 0xE1}));
  const auto exif = app(f, 0xE1);
  ASSERT_EQ(exif.size(), 1u);
  // 6 bytes of "Exif\0\0" plus the block minimal_exif returns.
  EXPECT_EQ(exif[0].data.size(), 6u + 57u);
  ByteVec want = bytes_of(std::string_view("Exif\0\0", 6));
  const ByteVec block = minimal_exif("Brindlewick 0.9.51");
  want.insert(want.end(), block.begin(), block.end());
  EXPECT_EQ(exif[0].data, want);

  // Without a software text there is nothing to write; without keep_metadata nothing at all.
  EXPECT_EQ(markers_before_frame(*encode_rows(16, 16, kGrey, opts(92, std::nullopt), {})),
            ByteVec({0xE0}));
  // The aggregate order is Exif, ICC, XMP. Even a full set writes nothing when keep_metadata is
  // false.
  ImageMetadata all{minimal_exif("x"), rgb_profile(500), bytes_of("<x/>")};
  EXPECT_EQ(markers_before_frame(*encode_rows(16, 16, kGrey, opts(92, "sw", false), all)),
            ByteVec({0xE0}));

  const auto tool = exiftool(f);
  // exiftool returns null when it is not installed. The checks on the bytes above still run.
  if (tool.is_null()) GTEST_SKIP() << "exiftool is not installed";
  EXPECT_EQ(tool["IFD0:Orientation"], 1);
  EXPECT_EQ(tool["IFD0:Software"], "Brindlewick 0.9.51");
  EXPECT_FALSE(tool.contains("ExifTool:Warning")) << tool.dump();
  EXPECT_FALSE(tool.contains("ExifTool:Error")) << tool.dump();
}

// A camera block: orientation 6, pixel dimensions 4000 x 3000, a thumbnail IFD, no Software.
ByteVec camera_exif(bool be) {
  TiffBuilder b(be);
  TIfd ifd0, exif, ifd1;
  ifd0.entries = {b.ascii(271, "Maker"), b.ascii(272, "Model One"), b.short_(274, 6),
                  b.ascii(306, "2024:05:06 07:08:09")};
  exif.entries = {b.ascii(36867, "2024:05:06 07:08:09"), b.long_(40962, 4000),
                  b.long_(40963, 3000)};
  // A thumbnail IFD: Compression 6 with a zero JPEGInterchangeFormat offset and length.
  ifd1.entries = {b.short_(259, 6), b.long_(513, 0), b.long_(514, 0)};
  return b.build(ifd0, exif, {}, ifd1);
}

TEST(JpegMetadata, SourceExifIsFittedToTheExport) {
  for (bool be : {false, true}) {
    const ImageMetadata meta{camera_exif(be), std::nullopt, std::nullopt};
    const ByteVec f = *encode_rows(96, 128, kGrey, opts(92), meta);
    const auto exif = app(f, 0xE1);
    ASSERT_EQ(exif.size(), 1u);
    ASSERT_EQ(std::string(exif[0].data.begin(), exif[0].data.begin() + 6),
              std::string("Exif\0\0", 6));
    const ByteVec block(exif[0].data.begin() + 6, exif[0].data.end());
    // The exported block keeps the source's byte order, "MM" or "II".
    EXPECT_EQ(block[0], be ? 'M' : 'I');

    const auto h = tiff_header(block);
    ASSERT_TRUE(h);
    const auto ifd0 = parse_ifd(block, be, h->ifd0);
    ASSERT_TRUE(ifd0);
    // IFD0's next-IFD offset is 0, so the thumbnail IFD is no longer reachable.
    EXPECT_EQ(get_u32(block, ifd0->next_pos, be), 0u) << "IFD1 unlinked";
    uint32_t exif_at = 0;
    for (const auto& e : ifd0->entries) {
      if (e.tag == 274) {
        EXPECT_EQ(get_u16(block, e.value_pos, be), 1u);
      }
      // 34665 is the Exif sub-IFD pointer.
      if (e.tag == 34665) exif_at = get_u32(block, e.value_pos, be);
    }
    const auto sub = parse_ifd(block, be, exif_at);
    ASSERT_TRUE(sub);
    // Relies on the sub-IFD keeping the builder's entry order: DateTimeOriginal, then pixel width,
    // then pixel height, rewritten to the export's 96 x 128.
    EXPECT_EQ(get_u32(block, sub->entries[1].value_pos, be), 96u);
    EXPECT_EQ(get_u32(block, sub->entries[2].value_pos, be), 128u);
    const auto sw = find_ifd0_value(block, 305);
    ASSERT_TRUE(sw);
    // The stored Software value includes its terminating NUL, 19 bytes in all.
    EXPECT_EQ(std::string(sw->begin(), sw->end()), std::string("Brindlewick 0.9.51\0", 19));

    const auto tool = exiftool(f);
    if (tool.is_null()) GTEST_SKIP() << "exiftool is not installed";
    EXPECT_EQ(tool["IFD0:Orientation"], 1);
    EXPECT_EQ(tool["IFD0:Make"], "Maker");
    EXPECT_EQ(tool["IFD0:Software"], "Brindlewick 0.9.51");
    EXPECT_EQ(tool["ExifIFD:ExifImageWidth"], 96);
    EXPECT_EQ(tool["ExifIFD:ExifImageHeight"], 128);
    EXPECT_EQ(tool["ExifIFD:DateTimeOriginal"], "2024:05:06 07:08:09");
    EXPECT_FALSE(tool.contains("IFD1:Compression")) << tool.dump();
    EXPECT_FALSE(tool.contains("ExifTool:Warning")) << tool.dump();
  }
}

// A PNG's eXIf chunk and a HEIC's Exif item may hold more than an APP1 segment carries: the
// export leaves out the thumbnail and keeps the rest, the maker note too, since all it reads lies
// before the cut, where the IFD0 rebuilt for Software lands.
TEST(JpegMetadata, LongSourceExifIsExportedWhereItFits) {
  const auto source = test::long_block(false, {.thumbnail = 60000, .maker_note = 20000});
  // Four zero bytes put the block right after the offset field.
  ByteVec item(4, 0);  // the Exif item's offset to the block
  item.insert(item.end(), source.block.begin(), source.block.end());
  test::HeicItem exif_item{"Exif", {}, test::kTile, test::kTile};
  exif_item.data = item;
  exif_item.describes = 1;
  const struct {
    const char* what;
    std::optional<ByteVec> file;
  } cases[] = {
      {"PNG", test::make_png({.rows = ByteVec(12, 90), .exif = source.block})},
      {"HEIC", test::make_heic_items(int(test::kTile), {test::tile(), exif_item}, 1)},
  };
  for (const auto& c : cases) {
    // The PNG case runs first, so its checks are done before a skip ends the HEIC one.
    if (!c.file) GTEST_SKIP() << "no HEVC encoder to make the fixture";
    const auto d = decode_photo(*c.file);
    ASSERT_TRUE(d) << c.what << ": " << d.error().message();
    ASSERT_EQ(d->metadata.exif, source.block) << c.what;
    const ByteVec f =
        *encode_rows(d->image.width(), d->image.height(), kGrey, opts(92), d->metadata);
    const auto segs = app(f, 0xE1);
    ASSERT_EQ(segs.size(), 1u) << c.what;
    const ByteVec block(segs[0].data.begin() + 6, segs[0].data.end());
    const auto read = parse_exif_strict(block);
    ASSERT_TRUE(read) << c.what;
    const ExifField* note = find_exif_field(*read, kTagMakerNote, ExifContext::Exif);
    ASSERT_TRUE(note) << c.what;
    // The maker note lies at the same offset in the exported block as in the source, so offsets
    // inside the note still land on the same bytes.
    EXPECT_EQ(size_t(note->value.data() - block.data()), source.note_at) << c.what;
    EXPECT_TRUE(find_exif_field(*read, kTagDateTimeOriginal, ExifContext::Exif)) << c.what;
    const auto tool = exiftool(f);
    if (tool.is_null()) GTEST_SKIP() << "exiftool is not installed";
    EXPECT_EQ(tool["IFD0:Make"], "Cam") << c.what;
    EXPECT_EQ(tool["IFD0:Software"], "Brindlewick 0.9.51") << c.what;
    EXPECT_EQ(tool["ExifIFD:DateTimeOriginal"], "2024:01:02 03:04:05") << c.what;
    EXPECT_EQ(tool["GPS:GPSLatitudeRef"], "N") << c.what;
    EXPECT_FALSE(tool.contains("IFD1:ThumbnailOffset")) << tool.dump();
    EXPECT_FALSE(tool.contains("ExifTool:Warning")) << tool.dump();
  }
}

// A maker note whose owner's name lies where a block too long for its segment is cut: Software,
// set by an IFD0 rebuilt at the end, must not become what a reader takes for that name. Before,
// exiftool read it as "." (little-endian) or "" (big-endian). And a block too long only for one
// value keeps everything else.
TEST(JpegMetadata, LongSourceExifKeepsItsEntriesAndReadsNoWrittenBytes) {
  for (bool be : {false, true}) {
    auto source = test::long_block(be, {.thumbnail = 70000, .maker_note = 2000, .make = "Canon"});
    // Exporting without software shows where the block is cut. Taking away the six "Exif\0\0"
    // bytes gives the cut as an offset inside the block.
    const auto plain =
        metadata_segments({source.block, std::nullopt, std::nullopt}, 8, 8, std::nullopt);
    ASSERT_EQ(plain.size(), 1u);
    const size_t cut = plain[0].data.size() - 6;
    ASSERT_LT(cut + test::kNoteText.size(), source.block.size());
    // Puts the note text at the cut. The first note entry's value offset is then pointed at it: 2
    // bytes of entry count, then 8 bytes of tag, type and count.
    std::copy(test::kNoteText.begin(), test::kNoteText.end(), source.block.begin() + long(cut));
    put_u32(source.block, source.note_at + 2 + 8, uint32_t(cut), be);
    const ByteVec f =
        *encode_rows(8, 8, kGrey, opts(92), {source.block, std::nullopt, std::nullopt});
    const auto tool = exiftool(f);
    if (tool.is_null()) GTEST_SKIP() << "exiftool is not installed";
    EXPECT_EQ(tool["IFD0:Make"], "Canon") << be;
    EXPECT_EQ(tool["IFD0:Software"], "Brindlewick 0.9.51") << be;
    EXPECT_EQ(tool["ExifIFD:DateTimeOriginal"], "2024:01:02 03:04:05") << be;
    // The owner name is either not read or read as the source text, never as bytes of the rebuilt
    // IFD0.
    EXPECT_TRUE(!tool.contains("Canon:OwnerName") ||
                tool["Canon:OwnerName"] == "Lens and serial, behind the directories")
        << tool.dump();

    // Here the block is too long only because of one value. exiftool no longer shows
    // IFD0:ImageDescription, while every other checked tag stays.
    const auto described = test::long_block(be, {.big = 70000});
    const ByteVec g =
        *encode_rows(8, 8, kGrey, opts(92), {described.block, std::nullopt, std::nullopt});
    const auto kept = exiftool(g);
    EXPECT_EQ(kept["IFD0:Make"], "Cam") << be;
    EXPECT_EQ(kept["IFD0:Software"], "Brindlewick 0.9.51") << be;
    EXPECT_EQ(kept["ExifIFD:DateTimeOriginal"], "2024:01:02 03:04:05") << be;
    EXPECT_EQ(kept["GPS:GPSLatitudeRef"], "N") << be;
    EXPECT_FALSE(kept.contains("IFD0:ImageDescription")) << kept.dump();
    EXPECT_FALSE(kept.contains("ExifTool:Warning")) << kept.dump();
  }
}

// The sources of a sweep of maker notes: a PNG's eXIf chunk and a HEIC's Exif item holding the
// block; nothing for the HEIC without an HEVC encoder.
std::vector<std::pair<const char*, std::optional<ByteVec>>> exif_sources(const ByteVec& block) {
  ByteVec item(4, 0);  // the Exif item's offset to the block
  item.insert(item.end(), block.begin(), block.end());
  test::HeicItem exif_item{"Exif", {}, test::kTile, test::kTile};
  exif_item.data = item;
  exif_item.describes = 1;
  std::vector<std::pair<const char*, std::optional<ByteVec>>> out;
  out.emplace_back("PNG", test::make_png({.rows = ByteVec(12, 90), .exif = block}));
  out.emplace_back("HEIC", test::make_heic_items(int(test::kTile), {test::tile(), exif_item}, 1));
  return out;
}

// exiftool's tags of one group.
nlohmann::json group_tags(const nlohmann::json& all, const std::string& group) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : all.items()) {
    if (key.starts_with(group + ":")) out[key] = value;
  }
  return out;
}

// Maker notes of each camera layout in blocks too long for a segment, from PNG and HEIC sources:
// the export keeps them, and exiftool reads the same maker-note tags from the saved JPEG as from
// the source, tag by tag, with the Software the export sets. Before, every one of them was left
// out.
TEST(JpegMetadata, MakerNotesReadTheSameAfterACut) {
  if (!exiftool_installed()) GTEST_SKIP() << "exiftool is not installed";
  struct Case {
    std::string what, group;
  };
  std::vector<Case> cases;
  // files[2i] is case i's source and files[2i + 1] its export, which the comparison loop below
  // relies on.
  std::vector<ByteVec> files;  // each case's source, then its export
  for (const auto& style : test::note_styles()) {
    for (bool be : {false, true}) {
      const auto source = test::note_block(be, style, 70000);
      for (const auto& [kind, file] : exif_sources(source.block)) {
        const std::string what = std::string(style.name) + (be ? " big-endian " : " ") + kind;
        // The case is skipped before anything is pushed, so cases and files stay aligned.
        if (!file) continue;  // no HEVC encoder
        const auto d = decode_photo(*file);
        ASSERT_TRUE(d) << what << ": " << d.error().message();
        ASSERT_EQ(d->metadata.exif, source.block) << what;
        cases.push_back({what, std::string(style.group)});
        files.push_back(*file);
        files.push_back(
            *encode_rows(d->image.width(), d->image.height(), kGrey, opts(92), d->metadata));
      }
    }
  }
  // One exiftool run covers every file and returns one object per file, in order.
  const auto tool = exiftool_all(files);
  ASSERT_EQ(tool.size(), files.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [what, group] = cases[i];
    const auto &before = tool[2 * i], &after = tool[2 * i + 1];
    const auto want = group_tags(before, group);
    // At least two tags are required so that the comparison below cannot pass on empty groups.
    EXPECT_GE(want.size(), 2u) << what << ": " << before.dump();
    EXPECT_EQ(group_tags(after, group), want) << what;
    EXPECT_EQ(after["IFD0:Software"], "Brindlewick 0.9.51") << what;
    EXPECT_EQ(after["ExifIFD:DateTimeOriginal"], "2024:01:02 03:04:05") << what;
    EXPECT_FALSE(after.contains("IFD1:ThumbnailOffset")) << what;
  }
}

// A maker note whose owner's name lies just past the end of a block that is not cut: the IFD0
// the export appends for Software lands behind that name, which reads nothing the export wrote.
// Before, exiftool read that IFD0 as the owner's name.
TEST(JpegMetadata, MakerNoteOffsetPastTheBlockReadsNothingWritten) {
  for (bool be : {false, true}) {
    auto source = test::note_block(be, test::note_styles()[0], 0);
    // Points the third note entry's value offset (2 + 2 × 12 + 8 bytes into the note) at the end
    // of the block, where the export's appended IFD0 begins.
    put_u32(source.block, source.note_at + 2 + 2 * 12 + 8, uint32_t(source.block.size()), be);
    const ByteVec f =
        *encode_rows(8, 8, kGrey, opts(92), {source.block, std::nullopt, std::nullopt});
    const auto tool = exiftool(f);
    if (tool.is_null()) GTEST_SKIP() << "exiftool is not installed";
    EXPECT_EQ(tool["IFD0:Software"], "Brindlewick 0.9.51") << be;
    // The other note entries still read, so only the moved offset is affected.
    EXPECT_EQ(tool["Canon:CanonImageType"], "Canon EOS TEST") << tool.dump();
    EXPECT_TRUE(!tool.contains("Canon:OwnerName") || tool["Canon:OwnerName"] == "") << tool.dump();
  }
}

// A Sony-style maker note whose 100,000- or 20,000-byte PreviewImage lies past the block's end:
// exiftool reads its CreativeStyle and ColorTemperature from the export. Before, the note was
// dropped whole, or the block padded with zeros.
TEST(JpegMetadata, MakerNoteWithAPreviewOutsideTheBlockIsRead) {
  if (!exiftool_installed()) GTEST_SKIP() << "exiftool is not installed";
  for (bool be : {false, true}) {
    for (const uint32_t preview : {100000u, 20000u}) {
      const auto source = test::sony_preview_block(be, preview);
      const ByteVec f =
          *encode_rows(8, 8, kGrey, opts(92), {source.block, std::nullopt, std::nullopt});
      const auto tool = exiftool(f);
      EXPECT_EQ(tool["Sony:CreativeStyle"], "Standard") << tool.dump();
      EXPECT_EQ(tool["Sony:ColorTemperature"], 5500) << tool.dump();
      EXPECT_EQ(tool["IFD0:Software"], "Brindlewick 0.9.51") << tool.dump();
      const auto exif = app(f, 0xE1);
      ASSERT_FALSE(exif.empty());
      // A payload less than 200 bytes over the source shows the preview was not padded into the
      // block.
      EXPECT_LT(exif[0].data.size(), source.block.size() + 200) << preview;
    }
  }
}

// Every IFD0 Orientation, whatever its type, count or value, reads SHORT, count 1, value 1 in the
// export, in its own entry. Before, only one of an integer type reading 2 to 8 was reset, in its
// value: 9, 0 or a RATIONAL 6, which exiftool and exiv2 read as 6, stayed.
TEST(JpegMetadata, OrientationReset) {
  TiffBuilder b(true);
  // Builds an Orientation entry holding several SHORT values.
  const auto shorts = [&](std::initializer_list<uint16_t> v) {
    Buf bytes;
    for (const uint16_t s : v) {
      const Buf one = b.u16(s);
      bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return test::TEntry{274, kTiffShort, uint32_t(v.size()), bytes};
  };
  const auto upright = [](const ByteVec& block, const IfdEntry& e) {
    // Upright means SHORT, count 1, value 1, with the rest of the 4-byte value field zero. The
    // block is big-endian.
    return e.type == kTiffShort && e.count == 1 && get_u16(block, e.value_pos, true) == 1 &&
           get_u16(block, e.value_pos + 2, true) == 0;
  };
  struct Case {
    const char* what;
    std::vector<test::TEntry> entries;
  } cases[] = {
      {"6", {b.short_(274, 6)}},
      {"9", {b.short_(274, 9)}},
      {"0", {b.short_(274, 0)}},
      {"LONG and SHORT both", {b.long_(274, 6), b.short_(274, 8)}},
      {"LONG alone", {b.long_(274, 6)}},
      {"LONG of 9", {b.long_(274, 9)}},
      {"count 2 in the field", {shorts({6, 6}), b.short_(274, 3)}},
      {"count 3 where the field leads", {shorts({6, 0, 0}), b.short_(274, 5)}},
      {"LONG of count 2", {{274, kTiffLong, 2, {0, 0, 0, 7, 0, 0, 0, 0}}}},
      {"9, then 6", {b.short_(274, 9), b.short_(274, 6)}},
      {"RATIONAL", {{274, kTiffRational, 1, {0, 0, 0, 6, 0, 0, 0, 1}}}},
      {"1 already", {b.short_(274, 1)}},
  };
  for (const auto& c : cases) {
    TIfd ifd0;
    ifd0.entries = c.entries;
    const ImageMetadata meta{b.build(ifd0), std::nullopt, std::nullopt};
    const auto segs = metadata_segments(meta, 10, 10, std::nullopt);
    ASSERT_EQ(segs.size(), 1u) << c.what;
    const ByteVec block(segs[0].data.begin() + 6, segs[0].data.end());
    const auto read = read_ifd0(block);
    ASSERT_TRUE(read) << c.what;
    // Duplicate Orientation entries each stay and are reset, none removed.
    ASSERT_EQ(read->table.entries.size(), c.entries.size()) << c.what;
    for (const IfdEntry& e : read->table.entries) EXPECT_TRUE(upright(block, e)) << c.what;
  }

  // An IFD0 that claims more entries than the block holds is still scanned as far as it goes.
  TIfd ifd0;
  ifd0.entries = {b.short_(274, 6)};
  ByteVec block = b.build(ifd0);
  // Sets the entry count of the IFD0 at offset 8 to 50 while it holds one entry. Past the
  // "Exif\0\0" bytes, the 8-byte offset and the 2-byte count, the first entry's value field is 8
  // bytes in.
  put_u16(block, 8, 50, true);
  const auto segs = metadata_segments({block, std::nullopt, std::nullopt}, 10, 10, std::nullopt);
  ASSERT_EQ(segs.size(), 1u);
  EXPECT_EQ(get_u16(segs[0].data, 6 + 8 + 2 + 8, true), 1u);

  // An Orientation led to bytes that another value reads too: those bytes stay, and the
  // Orientation becomes a count of 1 holding 1.
  for (const bool be : {false, true}) {
    test::Raw r(be);
    const size_t ifd = r.ifd(2);
    // Six bytes at the end of the block are read both by a 3-SHORT Orientation holding 6 and by a
    // 6-byte UNDEFINED tag 0x9999.
    const size_t shared = r.b.size();
    r.b.resize(shared + 6, 0);
    put_u16(r.b, shared, 6, be);
    r.entry(ifd, 0, kTagOrientation, kTiffShort, 3, uint32_t(shared));
    r.entry(ifd, 1, 0x9999, kTiffUndefined, 6, uint32_t(shared));
    const ByteVec source = r.b;
    const auto s = metadata_segments({source, std::nullopt, std::nullopt}, 10, 10, std::nullopt);
    ASSERT_EQ(s.size(), 1u);
    const ByteVec out(s[0].data.begin() + 6, s[0].data.end());
    const auto read = read_ifd0(out);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->table.entries.size(), 2u);
    const IfdEntry& o = read->table.entries[0];
    EXPECT_EQ(o.type, kTiffShort);
    EXPECT_EQ(o.count, 1u);
    EXPECT_EQ(get_u16(out, o.value_pos, be), 1u);
    const size_t other = get_u32(out, read->table.entries[1].value_pos, be);
    // The other tag's six bytes match the source's, wherever its offset now points.
    EXPECT_TRUE(std::equal(out.begin() + long(other), out.begin() + long(other) + 6,
                           source.begin() + long(shared)));
  }
}

// A block whose header can't be read, empty or not TIFF-structured, gives way to the minimal block:
// no reader agrees on what it holds.
TEST(JpegMetadata, UnreadableExifGetsTheMinimalBlock) {
  // An empty block and plain text both fail the TIFF header check.
  for (const ByteVec& block : {ByteVec{}, bytes_of("not a tiff block at all")}) {
    const ByteVec f = *encode_rows(8, 8, kGrey, opts(92), {block, std::nullopt, std::nullopt});
    const auto exif = app(f, 0xE1);
    ASSERT_EQ(exif.size(), 1u);
    ByteVec want = bytes_of(std::string_view("Exif\0\0", 6));
    const ByteVec minimal = minimal_exif("Brindlewick 0.9.51");
    want.insert(want.end(), minimal.begin(), minimal.end());
    EXPECT_EQ(exif[0].data, want);
  }
}

TEST(JpegMetadata, SegmentOrderAndContents) {
  const std::string packet = R"(<x:xmpmeta><rdf:Description tiff:Orientation="6"/></x:xmpmeta>)";
  const ByteVec icc = rgb_profile(70000);
  const ImageMetadata meta{camera_exif(false), icc, bytes_of(packet)};
  const ByteVec f = *encode_rows(24, 16, kGrey, opts(85), meta);
  // APP0, the Exif APP1, the XMP APP1, then two APP2 chunks, since 70000 bytes exceed one chunk's
  // 65519. The XMP's tiff:Orientation is written unchanged.
  EXPECT_EQ(markers_before_frame(f), ByteVec({0xE0, 0xE1, 0xE1, 0xE2, 0xE2}));
  const auto app1 = app(f, 0xE1);
  EXPECT_EQ(app1[1].data, xmp_app1_payload(bytes_of(packet)));
  const Decoded d = decode(f);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.icc, icc);

  // Whole pictures carry the ICC profile only.
  const ByteVec whole = *encode_jpeg(gradient(8, 8), 92, icc);
  // The whole path gets no Exif or XMP at all.
  EXPECT_EQ(markers_before_frame(whole), ByteVec({0xE0, 0xE2, 0xE2}));
  EXPECT_EQ(decode(whole).icc, icc);
}

TEST(JpegMetadata, ExcludedXmpPackets) {
  // Packets with the gain-map prefix "hdrgm:", a Container:Directory, or GCamera:MotionPhoto are
  // left out, so only the Exif APP1 remains.
  const std::string packets[] = {
      R"(<d xmlns:hdrgm="http://example/gainmap/" hdrgm:Version="1.0"/>)",
      "hdrgm:",
      R"(<Container:Directory><rdf:Seq/></Container:Directory>)",
      R"(<d GCamera:MotionPhoto="1"/>)",
  };
  for (const auto& p : packets) {
    const ImageMetadata meta{camera_exif(false), rgb_profile(300), bytes_of(p)};
    const ByteVec f = *encode_rows(8, 8, kGrey, opts(92), meta);
    EXPECT_EQ(markers_before_frame(f), ByteVec({0xE0, 0xE1, 0xE2})) << p;
    const ByteVec exif = app(f, 0xE1)[0].data;
    EXPECT_EQ(std::string(exif.begin(), exif.begin() + 4), "Exif");
  }
  // Near misses are written.
  for (const std::string p : {"hdrgm", "Container:Director", "GCamera:motionPhoto"}) {
    // Without an Exif source or software text, the one APP1 here carries the packet.
    const ByteVec f = *encode_rows(8, 8, kGrey, opts(92, std::nullopt), {{}, {}, bytes_of(p)});
    EXPECT_EQ(markers_before_frame(f), ByteVec({0xE0, 0xE1})) << p;
  }
}

TEST(JpegMetadata, IccChunks) {
  const ByteVec big = rgb_profile(3145728);
  auto chunks = icc_segments(big);
  ASSERT_TRUE(chunks);
  // 3145728 bytes in chunks of 65519 (65535 minus the 2 length bytes and the 14-byte header) makes
  // 48 full chunks and one of 816.
  ASSERT_EQ(chunks->size(), 49u);
  for (size_t i = 0; i < 49; ++i) {
    const ByteVec& d = (*chunks)[i].data;
    EXPECT_EQ((*chunks)[i].marker, 0xE2);
    EXPECT_EQ(std::string(d.begin(), d.begin() + 12), std::string("ICC_PROFILE\0", 12));
    // Each chunk carries its 1-based sequence number and the chunk count.
    EXPECT_EQ(d[12], i + 1);
    EXPECT_EQ(d[13], 49);
    EXPECT_EQ(d.size() - 14, i < 48 ? 65519u : 816u);
  }
  // Up to 254 chunks are accepted. One more byte is refused.
  EXPECT_EQ(icc_segments(ByteVec(254 * 65519))->size(), 254u);
  EXPECT_FALSE(icc_segments(ByteVec(254 * 65519 + 1)));

  const ByteVec f = *encode_rows(8, 8, kGrey, opts(92, std::nullopt), {{}, big, {}});
  EXPECT_EQ(app(f, 0xE2).size(), 49u);
  EXPECT_EQ(decode(f).icc, big);

  // Only RGB profiles longer than 127 bytes are embedded, by either path.
  struct Case {
    ByteVec icc;
    bool written;
  } cases[] = {{rgb_profile(128), true},
               {rgb_profile(127), false},
               {rgb_profile(4000, "CMYK"), false},
               {rgb_profile(4000, "GRAY"), false},
               {rgb_profile(4000, "rgb "), false}};
  for (const auto& c : cases) {
    const ByteVec rows = *encode_rows(8, 8, kGrey, opts(92, std::nullopt), {{}, c.icc, {}});
    const ByteVec whole = *encode_jpeg(gradient(8, 8), 92, c.icc);
    EXPECT_EQ(app(rows, 0xE2).size(), c.written ? 1u : 0u) << c.icc.size();
    EXPECT_EQ(app(whole, 0xE2).size(), c.written ? 1u : 0u) << c.icc.size();
  }
}

// Previews and thumbnails are shown on screen: a profile of megabytes stays out of them, while the
// export carries it.
TEST(JpegMetadata, HugeProfileStaysOutOfWholePictures) {
  struct Case {
    size_t size;
    size_t whole_chunks;
  } cases[] = {{size_t(1) << 20, 17}, {(size_t(1) << 20) + 1, 0}, {254 * 65519, 0}};
  for (const auto& c : cases) {
    const ByteVec icc = rgb_profile(c.size);
    const ByteVec whole = *encode_jpeg(gradient(8, 8), 92, icc);
    EXPECT_EQ(app(whole, 0xE2).size(), c.whole_chunks) << c.size;
    const ByteVec rows = *encode_rows(8, 8, kGrey, opts(92, std::nullopt), {{}, icc, {}});
    EXPECT_EQ(decode(rows).icc, icc) << c.size;
  }
}

// Blocks or payloads too long for one segment are left out; the other segments still go in.
TEST(JpegMetadata, SegmentSizeLimits) {
  // A block whose one description runs to its end, so that none of it can go.
  auto exif_of = [](size_t size) {
    // A little-endian block with IFD0 at 8 and one ImageDescription (270) entry. Its ASCII value
    // starts at 26 (8 header bytes, 2 count bytes, one 12-byte entry, 4 next-IFD bytes) and runs
    // to the final NUL.
    ByteVec b = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 1, 0};
    b.resize(size, 'x');
    put_u16(b, 10, 270, false);
    put_u16(b, 12, kTiffAscii, false);
    put_u32(b, 14, uint32_t(size - 26), false);
    put_u32(b, 18, 26, false);
    put_u32(b, 22, 0, false);
    b.back() = 0;
    return b;
  };
  // An Exif block fits when its size plus 6 header bytes and 2 length bytes is at most 65535, so
  // 65527 fits and 65528 does not. XMP carries a 29-byte namespace header, so 65504 fits and 65505
  // does not. The ICC segment is written each time.
  struct Case {
    size_t exif, xmp;
    std::vector<uint8_t> markers;
  } cases[] = {
      {65527, 65504, {0xE0, 0xE1, 0xE1, 0xE2}},
      {65528, 65504, {0xE0, 0xE1, 0xE2}},
      {65527, 65505, {0xE0, 0xE1, 0xE2}},
  };
  for (const auto& c : cases) {
    const ImageMetadata meta{exif_of(c.exif), rgb_profile(200), ByteVec(c.xmp, 'x')};
    const ByteVec f = *encode_rows(8, 8, kGrey, opts(92, std::nullopt), meta);
    EXPECT_EQ(markers_before_frame(f), c.markers) << c.exif << " " << c.xmp;
    for (const auto& s : app(f, 0xE1)) {
      const bool is_exif = std::string(s.data.begin(), s.data.begin() + 4) == "Exif";
      EXPECT_EQ(s.data.size(), is_exif ? c.exif + 6 : c.xmp + 29);
    }
  }
  // A rebuild for the software text that would pass the limit leaves the block as it was.
  const ImageMetadata near{exif_of(65500), std::nullopt, std::nullopt};
  // The 65500-byte block plus a rebuilt IFD0 with this text would pass the limit, so the segment
  // is the unchanged block plus 6 bytes.
  const ByteVec f = *encode_rows(8, 8, kGrey, opts(92, "a long software name"), near);
  ASSERT_EQ(app(f, 0xE1).size(), 1u);
  EXPECT_EQ(app(f, 0xE1)[0].data.size(), 65506u);
}

// libtiff passes libjpeg's warnings on as text only: its damage rule must be the one by codes,
// for every message libjpeg has.
TEST(JpegDamageRule, TextAndCodesAgree) {
  jpeg_error_mgr mgr;
  // jpeg_std_error fills in format_message and last_jpeg_message, so every libjpeg message code
  // can be formatted.
  jpeg_std_error(&mgr);
  jpeg_common_struct common{};
  common.err = &mgr;
  for (int code = 0; code <= mgr.last_jpeg_message; ++code) {
    mgr.msg_code = code;
    // Every numeric parameter is set to 3, so messages that take numbers format with defined
    // values.
    for (int& p : mgr.msg_parm.i) p = 3;
    char text[JMSG_LENGTH_MAX];
    (*mgr.format_message)(&common, text);
    EXPECT_EQ(is_jpeg_damage_text(text), is_jpeg_damage(code)) << code << ": " << text;
  }
  // Extraneous bytes before a marker do not count as damage, while a premature end of data does.
  EXPECT_FALSE(is_jpeg_damage_text("Corrupt JPEG data: 3 extraneous bytes before marker 0xd9"));
  EXPECT_TRUE(is_jpeg_damage_text("Corrupt JPEG data: premature end of data segment"));
}

}  // namespace
}  // namespace bw
