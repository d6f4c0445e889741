// EXIF blocks near the segment's limit and blocks laid out to cost the export much work: what the
// export must set (the Orientation made 1 over upright pixels, the new pixel dimensions) always
// holds, the work stays in proportion to the block, and no byte a reader needs is overwritten.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "formats/api.hpp"
#include "formats/decode.hpp"
#include "formats/exif/block.hpp"
#include "formats/exif/export.hpp"
#include "formats/exif/fields.hpp"
#include "formats/exif/fit.hpp"
#include "formats/exif/index.hpp"
#include "formats/exif/patch.hpp"
#include "formats/jpeg/write.hpp"
#include "formats/tests/exiftool.hpp"
#include "formats/tests/fixtures.hpp"
#include "tiff_builder.hpp"

namespace bw {
namespace {

using test::Buf;

constexpr const char* kSoftware = "Brindlewick 0.9.51";

// A source photo of 8 x 8 pixels holding `block` as its EXIF: a JPEG (whose APP1 segment carries
// at most 65527 bytes of it) or a PNG.
Buf photo(const Buf& block, bool jpeg) {
  if (!jpeg) {
    Buf rows;
    for (int y = 0; y < 8; ++y) {
      rows.push_back(0);
      rows.resize(rows.size() + 3 * 8, 90);
    }
    return test::make_png({.width = 8, .height = 8, .rows = rows, .exif = block});
  }
  Buf app1 = {'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), block.begin(), block.end());
  return test::make_jpeg({.markers = {{0xE1, app1}}});
}

// What the export of an opened photo writes: the JPEG and its EXIF block.
struct Exported {
  Buf file;
  Buf block;
};

Exported exported(const Buf& source_file) {
  const auto d = decode_photo(source_file);
  if (!d) {
    ADD_FAILURE() << d.error().message();
    return {};
  }
  JpegOptions options;
  options.quality = 90;
  options.software = kSoftware;
  const auto rows = [](uint16_t, std::span<uint8_t> row) { std::ranges::fill(row, 120); };
  Exported out;
  out.file = *encode_rows(d->image.width(), d->image.height(), rows, options, d->metadata);
  const auto segs =
      metadata_segments(d->metadata, d->image.width(), d->image.height(), std::string(kSoftware));
  if (!segs.empty() && segs[0].data.size() > 6 && segs[0].data[0] == 'E') {
    out.block.assign(segs[0].data.begin() + 6, segs[0].data.end());
  }
  return out;
}

// The block says what an upright 8 x 8 export holds: an Orientation of 1 wherever a reader looks
// for it, PixelX/YDimension 8 x 8, and the source's Make.
void expect_upright(const Buf& block, const std::string& make, const std::string& what) {
  const auto read = parse_exif_strict(block);
  ASSERT_TRUE(read) << what;
  const auto h = tiff_header(block);
  ASSERT_TRUE(h) << what;
  EXPECT_TRUE(orientations_to_reset(block, h->big_endian, h->ifd0).empty()) << what;
  for (const ExifField& f : read->fields) {
    if (f.image == 0 && f.context == ExifContext::Ifd0 && f.tag == kTagOrientation) {
      EXPECT_EQ(get_u16(f.value, 0, read->big_endian), 1) << what;
    }
  }
  for (const uint16_t tag : {kTagPixelXDimension, kTagPixelYDimension}) {
    const ExifField* f = find_exif_field(*read, tag, ExifContext::Exif);
    ASSERT_TRUE(f) << what << ", tag " << tag;
    EXPECT_EQ(get_u32(f->value, 0, read->big_endian), 8u) << what << ", tag " << tag;
  }
  EXPECT_EQ(exif_text(*read, kTagMake, ExifContext::Ifd0), make) << what;
}

// Software is the export's, unless setting it would have left out a maker note that the block
// keeps (one reading past the block's end, which the appended IFD0 would lie under).
void expect_software_or_note(std::span<const uint8_t> block, const ExifData& read,
                             const std::string& what) {
  exif::Budget budget{exif::budget_for(block.size())};
  const exif::Index x = exif::build_index(block, budget);
  const bool note = std::ranges::any_of(
      x.entries, [](const exif::Entry& en) { return en.e.tag == kTagMakerNote; });
  const auto software = exif_text(read, kTagSoftware, ExifContext::Ifd0);
  EXPECT_TRUE(software == kSoftware || (note && !software)) << what;
}

// exiftool reads the same from the saved files.
void expect_upright_by_exiftool(const std::vector<Buf>& files,
                                const std::vector<std::string>& makes,
                                const std::vector<std::string>& whats) {
  const auto tool = test::exiftool_all(files);
  if (tool.empty()) GTEST_SKIP() << "exiftool is not installed";
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(tool[i].value("IFD0:Orientation", 0), 1) << whats[i] << ": " << tool[i].dump();
    EXPECT_EQ(tool[i].value("ExifIFD:ExifImageWidth", 0), 8) << whats[i];
    EXPECT_EQ(tool[i].value("ExifIFD:ExifImageHeight", 0), 8) << whats[i];
    EXPECT_EQ(tool[i].value("IFD0:Make", ""), makes[i]) << whats[i];
  }
}

// Camera blocks whose maker note is in a layout the export does not walk, lying within some
// hundred bytes to 2000 bytes of what a JPEG segment carries: the whole block from a JPEG, and
// from a PNG what is left once its thumbnail is cut. The Orientation and the dimensions are
// written in their entries' value fields, which such a note does not read, and the block stays
// the source's, its maker note byte for byte; Software goes in an appended IFD0 only where that
// leaves nothing out, so the PNG's, cut, keeps the camera's and carries nothing past what is read.
// Before, the export wrote Orientation 6 over upright pixels and the source's 4000 x 3000; later,
// from 500 bytes short, it dropped the PNG's note for Software, its bytes staying unread.
TEST(HostileExif, OpaqueNotesNearTheSegmentLimitTakeTheEdits) {
  std::vector<Buf> files;
  std::vector<std::string> makes, whats, notes;
  for (const auto& layout : test::opaque_notes()) {
    for (const bool be : {false, true}) {
      // The block's length without its thumbnail, for a note of 2000 bytes.
      const size_t base = test::camera_block(be, layout, 2000, 4).block.size() - 4;
      for (const bool jpeg : {true, false}) {
        for (const size_t slack : {0, 100, 250, 500, 1000, 2000}) {
          const std::string what = std::string(layout.name) + (be ? " big-endian" : "") +
                                   (jpeg ? " JPEG" : " PNG") + ", " + std::to_string(slack) +
                                   " bytes short of the limit";
          size_t room = kMaxExifBlock - slack - base;
          room -= room % 2;  // a note of odd length would be padded
          const auto source = jpeg ? test::camera_block(be, layout, 2000, uint32_t(room))
                                   : test::camera_block(be, layout, uint32_t(2000 + room), 8000);
          const size_t left = source.block.size() - (jpeg ? 0 : 8000);
          ASSERT_LE(left, kMaxExifBlock) << what;
          ASSERT_GE(left + slack + 100, kMaxExifBlock) << what;
          const Exported out = exported(photo(source.block, jpeg));
          expect_upright(out.block, layout.make, what);
          files.push_back(out.file);
          makes.emplace_back(layout.make);
          whats.push_back(what);
          notes.emplace_back(layout.name);
          const auto before = parse_exif_strict(source.block);
          const auto after = parse_exif_strict(out.block);
          ASSERT_TRUE(before && after) << what;
          // The JPEG's block whole, Software in an IFD0 appended where it finds room; the PNG's
          // without its thumbnail and IFD1, Software the camera's.
          if (jpeg) {
            EXPECT_GE(out.block.size(), left) << what;
          } else {
            EXPECT_LE(out.block.size(), left) << what;
            EXPECT_EQ(exif_text(*after, kTagSoftware, ExifContext::Ifd0), "Ver.1.00") << what;
          }
          const ExifField* note = find_exif_field(*after, kTagMakerNote, ExifContext::Exif);
          ASSERT_TRUE(note) << what;
          EXPECT_TRUE(std::ranges::equal(
              note->value, find_exif_field(*before, kTagMakerNote, ExifContext::Exif)->value))
              << what;
        }
      }
    }
  }
  expect_upright_by_exiftool(files, makes, whats);
  // exiftool still reads the tags it knows in the notes.
  const auto tool = test::exiftool_all(files);
  for (size_t i = 0; i < tool.size(); ++i) {
    if (notes[i] == "Casio") {
      EXPECT_EQ(tool[i].value("Casio:PreviewImageSize", ""), "640 480") << whats[i];
    } else if (notes[i] == "Kodak") {
      EXPECT_EQ(tool[i].value("Kodak:KodakModel", ""), "mmmmmmmm") << whats[i];
    }
  }
}

// Bytes that a reader reads though no value lists them: a strip that IFD0's offsets lead to, or
// the value of a type the export does not know, lying over the Orientation's value field or over
// PixelX/YDimension's. Those bytes stay as they were, and the edits reach the saved block by the
// rebuilt directories. Before, the edits were written over them.
TEST(HostileExif, UnlistedReadersKeepTheirBytes) {
  std::vector<Buf> files;
  std::vector<std::string> makes, whats;
  for (const bool be : {false, true}) {
    for (const bool strip : {true, false}) {
      for (const char* target : {"Orientation", "PixelXDimension", "PixelYDimension"}) {
        const std::string what = std::string(strip ? "a strip" : "a value of type 99") + " over " +
                                 target + (be ? ", big-endian" : ", little-endian");
        test::Raw r(be);
        const size_t ifd0 = r.ifd(5);
        const size_t exif = r.ifd(2);
        const size_t orientation = ifd0 + 2 + 12 * 2 + 8, width = exif + 2 + 8;
        const size_t over = target[0] == 'O' ? orientation : target[5] == 'X' ? width : width + 12;
        r.entry(ifd0, 0, kTagMake, kTiffAscii, 4, 0);
        std::copy_n("Cam", 4, r.b.begin() + long(ifd0 + 2 + 8));
        if (strip) {
          r.entry(ifd0, 1, kTagStripOffsets, kTiffLong, 1, uint32_t(over));
          r.entry(ifd0, 3, kTagStripByteCounts, kTiffLong, 1, 4);
        } else {
          r.entry(ifd0, 1, kTagModel, 99, 1, uint32_t(over));
          r.entry(ifd0, 3, 280, kTiffShort, 1, 0);
        }
        r.entry(ifd0, 2, kTagOrientation, kTiffShort, 1, 0);
        put_u16(r.b, orientation, 6, be);
        r.entry(ifd0, 4, kTagExifIfd, kTiffLong, 1, uint32_t(exif));
        r.entry(exif, 0, kTagPixelXDimension, kTiffLong, 1, 4000);
        r.entry(exif, 1, kTagPixelYDimension, kTiffLong, 1, 3000);
        const Buf source = r.b;
        const Exported out = exported(photo(source, true));
        ASSERT_GE(out.block.size(), source.size()) << what;
        EXPECT_TRUE(std::equal(source.begin() + long(over), source.begin() + long(over) + 4,
                               out.block.begin() + long(over)))
            << what;
        expect_upright(out.block, "Cam", what);
        files.push_back(out.file);
        makes.emplace_back("Cam");
        whats.push_back(what);
      }
    }
  }
  expect_upright_by_exiftool(files, makes, whats);
}

// Blocks laid out so that, unbounded, the export's work grows with their square: one array that
// the strips of hundreds of chained IFDs all read, and one maker note that thousands of entries
// share. From a JPEG and from a PNG, the export writes them with the Orientation and dimensions
// set and the camera's fields kept. Before, such a block spent the export's budget, the fitted
// block was left without the budget to read it, and its Orientation 6 and 4000 x 3000 stayed.
TEST(HostileExif, BudgetSpendingShapesTakeTheEdits) {
  struct Case {
    const char* what;
    Buf block;
    bool jpeg;
  } cases[] = {
      {"600 chains reading one array of 8000 strips", test::strips_shared_by_chains(600, 8000),
       true},
      {"1200 chains reading one array of 16000 strips", test::strips_shared_by_chains(1200, 16000),
       false},
      {"a maker note shared by 2000 entries", test::note_shared_by_entries(2000), true},
      {"a maker note shared by 4000 entries", test::note_shared_by_entries(4000), false},
  };
  std::vector<Buf> files;
  std::vector<std::string> makes, whats;
  for (const auto& c : cases) {
    if (c.jpeg) {
      ASSERT_LE(c.block.size(), kMaxExifBlock) << c.what;
    } else {
      ASSERT_GT(c.block.size(), kMaxExifBlock) << c.what;
    }
    const Exported out = exported(photo(c.block, c.jpeg));
    expect_upright(out.block, "Cam", c.what);
    const auto read = parse_exif_strict(out.block);
    ASSERT_TRUE(read) << c.what;
    expect_software_or_note(out.block, *read, c.what);
    files.push_back(out.file);
    makes.emplace_back("Cam");
    whats.emplace_back(c.what);
  }
  expect_upright_by_exiftool(files, makes, whats);
}

// The export's work on blocks of 1,000 to 64,000 directories or entries, counted in the steps of
// every loop over the block, grows as the block does: its work per byte stays within twice that
// on the smallest (a loop costing the square of the block would multiply it by 64), and on the
// blocks whose entries share what they lead to, or whose directories' starts would collide in a
// hash table, it stays within three times the work on their twins. The block keeps its camera's
// fields, so the work was not cut short. Before, the strips of every chain, and the ranges of a
// shared maker note for every entry, were listed again and again, and directories were found by
// their starts in a table the file could fill into one run, probed without a step counted.
TEST(HostileExif, WorkGrowsWithTheBlock) {
  struct Case {
    const char* what;
    std::function<Buf(uint32_t, bool)> make;
    bool twin;  // `make` gives a twin for false
    const char* make_text;
  } cases[] = {
      {"chains reading one array of strips",
       [](uint32_t n, bool shared) { return test::strips_shared_by_chains(n, n, shared); }, true,
       "Cam"},
      {"a maker note shared by many entries", test::note_shared_by_entries, true, "Cam"},
      {"SubIFDs at starts a hash table would collide", test::subifds_at_colliding_starts, true,
       "Cam"},
      {"values over the next directory",
       [](uint32_t n, bool) { return test::values_over_next_directory(n); }, false, "Cam"},
      {"a chain behind the EXIF IFD", [](uint32_t n, bool) { return test::sub_ifd_chain(n); },
       false, "Cam"},
      {"a maker note of many directories",
       [](uint32_t n, bool) { return test::note_of_many_directories(n); }, false, "Canon"},
      {"wide values over many directories",
       [](uint32_t n, bool) { return test::wide_values_over_directories(n); }, false, "Cam"},
  };
  const ExifExport want{.upright = true, .dimensions = std::pair{8u, 8u}, .software = kSoftware};
  // The work on a block, within its budget; what the export keeps is the source's (where the
  // directories alone are not too many for a segment).
  const auto work_on = [&](const Buf& block, const std::string& what) -> double {
    uint64_t work = 0;
    const auto out = fit_exif_block(block, want, &work);
    EXPECT_LT(work, exif::budget_for(block.size())) << what;
    if (out) {
      const auto read = parse_exif_strict(*out);
      EXPECT_TRUE(read) << what;
      if (read) {
        expect_software_or_note(*out, *read, what);
        const auto make = exif_text(*read, kTagMake, ExifContext::Ifd0);
        EXPECT_TRUE(make == "Cam" || make == "Canon") << what << ": " << make.value_or("none");
      }
    }
    return double(work);
  };
  for (const auto& c : cases) {
    double first = 0;  // work per byte on the smallest
    for (const uint32_t n : {1000u, 4000u, 16000u, 64000u}) {
      const std::string what = std::string(c.what) + ", " + std::to_string(n);
      const Buf block = c.make(n, true);
      const double work = work_on(block, what);
      ASSERT_GT(work, 0) << what;
      const double per_byte = work / double(block.size());
      if (first == 0) first = per_byte;
      ASSERT_LT(per_byte, 2 * first)
          << what << ": " << work << " steps for " << block.size() << " bytes";
      if (c.twin) {
        const double twin = work_on(c.make(n, false), what + ", twin");
        ASSERT_LT(work, 3 * twin) << what << ": " << work << " steps, its twin " << twin;
      }
    }
  }
}

// A Software value lying over the header (its byte order, its magic number or IFD0's offset)
// with room for the new text: the header is among the bytes nothing may overwrite, so Software is
// set by a rebuilt IFD0 and the header reads as it did. Before, the text was written over it and
// no reader could read the block.
TEST(HostileExif, SoftwareOverTheHeaderLeavesItAsItWas) {
  std::vector<Buf> files;
  std::vector<std::string> makes, whats;
  for (const bool be : {false, true}) {
    for (const uint32_t at : {0u, 2u, 4u, 6u}) {
      const std::string what =
          "Software at " + std::to_string(at) + (be ? ", big-endian" : ", little-endian");
      // IFD0 at 64: the bytes before it hold nothing but the header and Software's value.
      test::Raw r(be);
      r.b.resize(64, 0);
      const size_t ifd0 = r.ifd(5);
      put_u32(r.b, 4, uint32_t(ifd0), be);
      const size_t exif = r.ifd(3);
      const size_t date = r.b.size();
      const std::string stamp("2024:01:02 03:04:05", 20);
      r.b.insert(r.b.end(), stamp.begin(), stamp.end());
      r.entry(ifd0, 0, kTagMake, kTiffAscii, 4, 0);
      std::copy_n("Cam", 4, r.b.begin() + long(ifd0 + 2 + 8));
      r.entry(ifd0, 1, kTagOrientation, kTiffShort, 1, 0);
      put_u16(r.b, ifd0 + 2 + 12 + 8, 6, be);
      r.entry(ifd0, 2, kTagSoftware, kTiffAscii, 32, at);
      r.entry(ifd0, 3, kTagDateTime, kTiffAscii, 20, uint32_t(date));
      r.entry(ifd0, 4, kTagExifIfd, kTiffLong, 1, uint32_t(exif));
      r.entry(exif, 0, kTagDateTimeOriginal, kTiffAscii, 20, uint32_t(date));
      r.entry(exif, 1, kTagPixelXDimension, kTiffLong, 1, 4000);
      r.entry(exif, 2, kTagPixelYDimension, kTiffLong, 1, 3000);
      const Buf source = r.b;
      const auto before = parse_exif_strict(source);
      ASSERT_TRUE(before) << what;

      const Exported out = exported(photo(source, true));
      ASSERT_GE(out.block.size(), 8u) << what;
      // Byte for byte the source's but for the IFD0 offset, IFD0 itself, which loses the entry
      // lying over the offset, and the dimensions' values: the byte order, the magic number,
      // Software's old value and the rest.
      ASSERT_GE(out.block.size(), source.size()) << what;
      const auto changes = [&](size_t i) {
        const size_t width = exif + 2 + 12 + 8, height = width + 12;
        return (i >= 4 && i < 8) || (i >= ifd0 && i < ifd0 + 2 + 5 * 12 + 4) ||
               (i >= width && i < width + 4) || (i >= height && i < height + 4);
      };
      for (size_t i = 0; i < source.size(); ++i) {
        if (!changes(i)) {
          ASSERT_EQ(out.block[i], source[i]) << what << ", byte " << i;
        }
      }
      const auto read = parse_exif_strict(out.block);
      ASSERT_TRUE(read) << what;
      expect_upright(out.block, "Cam", what);
      EXPECT_EQ(exif_text(*read, kTagSoftware, ExifContext::Ifd0), kSoftware) << what;
      // Every other field reads the bytes it read.
      for (const ExifField& f : before->fields) {
        if (f.tag == kTagSoftware || f.tag == kTagOrientation || f.tag == kTagPixelXDimension ||
            f.tag == kTagPixelYDimension) {
          continue;
        }
        const ExifField* now = find_exif_field(*read, f.tag, f.context);
        ASSERT_TRUE(now) << what << ", tag " << f.tag;
        EXPECT_TRUE(std::ranges::equal(now->value, f.value)) << what << ", tag " << f.tag;
      }
      files.push_back(out.file);
      makes.emplace_back("Cam");
      whats.push_back(what);
    }
  }
  expect_upright_by_exiftool(files, makes, whats);
  const auto tool = test::exiftool_all(files);
  for (size_t i = 0; i < tool.size(); ++i) {
    EXPECT_EQ(tool[i].value("IFD0:Software", ""), kSoftware) << whats[i];
    EXPECT_FALSE(tool[i].contains("ExifTool:Error")) << whats[i] << ": " << tool[i].dump();
  }
}

// ---- the Orientation the program turns by, and the export's ----

// How an Orientation entry holds 6: its type and count (the values after the first are 1), and,
// where given, the offset its value field holds (else the values' own place past IFD0).
struct Holding {
  uint16_t type;
  uint32_t count;
  std::optional<uint32_t> offset;
};

// Bytes an element of `type` takes as written here: an IFD as a LONG, a type of unknown size 1.
uint32_t element_size(uint16_t type) {
  return type == kTiffIfd ? 4 : std::max<uint32_t>(tiff_type_size(type), 1);
}

std::string describe(const Holding& h, bool be) {
  static const char* names[] = {"",          "BYTE",  "ASCII",     "SHORT",  "LONG",
                                "RATIONAL",  "SBYTE", "UNDEFINED", "SSHORT", "SLONG",
                                "SRATIONAL", "FLOAT", "DOUBLE",    "IFD"};
  const bool in_line = element_size(h.type) * h.count <= 4;
  const std::string type =
      h.type < std::size(names) ? names[h.type] : "type " + std::to_string(h.type);
  return type + " x " + std::to_string(h.count) +
         (in_line    ? ", in line"
          : h.offset ? ", led to " + std::to_string(*h.offset)
                     : ", led on") +
         (be ? ", big-endian" : ", little-endian");
}

// Element k of an Orientation of `type` holding 6 (the later elements 1, but NUL for ASCII), in
// the bytes of that type: "6" for ASCII, 6/1 for the rationals.
Buf orientation_element(uint16_t type, uint32_t k, bool be) {
  const uint32_t v = k == 0 ? 6 : 1;
  Buf b(element_size(type), 0);
  switch (type) {
    case kTiffAscii:
      b[0] = k == 0 ? '6' : 0;
      break;
    case kTiffShort:
    case kTiffSshort:
      put_u16(b, 0, uint16_t(v), be);
      break;
    case kTiffLong:
    case kTiffSlong:
    case kTiffIfd:
      put_u32(b, 0, v, be);
      break;
    case kTiffRational:
    case kTiffSrational:
      put_u32(b, 0, v, be);
      put_u32(b, 4, 1, be);
      break;
    case kTiffFloat:
      put_u32(b, 0, std::bit_cast<uint32_t>(float(v)), be);
      break;
    case kTiffDouble: {
      const auto bits = std::bit_cast<uint64_t>(double(v));
      put_u32(b, be ? 0 : 4, uint32_t(bits >> 32), be);
      put_u32(b, be ? 4 : 0, uint32_t(bits), be);
      break;
    }
    default:
      b[0] = uint8_t(v);
  }
  return b;
}

// Writes entry i of `ifd` as tag 274 holding `h`.
void put_orientation(test::Raw& r, size_t ifd, size_t i, const Holding& h) {
  const uint32_t size = element_size(h.type);
  size_t at = ifd + 2 + 12 * i + 8;
  r.entry(ifd, i, kTagOrientation, h.type, h.count, 0);
  if (size * h.count > 4) {
    const size_t values = r.b.size() + r.b.size() % 2;
    r.b.resize(values + size * h.count, 0);
    put_u32(r.b, at, h.offset.value_or(uint32_t(values)), r.be);
    at = values;
  }
  for (uint32_t k = 0; k < h.count; ++k, at += size) {
    const Buf e = orientation_element(h.type, k, r.be);
    std::copy(e.begin(), e.end(), r.b.begin() + long(at));
  }
}

// Where the export rewrites a JPEG's Orientation entry: in its own bytes in place; in an IFD0
// appended, since a strip reads its value field; in its own bytes in an IFD0 too long for the
// export's index.
enum class Rewritten { InPlace, Appended, Unindexed };

// A 16 x 8 JPEG whose EXIF's IFD0 holds Make, the Orientation as `h` and an EXIF IFD of 16 x 8;
// for `Appended` a strip of 4 bytes at the Orientation's value field too, for `Unindexed` 511
// more entries and no EXIF IFD.
Buf jpeg_holding(const Holding& h, bool be, Rewritten where = Rewritten::InPlace) {
  test::Raw r(be);
  const bool unindexed = where == Rewritten::Unindexed;
  const size_t ifd0 = r.ifd(unindexed ? 513 : where == Rewritten::Appended ? 5 : 3);
  r.entry(ifd0, 0, kTagMake, kTiffAscii, 4, 0);
  std::copy_n("Cam", 4, r.b.begin() + long(ifd0 + 2 + 8));
  if (unindexed) {
    for (size_t i = 2; i < 513; ++i) r.entry(ifd0, i, uint16_t(50000 + i), kTiffShort, 1, 0);
  } else {
    const size_t exif = r.ifd(2);
    r.entry(ifd0, 2, kTagExifIfd, kTiffLong, 1, uint32_t(exif));
    r.entry(exif, 0, kTagPixelXDimension, kTiffLong, 1, 16);
    r.entry(exif, 1, kTagPixelYDimension, kTiffLong, 1, 8);
  }
  if (where == Rewritten::Appended) {
    r.entry(ifd0, 3, kTagStripOffsets, kTiffLong, 1, uint32_t(ifd0 + 2 + 12 + 8));
    r.entry(ifd0, 4, kTagStripByteCounts, kTiffLong, 1, 4);
  }
  put_orientation(r, ifd0, 1, h);
  Buf app1 = {'E', 'x', 'i', 'f', 0, 0};
  app1.insert(app1.end(), r.b.begin(), r.b.end());
  return test::make_jpeg({.width = 16, .height = 8, .markers = {{0xE1, app1}}});
}

// A 16 x 8 uncompressed RGB TIFF whose IFD0 holds Make and the Orientation as `h`.
Buf tiff_holding(const Holding& h, bool be) {
  test::Raw r(be);
  const size_t ifd = r.ifd(11);
  const auto short_ = [&](size_t i, uint16_t tag, uint16_t v) {
    r.entry(ifd, i, tag, kTiffShort, 1, 0);
    put_u16(r.b, ifd + 2 + 12 * i + 8, v, be);
  };
  short_(0, 256, 16);
  short_(1, 257, 8);
  const size_t bits = r.b.size();
  r.b.resize(bits + 6, 0);
  for (size_t k = 0; k < 3; ++k) put_u16(r.b, bits + 2 * k, 8, be);
  r.entry(ifd, 2, 258, kTiffShort, 3, uint32_t(bits));
  short_(3, 259, 1);
  short_(4, 262, 2);
  r.entry(ifd, 5, kTagMake, kTiffAscii, 4, 0);
  std::copy_n("Cam", 4, r.b.begin() + long(ifd + 2 + 12 * 5 + 8));
  put_orientation(r, ifd, 7, h);
  short_(8, 277, 3);
  short_(9, 278, 8);
  const size_t strip = r.b.size() + r.b.size() % 2;
  r.b.resize(strip, 0);
  for (uint32_t y = 0; y < 8; ++y) {
    for (uint32_t x = 0; x < 16; ++x) r.b.insert(r.b.end(), {uint8_t(x * 16), uint8_t(y * 32), 90});
  }
  r.entry(ifd, 6, kTagStripOffsets, kTiffLong, 1, uint32_t(strip));
  r.entry(ifd, 10, kTagStripByteCounts, kTiffLong, 1, 16 * 8 * 3);
  return r.b;
}

// exiftool's Orientation: the first number it gives (all of them for a count over 1), 1 when it
// gives none.
int first_orientation(const nlohmann::json& tool) {
  const auto o = tool.find("IFD0:Orientation");
  if (o == tool.end()) return 1;
  if (o->is_number()) return o->get<int>();
  return o->is_string() ? std::atoi(o->get<std::string>().c_str()) : 1;
}

// The shape a reader shows a picture of `w` x `h` stored pixels in, by its Orientation.
std::pair<int, int> shown(int w, int h, int orientation) {
  return orientation >= 5 && orientation <= 8 ? std::pair{h, w} : std::pair{w, h};
}

// An IFD as the bytes hold it, read here and not by the export's own reader (which reads no more
// than 512 entries): its count of entries and its entries of tag 274, each as its type, count and
// value field.
struct IfdByHand {
  uint32_t entries = 0;
  struct Orientation {
    uint16_t type = 0;
    uint32_t count = 0;
    Buf field;
  };
  std::vector<Orientation> orientations;
};

// The IFD at `offset`, or IFD0 where none is given.
IfdByHand ifd_by_hand(const Buf& b, std::optional<uint32_t> offset = std::nullopt) {
  IfdByHand out;
  const bool be = b.size() >= 2 && b[0] == 'M';
  const auto number = [&](size_t at, size_t len) {
    uint32_t v = 0;
    for (size_t i = 0; i < len; ++i) v |= uint32_t(b[at + i]) << 8 * (be ? len - 1 - i : i);
    return v;
  };
  if (b.size() < 8) return out;
  const uint32_t ifd = offset.value_or(number(4, 4));
  if (uint64_t(ifd) + 2 > b.size()) return out;
  out.entries = number(ifd, 2);
  for (size_t i = 0; i < out.entries; ++i) {
    const size_t at = ifd + 2 + 12 * i;
    if (at + 12 > b.size()) break;
    if (number(at, 2) != kTagOrientation) continue;
    out.orientations.push_back({uint16_t(number(at + 2, 2)), number(at + 4, 4),
                                Buf(b.begin() + long(at + 8), b.begin() + long(at + 12))});
  }
  return out;
}

// The Orientation held in every integer type, count, place and byte order, in a JPEG's EXIF and
// in a TIFF's own IFD0: the program shows the picture in the shape exiftool shows the source in,
// the export is shown by exiftool in that same shape with an Orientation of 1, and the program
// reopening the export turns nothing. Before, a TIFF's Orientation of BYTE, SBYTE, SSHORT or
// SLONG turned the picture while the export kept it, and a JPEG's SHORT x 3 led to 6 turned the
// picture by its offset while the export kept the entry: either was turned again.
TEST(HostileExif, OrientationTurnedIsOrientationReset) {
  std::vector<Holding> holdings;
  for (const uint16_t type :
       {kTiffByte, kTiffSbyte, kTiffShort, kTiffSshort, kTiffLong, kTiffSlong}) {
    for (const uint32_t count : {1u, 2u, 3u, 5u}) holdings.push_back({type, count});
  }
  // A SHORT x 3 led to 6: its value field's first bytes read 6, the value it leads to 0.
  holdings.push_back({kTiffShort, 3, 6});
  std::vector<Buf> sources, exports;
  std::vector<std::string> whats;
  std::vector<std::pair<int, int>> shapes;
  for (const bool tiff : {false, true}) {
    for (const bool be : {false, true}) {
      for (const Holding& h : holdings) {
        if (h.offset && (tiff || be)) continue;
        const std::string what = std::string(tiff ? "TIFF, " : "JPEG, ") + describe(h, be);
        const Buf source = tiff ? tiff_holding(h, be) : jpeg_holding(h, be);
        const auto d = decode_photo(source);
        ASSERT_TRUE(d) << what << ": " << d.error().message();
        const Exported out = exported(source);
        ASSERT_FALSE(out.file.empty()) << what;
        const auto again = decode_photo(out.file);
        ASSERT_TRUE(again) << what;
        EXPECT_EQ(again->orientation, 1) << what;
        EXPECT_EQ(again->image.width(), d->image.width()) << what;
        EXPECT_EQ(again->image.height(), d->image.height()) << what;
        sources.push_back(source);
        exports.push_back(out.file);
        whats.push_back(what);
        shapes.emplace_back(int(d->image.width()), int(d->image.height()));
      }
    }
  }
  const auto tool = test::exiftool_all(sources);
  const auto tool_out = test::exiftool_all(exports);
  if (tool.empty()) GTEST_SKIP() << "exiftool is not installed";
  for (size_t i = 0; i < sources.size(); ++i) {
    EXPECT_EQ(shown(16, 8, first_orientation(tool[i])), shapes[i])
        << whats[i] << ": " << tool[i].dump();
    EXPECT_EQ(first_orientation(tool_out[i]), 1) << whats[i] << ": " << tool_out[i].dump();
    EXPECT_EQ(shown(tool_out[i].value("File:ImageWidth", 0),
                    tool_out[i].value("File:ImageHeight", 0), first_orientation(tool_out[i])),
              shapes[i])
        << whats[i];
  }
}

// An Orientation of 6 held in a type the program does not turn by (RATIONAL, SRATIONAL, FLOAT,
// DOUBLE, ASCII "6", UNDEFINED, IFD, a type of unknown size), in line and led on, and in a few
// integer ones, in both byte orders, in a JPEG's EXIF (its entry rewritten in place, in an
// appended IFD0 or in an IFD0 the index cannot read) and in a TIFF's own IFD0: the program turns
// by the integer ones only, and the export's every IFD0 entry of tag 274 reads SHORT, count 1,
// value 1, read from its bytes here, which exiftool reads as 1, with the camera's Make and the
// dimensions the export shows. Before, the export kept the entries of other types, which exiftool
// and exiv2 read as 6 over upright pixels. An entry rewritten with its value field alone, keeping
// its type and count, reads 1 to exiftool in some of them: only its bytes tell.
TEST(HostileExif, OrientationOfAnyTypeReadsOneInTheExport) {
  const Holding holdings[] = {
      {kTiffRational, 1},  {kTiffRational, 2},  {kTiffSrational, 1}, {kTiffFloat, 1},
      {kTiffFloat, 2},     {kTiffDouble, 1},    {kTiffAscii, 2},     {kTiffAscii, 6},
      {kTiffUndefined, 1}, {kTiffUndefined, 6}, {kTiffIfd, 1},       {99, 1},
      {kTiffShort, 1},     {kTiffLong, 2},      {kTiffSbyte, 5},
  };
  const auto integer = [](uint16_t type) {
    return type == kTiffShort || type == kTiffLong || type == kTiffSbyte;
  };
  std::vector<Buf> sources, exports;
  std::vector<std::string> whats;
  std::vector<std::pair<int, int>> shapes;
  std::vector<uint16_t> types;
  // The sources: a TIFF, or a JPEG whose entry the export rewrites as given.
  const std::pair<std::optional<Rewritten>, const char*> kinds[] = {
      {Rewritten::InPlace, "JPEG, "},
      {Rewritten::Appended, "JPEG, in an appended IFD0, "},
      {Rewritten::Unindexed, "JPEG, in an unindexed IFD0, "},
      {std::nullopt, "TIFF, "},
  };
  for (const auto& [kind, name] : kinds) {
    for (const bool be : {false, true}) {
      for (const Holding& h : holdings) {
        const std::string what = name + describe(h, be);
        const Buf source = kind ? jpeg_holding(h, be, *kind) : tiff_holding(h, be);
        const auto d = decode_photo(source);
        ASSERT_TRUE(d) << what << ": " << d.error().message();
        EXPECT_EQ(d->orientation, integer(h.type) ? 6 : 1) << what;
        const Exported out = exported(source);
        const IfdByHand ifd0 = ifd_by_hand(out.block);
        const bool oe = !out.block.empty() && out.block[0] == 'M';
        // The way the export took: the source's IFD0, whose value field a strip reads, left as it
        // was behind the one appended; every entry of one the index cannot read.
        if (kind == Rewritten::Appended) {
          const IfdByHand old = ifd_by_hand(out.block, 8);
          ASSERT_EQ(old.orientations.size(), 1u) << what;
          EXPECT_EQ(old.orientations[0].type, h.type) << what;
          EXPECT_EQ(old.orientations[0].count, h.count) << what;
        }
        if (kind == Rewritten::Unindexed) {
          EXPECT_EQ(ifd0.entries, 513u) << what;
        }
        for (const auto& o : ifd0.orientations) {
          EXPECT_EQ(o.type, kTiffShort) << what;
          EXPECT_EQ(o.count, 1u) << what;
          EXPECT_EQ(o.field, oe ? Buf({0, 1, 0, 0}) : Buf({1, 0, 0, 0})) << what;
        }
        EXPECT_LE(ifd0.orientations.size(), 1u) << what;
        const auto again = decode_photo(out.file);
        ASSERT_TRUE(again) << what;
        EXPECT_EQ(again->orientation, 1) << what;
        EXPECT_EQ(again->image.width(), d->image.width()) << what;
        sources.push_back(source);
        exports.push_back(out.file);
        whats.push_back(what);
        shapes.emplace_back(int(d->image.width()), int(d->image.height()));
        types.push_back(h.type);
      }
    }
  }
  const auto tool = test::exiftool_all(sources);
  const auto tool_out = test::exiftool_all(exports);
  if (tool.empty()) GTEST_SKIP() << "exiftool is not installed";
  for (size_t i = 0; i < sources.size(); ++i) {
    // What exiftool made of the source: 6, but where the type's size is unknown or the value is
    // bytes it shows as text.
    if (types[i] != 99 &&
        !(types[i] == kTiffUndefined && tool[i]["IFD0:Orientation"].is_string())) {
      EXPECT_EQ(first_orientation(tool[i]), 6) << whats[i] << ": " << tool[i].dump();
    }
    EXPECT_EQ(first_orientation(tool_out[i]), 1) << whats[i] << ": " << tool_out[i].dump();
    EXPECT_EQ(tool_out[i].value("IFD0:Make", ""), "Cam") << whats[i];
    EXPECT_EQ(shown(tool_out[i].value("File:ImageWidth", 0),
                    tool_out[i].value("File:ImageHeight", 0), first_orientation(tool_out[i])),
              shapes[i])
        << whats[i];
  }
}

// A camera's block written with its directories last: Make, Model, DateTime, the Orientation
// (SHORT 6), an EXIF IFD (DateTimeOriginal, 16 x 8) and a GPS IFD, their values ahead of the
// directories, IFD0 last (or the GPS IFD, with `gps_last`), and only the bytes `next` of the last
// one's next pointer (zeros, as cameras write it) before the end.
Buf camera_block_cut(bool be, const Buf& next, bool gps_last) {
  test::Raw r(be);
  const auto text = [&](std::string_view s) {
    const size_t at = r.b.size() + r.b.size() % 2;
    r.b.resize(at);
    r.b.insert(r.b.end(), s.begin(), s.end());
    r.b.push_back(0);
    return uint32_t(at);
  };
  const uint32_t make = text("Canon"), model = text("Canon EOS 5D"),
                 date = text("2024:05:06 07:08:09"), original = text("2024:05:06 07:08:10");
  const size_t latitude = r.b.size() + r.b.size() % 2;
  r.b.resize(latitude + 24, 0);
  for (uint32_t i = 0; i < 3; ++i) {
    put_u32(r.b, latitude + 8 * i, 10 * (i + 1), be);
    put_u32(r.b, latitude + 8 * i + 4, 1, be);
  }
  const size_t exif = r.ifd(3);
  r.entry(exif, 0, kTagDateTimeOriginal, kTiffAscii, 20, original);
  r.entry(exif, 1, kTagPixelXDimension, kTiffLong, 1, 16);
  r.entry(exif, 2, kTagPixelYDimension, kTiffLong, 1, 8);
  const auto gps_ifd = [&] {
    const size_t gps = r.ifd(3);
    r.entry(gps, 0, 0, kTiffByte, 4, 0);  // GPSVersionID 2.3.0.0
    std::copy_n(std::array<uint8_t, 4>{2, 3, 0, 0}.begin(), 4, r.b.begin() + long(gps + 2 + 8));
    r.entry(gps, 1, 1, kTiffAscii, 2, 0);  // GPSLatitudeRef "N"
    r.b[gps + 2 + 12 + 8] = 'N';
    r.entry(gps, 2, 2, kTiffRational, 3, uint32_t(latitude));
    return gps;
  };
  const size_t gps_first = gps_last ? 0 : gps_ifd();
  const size_t ifd0 = r.ifd(6);
  const size_t gps = gps_last ? gps_ifd() : gps_first;
  r.entry(ifd0, 0, kTagMake, kTiffAscii, 6, make);
  r.entry(ifd0, 1, kTagModel, kTiffAscii, 13, model);
  r.entry(ifd0, 2, kTagOrientation, kTiffShort, 1, 0);
  put_u16(r.b, ifd0 + 2 + 24 + 8, 6, be);
  r.entry(ifd0, 3, kTagDateTime, kTiffAscii, 20, date);
  r.entry(ifd0, 4, kTagExifIfd, kTiffLong, 1, uint32_t(exif));
  r.entry(ifd0, 5, kTagGpsIfd, kTiffLong, 1, uint32_t(gps));
  put_u32(r.b, 4, uint32_t(ifd0), be);
  r.b.resize(r.b.size() - 4);
  r.b.insert(r.b.end(), next.begin(), next.end());
  return r.b;
}

// An IFD0 ending the block without its next pointer, or with 2 of its 4 bytes, is read whole, as
// exiftool, exiv2 and ImageMagick read it: the picture opens turned by its Orientation, its Make,
// Model and date are shown, and the export keeps every field of the camera with the Orientation 1,
// the new dimensions and Software, from a JPEG and from a PNG, in both byte orders (the whole
// pointer too, for comparison). So does a GPS IFD ending the block so, whose cut pointer the IFD0
// appended for Software leaves reading as none, whatever its bytes that are there: those of the
// GPS IFD, still read, are written as none. Before, such a block got the minimal one: Make,
// Model, the dates, the EXIF IFD and GPS were lost; later, the GPS IFD's bytes 01 00 or ff ff ff,
// completed by the append, read as a next IFD (exiv2: "unexpected next pointer").
TEST(HostileExif, NextPointerCutByTheEndKeepsTheCamerasFields) {
  const std::pair<Buf, bool> rows[] = {
      {{}, false},    {{0, 0}, false}, {{0, 0, 0, 0}, false},      {{1, 0}, false},   {{}, true},
      {{0, 0}, true}, {{1, 0}, true},  {{0xFF, 0xFF, 0xFF}, true}, {{0, 0, 1}, true},
  };
  std::vector<Buf> files;
  std::vector<std::string> whats;
  for (const bool jpeg : {true, false}) {
    for (const bool be : {false, true}) {
      for (const auto& [next, gps_last] : rows) {
        std::string bytes;
        for (const uint8_t c : next) bytes += " " + std::to_string(c);
        const std::string what =
            std::string(jpeg ? "JPEG, " : "PNG, ") + std::to_string(next.size()) + " bytes (" +
            bytes + " ) of the next pointer of " + (gps_last ? "the GPS IFD" : "IFD0") +
            (be ? ", big-endian" : ", little-endian");
        const Buf block = camera_block_cut(be, next, gps_last);
        // What the program shows of the photo.
        const ExifSummary summary = exif_summary(block);
        EXPECT_EQ(summary.make, "Canon") << what;
        EXPECT_EQ(summary.model, "Canon EOS 5D") << what;
        EXPECT_EQ(summary.taken_at, "2024:05:06 07:08:10") << what;
        Buf source;
        if (jpeg) {
          Buf app1 = {'E', 'x', 'i', 'f', 0, 0};
          app1.insert(app1.end(), block.begin(), block.end());
          source = test::make_jpeg({.width = 16, .height = 8, .markers = {{0xE1, app1}}});
        } else {
          Buf rows;
          for (int y = 0; y < 8; ++y) {
            rows.push_back(0);
            rows.resize(rows.size() + 3 * 16, 90);
          }
          source = test::make_png({.width = 16, .height = 8, .rows = rows, .exif = block});
        }
        const auto d = decode_photo(source);
        ASSERT_TRUE(d) << what;
        EXPECT_EQ(d->orientation, 6) << what;
        EXPECT_EQ(d->image.width(), 8u) << what;
        EXPECT_EQ(d->image.height(), 16u) << what;
        const Exported out = exported(source);
        const auto read = parse_exif_strict(out.block);
        ASSERT_TRUE(read) << what;
        EXPECT_EQ(exif_text(*read, kTagModel, ExifContext::Ifd0), "Canon EOS 5D") << what;
        EXPECT_EQ(exif_text(*read, kTagSoftware, ExifContext::Ifd0), kSoftware) << what;
        EXPECT_EQ(exif_orientation(out.block), 1) << what;
        // No directory reads a next IFD: a cut pointer is not completed by appended bytes.
        const auto ifd0 = read_ifd0(out.block);
        ASSERT_TRUE(ifd0) << what;
        EXPECT_EQ(ifd0->table.next, 0u) << what;
        for (const IfdEntry& e : ifd0->table.entries) {
          if (e.tag != kTagExifIfd && e.tag != kTagGpsIfd) continue;
          const auto sub = parse_ifd(out.block, be, get_u32(out.block, e.value_pos, be));
          ASSERT_TRUE(sub) << what << ", tag " << e.tag;
          EXPECT_EQ(sub->next, 0u) << what << ", tag " << e.tag;
        }
        files.push_back(out.file);
        whats.push_back(what);
      }
    }
  }
  const auto tool = test::exiftool_all(files);
  if (tool.empty()) GTEST_SKIP() << "exiftool is not installed";
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& t = tool[i];
    EXPECT_EQ(t.value("IFD0:Orientation", 0), 1) << whats[i] << ": " << t.dump();
    EXPECT_EQ(t.value("IFD0:Make", ""), "Canon") << whats[i];
    EXPECT_EQ(t.value("IFD0:Model", ""), "Canon EOS 5D") << whats[i];
    EXPECT_EQ(t.value("IFD0:ModifyDate", ""), "2024:05:06 07:08:09") << whats[i];
    EXPECT_EQ(t.value("IFD0:Software", ""), kSoftware) << whats[i];
    EXPECT_EQ(t.value("ExifIFD:DateTimeOriginal", ""), "2024:05:06 07:08:10") << whats[i];
    EXPECT_EQ(t.value("ExifIFD:ExifImageWidth", 0), 8) << whats[i];
    EXPECT_EQ(t.value("ExifIFD:ExifImageHeight", 0), 16) << whats[i];
    EXPECT_EQ(t.value("GPS:GPSVersionID", ""), "2 3 0 0") << whats[i];
    EXPECT_EQ(t.value("GPS:GPSLatitudeRef", ""), "N") << whats[i];
    EXPECT_TRUE(t.contains("GPS:GPSLatitude")) << whats[i];
    EXPECT_FALSE(t.contains("ExifTool:Warning")) << whats[i] << ": " << t.dump();
  }
}

// The same GPS IFD ending the block with 01 00 of its next pointer, whose bytes IFD0's DateTime
// also reads (its value led to the block's last 20): no IFD0 is appended behind them, which would
// have them written or read as a next IFD, so Software stays out and every other byte of the
// source stays, the Orientation and the dimensions set in place.
TEST(HostileExif, CutNextPointerAValueReadsStaysAsItWas) {
  for (const bool be : {false, true}) {
    const std::string what = be ? "big-endian" : "little-endian";
    Buf source = camera_block_cut(be, {1, 0}, true);
    const size_t date = get_u32(source, 4, be) + 2 + 12 * 3 + 8;
    ASSERT_EQ(get_u16(source, date - 8, be), kTagDateTime) << what;
    put_u32(source, date, uint32_t(source.size() - 20), be);
    const Exported out = exported(photo(source, true));
    EXPECT_EQ(out.block.size(), source.size()) << what;
    ASSERT_GE(out.block.size(), source.size()) << what;
    // The bytes written: the Orientation's value and PixelXDimension's (16 made 8).
    const size_t ifd0_at = get_u32(source, 4, be);
    const size_t orientation = ifd0_at + 2 + 12 * 2 + 8;
    const size_t width = get_u32(source, ifd0_at + 2 + 12 * 4 + 8, be) + 2 + 12 + 8;
    for (size_t i = 0; i < source.size(); ++i) {
      if ((i < orientation || i >= orientation + 4) && (i < width || i >= width + 4)) {
        ASSERT_EQ(out.block[i], source[i]) << what << ", byte " << i;
      }
    }
    const auto read = parse_exif_strict(out.block);
    ASSERT_TRUE(read) << what;
    const ExifField* f = find_exif_field(*read, kTagDateTime, ExifContext::Ifd0);
    ASSERT_TRUE(f) << what;
    EXPECT_TRUE(std::ranges::equal(f->value, std::span(source).last(20))) << what;
    EXPECT_FALSE(exif_text(*read, kTagSoftware, ExifContext::Ifd0)) << what;
    EXPECT_EQ(exif_orientation(out.block), 1) << what;
    EXPECT_EQ(get_u32(find_exif_field(*read, kTagPixelXDimension, ExifContext::Exif)->value, 0, be),
              8u)
        << what;
    const auto ifd0 = read_ifd0(out.block);
    ASSERT_TRUE(ifd0) << what;
    for (const IfdEntry& e : ifd0->table.entries) {
      if (e.tag != kTagGpsIfd) continue;
      const auto gps = parse_ifd(out.block, be, get_u32(out.block, e.value_pos, be));
      ASSERT_TRUE(gps) << what;
      EXPECT_EQ(gps->next, 0u) << what;
    }
  }
}

// Blocks whose IFD0 holds 513 entries, more than the export's index reads, each with one thing
// that keeps the export from writing no more than the Orientation's own entry: a next IFD, a
// thumbnail; an EXIF pointer to the source's 16 x 8; a value lying over the Orientation's entry; a
// header giving IFD0 the offset 0, where readers that take it find Make and the Orientation 6 (in
// a directory whose count, "II" or "MM", is far over 512) while the program finds none. Each gets
// the minimal block, byte for byte, and neither exiftool nor the program reopening the export finds
// a turn, a thumbnail or the old dimensions. With none of them, or with the Orientation (SHORT x 3)
// led to the header's IFD0 offset, so that readers take 8 from it, only the Orientation's entry is
// written, to read SHORT 1, the rest byte for byte: the header stays.
TEST(HostileExif, IfdTooLongForTheIndexGetsNoUnsafeWrite) {
  enum class Has {
    Nothing,
    OrientationLedElsewhere,
    NextIfd,
    ExifPointer,
    ValueOverOrientation,
    HeaderUnder8
  };
  const std::pair<Has, const char*> rows[] = {
      {Has::Nothing, "nothing more"},
      {Has::OrientationLedElsewhere, "the Orientation led to the header"},
      {Has::NextIfd, "a next IFD"},
      {Has::ExifPointer, "an EXIF pointer"},
      {Has::ValueOverOrientation, "a value over the Orientation's entry"},
      {Has::HeaderUnder8, "IFD0 at offset 0"},
  };
  std::vector<Buf> files;
  std::vector<std::string> whats;
  for (const bool be : {false, true}) {
    for (const auto& [has, name] : rows) {
      const std::string what = std::string(name) + (be ? ", big-endian" : ", little-endian");
      test::Raw r(be);
      // IFD0 at 8, or, for the header's offset 0, at 0: over the directory at 8, but for its
      // count.
      const size_t ifd0 = has == Has::HeaderUnder8 ? r.ifd(513) - 8 : r.ifd(513);
      r.entry(ifd0, 1, kTagMake, kTiffAscii, 4, 0);
      std::copy_n("Cam", 4, r.b.begin() + long(ifd0 + 2 + 12 + 8));
      const bool led = has == Has::OrientationLedElsewhere;
      put_orientation(r, ifd0, 2,
                      led ? Holding{kTiffShort, 3, be ? 6u : 4u} : Holding{kTiffShort, 1});
      for (size_t i = 3; i < 513; ++i) r.entry(ifd0, i, uint16_t(50000 + i), kTiffShort, 1, 0);
      const size_t field = ifd0 + 2 + 12 * 2 + 8;
      if (has == Has::ExifPointer) {
        const size_t exif = r.ifd(2);
        r.entry(ifd0, 512, kTagExifIfd, kTiffLong, 1, uint32_t(exif));
        r.entry(exif, 0, kTagPixelXDimension, kTiffLong, 1, 16);
        r.entry(exif, 1, kTagPixelYDimension, kTiffLong, 1, 8);
      }
      if (has == Has::NextIfd) {
        const size_t ifd1 = r.ifd(2);
        put_u32(r.b, ifd0 + 2 + 12 * 513, uint32_t(ifd1), be);
        r.entry(ifd1, 0, kTagJpegOffset, kTiffLong, 1, uint32_t(r.b.size()));
        r.entry(ifd1, 1, kTagJpegLength, kTiffLong, 1, 4);
        r.b.insert(r.b.end(), {0xFF, 0xD8, 0xFF, 0xD9});
      }
      if (has == Has::ValueOverOrientation) {
        r.entry(ifd0, 512, 50512, kTiffUndefined, 8, uint32_t(field - 8));
      }
      if (has == Has::HeaderUnder8) put_u32(r.b, 4, 0, be);
      const Buf source = r.b;
      const int turned = has == Has::HeaderUnder8 ? 1 : led ? 8 : 6;
      ASSERT_EQ(exif_orientation(source), turned) << what;
      Buf app1 = {'E', 'x', 'i', 'f', 0, 0};
      app1.insert(app1.end(), source.begin(), source.end());
      const Buf jpeg = test::make_jpeg({.width = 16, .height = 8, .markers = {{0xE1, app1}}});
      const auto d = decode_photo(jpeg);
      ASSERT_TRUE(d) << what;
      EXPECT_EQ(d->image.width(), turned == 1 ? 16u : 8u) << what;
      const Exported out = exported(jpeg);
      if (has == Has::Nothing || led) {
        // The entry's 10 bytes behind its tag: SHORT, count 1, value 1.
        Buf expect = source;
        const Buf upright =
            be ? Buf{0, 3, 0, 0, 0, 1, 0, 1, 0, 0} : Buf{3, 0, 1, 0, 0, 0, 1, 0, 0, 0};
        std::ranges::copy(upright, expect.begin() + long(field - 6));
        EXPECT_EQ(out.block, expect) << what;
      } else {
        EXPECT_EQ(out.block, minimal_exif(kSoftware)) << what;
      }
      const auto again = decode_photo(out.file);
      ASSERT_TRUE(again) << what;
      EXPECT_EQ(again->orientation, 1) << what;
      files.push_back(out.file);
      whats.push_back(what);
    }
  }
  const auto tool = test::exiftool_all(files);
  if (tool.empty()) GTEST_SKIP() << "exiftool is not installed";
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_FALSE(tool[i].contains("ExifTool:Warning") &&
                 tool[i]["ExifTool:Warning"].get<std::string>().starts_with("Malformed"))
        << whats[i] << ": " << tool[i].dump();
    EXPECT_EQ(first_orientation(tool[i]), 1) << whats[i] << ": " << tool[i].dump();
    EXPECT_FALSE(tool[i].contains("ExifIFD:ExifImageWidth")) << whats[i];
    EXPECT_FALSE(tool[i].contains("IFD1:ThumbnailLength")) << whats[i];
  }
}

}  // namespace
}  // namespace bw
