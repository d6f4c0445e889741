// The streamed encoder against libjpeg: the same YCbCr planes handed to libjpeg's raw-data
// interface with the export's settings must give the same bytes.

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <string>

#include "formats/api.hpp"
#include "formats/jpeg/write.hpp"

namespace bw {
namespace {

// The jpeg_error_mgr has to stay the first member. libjpeg hands back c->err, which points at pub,
// and ref_error casts that pointer to the whole struct to reach jump.
struct RefError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Replaces libjpeg's default error_exit, which would end the process. It jumps back to the setjmp
// in guarded instead, so a libjpeg error becomes a false result the test can report.
[[noreturn]] void ref_error(j_common_ptr c) {
  std::longjmp(reinterpret_cast<RefError*>(c->err)->jump, 1);
}

// Runs f, or stops at libjpeg's first error; false then.
template <typename F>
bool guarded(RefError& err, F&& f) {
  // setjmp returns 0 on the first pass, so f runs. It returns 1 when ref_error longjmps back
  // during f.
  if (setjmp(err.jump)) return false;
  f();
  return true;
}

// Fills samples [from, to) with the last real sample, row[from - 1], so from must be at least 1.
// For example, w = 9 and luma_w = 16 give samples 9 to 15 the value of sample 8.
void pad(uint8_t* row, size_t from, size_t to) {
  std::memset(row + from, row[from - 1], to - from);
}

// libjpeg fed one MCU row of planes at a time: Y, Cb, Cr padded right to whole blocks by the last
// sample, rows below the picture repeating its last row, 2 x 2 chroma means with biases 1, 2.
ByteVec reference(const Image& img, int quality, const std::vector<AppSegment>& segments) {
  // Quality below 90 selects 4:2:0: 16-row MCUs and chroma rows half as wide. Width 17 gives
  // luma_w 24 and chroma_w (9 rounded up to 8s) 16.
  const uint32_t w = img.width(), h = img.height();
  const bool sub = quality < 90;
  const size_t luma_w = (w + 7) / 8 * 8;
  const size_t chroma_w = sub ? ((w + 1) / 2 + 7) / 8 * 8 : luma_w;
  const uint32_t mcu = sub ? 16 : 8;
  // Chroma always takes 8 rows per MCU row: the means of 16 luma rows at 4:2:0, or the same 8 rows
  // at 4:4:4. full_cb and full_cr each hold one pair of full-resolution chroma rows.
  std::vector<uint8_t> y(mcu * luma_w), cb(8 * chroma_w), cr(8 * chroma_w);
  std::vector<uint8_t> full_cb(2 * 2 * chroma_w), full_cr(2 * 2 * chroma_w);
  JSAMPROW yr[16], cbr[8], crr[8];
  for (uint32_t i = 0; i < mcu; ++i) yr[i] = y.data() + i * luma_w;
  for (uint32_t i = 0; i < 8; ++i) {
    cbr[i] = cb.data() + i * chroma_w;
    crr[i] = cr.data() + i * chroma_w;
  }

  jpeg_compress_struct c;
  RefError err;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // The error manager is installed before jpeg_create_compress, so errors during creation also
  // reach ref_error.
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ref_error;
  const bool ok = guarded(err, [&] {
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buf, &size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    // in_color_space is set before jpeg_set_defaults, which picks its component layout from it.
    // raw_data_in makes libjpeg skip colour conversion and downsampling, which the loop below does
    // itself.
    c.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&c);
    c.raw_data_in = TRUE;
    jpeg_set_quality(&c, quality, TRUE);
    // JFIF 1.02, units 0 and a 1:1 density, matching the APP0 bytes that HeaderSettings expects
    // from the encoder.
    c.write_JFIF_header = TRUE;
    c.JFIF_major_version = 1;
    c.JFIF_minor_version = 2;
    c.density_unit = 0;
    c.X_density = 1;
    c.Y_density = 1;
    // Only the luma factors change. The chroma components keep the 1 x 1 that the YCbCr defaults
    // give them.
    c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = sub ? 2 : 1;
    // libjpeg accepts jpeg_write_marker only after jpeg_start_compress and before any image data,
    // so these segments follow the APP0 it has just written.
    jpeg_start_compress(&c, TRUE);
    for (const AppSegment& s : segments) {
      jpeg_write_marker(&c, s.marker, s.data.data(), unsigned(s.data.size()));
    }
    // jpeg_write_raw_data takes exactly one MCU row per call: 16 luma rows at 4:2:0, 8 at 4:4:4.
    for (uint32_t y0 = 0; y0 < h; y0 += mcu) {
      for (uint32_t i = 0; i < mcu; ++i) {
        // Rows past the bottom repeat the last row. For example, h = 23 at 4:2:0 makes rows 23 to
        // 31 of the second band copies of row 22.
        const uint8_t* rgb = img.row(std::min(y0 + i, h - 1)).data();
        if (!sub) {
          rgb_to_ycbcr(rgb, yr[i], cbr[i], crr[i], w);
          for (JSAMPROW r : {yr[i], cbr[i], crr[i]}) pad(r, w, luma_w);
          continue;
        }
        // Even rows go to the first row of the pair and odd rows to the second, so each odd row
        // completes a 2 x 2 block.
        uint8_t* fb = full_cb.data() + (i & 1) * 2 * chroma_w;
        uint8_t* fr = full_cr.data() + (i & 1) * 2 * chroma_w;
        rgb_to_ycbcr(rgb, yr[i], fb, fr, w);
        pad(yr[i], w, luma_w);
        // Chroma is padded to 2 * chroma_w so that the averaging below reads a defined sample for
        // every output column.
        pad(fb, w, 2 * chroma_w);
        pad(fr, w, 2 * chroma_w);
        if (i & 1) {
          for (auto [full, out] :
               {std::pair{full_cb.data(), cbr[i / 2]}, {full_cr.data(), crr[i / 2]}}) {
            const uint8_t* a = full;
            const uint8_t* b = full + 2 * chroma_w;
            for (size_t x = 0; x < chroma_w; ++x) {
              // The bias alternates 1, 2 by column. For example, samples summing to 46 give 11 in
              // an even column and 12 in an odd one.
              out[x] =
                  uint8_t((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 1 + (x & 1)) >> 2);
            }
          }
        }
      }
      JSAMPARRAY planes[3] = {yr, cbr, crr};
      jpeg_write_raw_data(&c, planes, mcu);
    }
    jpeg_finish_compress(&c);
  });
  // The compressor is destroyed whether or not guarded succeeded. jpeg_mem_dest allocated buf with
  // malloc, hence std::free. After a failure, out may be empty.
  jpeg_destroy_compress(&c);
  EXPECT_TRUE(ok) << "libjpeg failed";
  ByteVec out(buf, buf + size);
  std::free(buf);
  return out;
}

enum class Content { Flat, Gradient, Noise, Extremes };

// Extremes: every channel 0 or 255 at random, which drives the quantised coefficients to the
// largest Huffman categories at quality 100.
Image picture(uint32_t w, uint32_t h, Content content) {
  Image img = *Image::create(w, h);
  // The seed depends on the size, so each picture is reproducible. The three xorshift steps
  // advance it once per channel.
  uint32_t s = 2463534242u + w * 7 + h;
  for (uint32_t y = 0; y < h; ++y) {
    uint8_t* p = img.row_mut(y).data();
    for (uint32_t x = 0; x < w; ++x, p += 3) {
      for (int k = 0; k < 3; ++k) {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        switch (content) {
          case Content::Flat:
            p[k] = uint8_t(k == 0 ? 200 : 37);
            break;
          case Content::Gradient:
            // A horizontal ramp plus a per-channel vertical step and two bits of noise, wrapping
            // modulo 256. max(1u, w - 1) avoids dividing by zero when w is 1.
            p[k] = uint8_t((x * 255 / std::max(1u, w - 1) + y * (k + 1) * 3 + (s & 3)) & 255);
            break;
          case Content::Noise:
            p[k] = uint8_t(s >> 24);
            break;
          case Content::Extremes:
            p[k] = (s >> 31) != 0 ? 255 : 0;
            break;
        }
      }
    }
  }
  return img;
}

// The source keeps a reference to img, so img must outlive every encode_rows call that uses it.
RowSource rows_of(const Image& img) {
  return [&img](uint16_t y, std::span<uint8_t> row) {
    std::memcpy(row.data(), img.row(y).data(), row.size());
  };
}

JpegOptions options(int quality, bool metadata) {
  JpegOptions o;
  o.quality = uint8_t(quality);
  o.keep_metadata = metadata;
  // This text must match the software string that expect_identical passes to metadata_segments, or
  // the Exif segments differ.
  o.software = "Brindlewick 0.9.51";
  return o;
}

ImageMetadata sample_metadata() {
  ImageMetadata m;
  ByteVec icc(3000);
  for (size_t i = 0; i < icc.size(); ++i) icc[i] = uint8_t(i * 7 + 1);
  std::memcpy(icc.data() + 16, "RGB ", 4);
  m.icc = icc;
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF/></x:xmpmeta>";
  m.xmp = ByteVec(xmp.begin(), xmp.end());
  return m;
}

void expect_identical(const Image& img, int quality, bool metadata) {
  const ImageMetadata meta = metadata ? sample_metadata() : ImageMetadata{};
  const uint32_t w = img.width(), h = img.height();
  // Both encoders get the same picture, quality and APP segments, so any difference lies in the
  // compressed data or the headers.
  auto ours = encode_rows(w, h, rows_of(img), options(quality, metadata), meta);
  ASSERT_TRUE(ours) << ours.error().message();
  std::vector<AppSegment> segments;
  if (metadata) segments = metadata_segments(meta, w, h, std::string("Brindlewick 0.9.51"));
  const ByteVec want = reference(img, quality, segments);
  // Sizes are compared first because std::mismatch with three iterators would read past the end of
  // want if ours were longer.
  ASSERT_EQ(ours->size(), want.size()) << w << "x" << h << " q" << quality;
  const auto diff = std::mismatch(ours->begin(), ours->end(), want.begin());
  EXPECT_TRUE(diff.first == ours->end())
      << w << "x" << h << " q" << quality << ": first difference at byte "
      << (diff.first - ours->begin()) << " of " << want.size();
}

TEST(JpegEncoderIdentity, SmallSizesQualitiesAndContents) {
  // The sides sit below, at and above the 8- and 16-pixel MCU edges. Qualities 89 and 90 fall on
  // either side of the 4:2:0 cutover.
  const std::pair<uint32_t, uint32_t> sizes[] = {
      {1, 1}, {1, 23}, {23, 1},  {7, 7},   {8, 8},   {9, 9},   {15, 16}, {16, 15}, {17, 17},
      {7, 9}, {9, 7},  {16, 17}, {17, 16}, {31, 33}, {33, 31}, {15, 15}, {16, 16}, {24, 40}};
  for (const auto& [w, h] : sizes) {
    for (int q : {1, 50, 75, 89, 90, 92, 100}) {
      for (Content c : {Content::Flat, Content::Gradient, Content::Noise, Content::Extremes}) {
        SCOPED_TRACE(int(c));
        expect_identical(picture(w, h, c), q, false);
      }
    }
  }
}

// Several bands and many rows a band, rows in several pieces, one-MCU rows over several bands,
// odd sides at 4:2:0, and the metadata segments ahead.
TEST(JpegEncoderIdentity, LargerPictures) {
  struct Case {
    uint32_t w, h;
    int quality;
    Content content;
    bool metadata;
  } cases[] = {
      {301, 203, 75, Content::Noise, true},      {301, 203, 92, Content::Gradient, true},
      {299, 517, 89, Content::Extremes, false},  {517, 299, 100, Content::Extremes, false},
      {640, 480, 1, Content::Noise, false},      {333, 777, 90, Content::Noise, true},
      {2001, 1499, 75, Content::Gradient, true}, {2000, 1500, 92, Content::Noise, false},
      {16, 24000, 75, Content::Noise, false},    {9, 12000, 95, Content::Gradient, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.content));
    expect_identical(picture(c.w, c.h, c.content), c.quality, c.metadata);
  }
}

// A source that fails part way, in a later band, is an encoding error and nothing else.
TEST(JpegEncoderIdentity, SourceFailureInALaterBand) {
  // The failing row is the first, a middle or the last. Every other row is flat grey.
  for (uint16_t bad : {uint16_t(0), uint16_t(700), uint16_t(1999)}) {
    RowSource source = [bad](uint16_t y, std::span<uint8_t> row) {
      if (y == bad) throw std::runtime_error("no row");
      std::memset(row.data(), 90, row.size());
    };
    auto r = encode_rows(1024, 2000, source, options(92, false), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FormatsError::Kind::JpegEncoding);
    // The source's own exception text does not appear in the message.
    EXPECT_EQ(r.error().message(), "jpeg encoding error: the picture's rows could not be produced");
  }
}

}  // namespace
}  // namespace bw
