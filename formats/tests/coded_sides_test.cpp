// The sides a HEIF item's parameter sets declare, held against what libheif's decoders output for
// real coded pictures, and against hand-built parameter sets for the syntax encoders here do not
// write.

#include "formats/heic/coded_sides.hpp"

#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <array>
#include <bit>
#include <map>
#include <tuple>

#include "formats/api.hpp"
#include "formats/tests/av1_fixture.hpp"
#include "formats/tests/heic_fixture.hpp"

namespace bw {
namespace {

using Buf = std::vector<uint8_t>;
using Piece = std::span<const uint8_t>;
using Result = std::expected<std::optional<CodedSides>, std::string>;
using test::grid_detail::box;
using test::grid_detail::find_box;
using test::grid_detail::put;

Buf operator+(Buf a, const Buf& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Result sides_of(std::string_view type, const Buf& config, std::vector<Piece> pieces) {
  return coded_sides(type, config, pieces);
}
Result sides_of(std::string_view type, const Buf& config, const Buf& data) {
  return sides_of(type, config, std::vector<Piece>{data});
}

std::string describe(const Result& r) {
  if (!r) return "error: " + r.error();
  if (!*r) return "none";
  return std::to_string((*r)->width) + " x " + std::to_string((*r)->height);
}

// ---- Real coded pictures

// One picture coded by libheif's own encoder: its decoder configuration box (whole) and coded
// data, and the sides the encoder declared for the coded item.
struct Coded {
  Buf config_box, data;
  CodedSides ispe;
  Buf config() const { return Buf(config_box.begin() + 8, config_box.end()); }
};

std::optional<Coded> encode(int w, int h, heif_compression_format format) {
  static std::map<std::tuple<int, int, int>, Coded> made;
  if (auto it = made.find({w, h, int(format)}); it != made.end()) return it->second;
  const auto made_file = test::encode_heif(w, h, format, 90, [&](uint8_t* px, int stride) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w * 3; ++x) px[y * stride + x] = uint8_t(x * 7 + y * 13 + (x * y >> 4));
    }
  });
  if (!made_file) return std::nullopt;
  const Buf& file = *made_file;
  // The coded picture's data is all of mdat: where libheif writes a grid to crop a padded
  // picture, the grid's descriptor lies in idat.
  auto config = find_box(file, format == heif_compression_AV1 ? "av1C" : "hvcC");
  auto mdat = find_box(file, "mdat");
  // The coded item's properties come first, before those of a grid over it.
  auto ispe = find_box(file, "ispe");
  if (!config || !mdat || !ispe) return std::nullopt;
  const CodedSides declared{test::grid_detail::be32(*ispe, 12), test::grid_detail::be32(*ispe, 16)};
  Coded c{*config, Buf(mdat->begin() + 8, mdat->end()), declared};
  made.emplace(std::tuple{w, h, int(format)}, c);
  return c;
}

// A file whose primary item is the coded picture alone, of this type, declared as ispe_w x ispe_h.
Buf one_item_file(const Coded& c, std::string_view type, uint32_t ispe_w, uint32_t ispe_h) {
  test::HeicItem item{type, {}, ispe_w, ispe_h, c.data};
  item.config = c.config_box;
  return test::make_heic_items(64, {item}, 1).value();
}

// The sides of the picture libheif decodes from a file's primary item, or its error.
std::expected<CodedSides, std::string> libheif_sides(const Buf& file) {
  const auto p = test::libheif_picture(file, false);
  if (!p) return std::unexpected(p.error());
  return CodedSides{uint32_t(p->width), uint32_t(p->height)};
}

// libheif 1.15 outputs what its decoder outputs, whatever the item's ispe says: libde265 crops
// the SPS's conformance window (x265 pads to its 8-pixel coding blocks and declares the window),
// and the sides are the coded ones where the ispe declares others. What is read here must be
// that output. The encoder declares those sides for the coded item too (padding odd HEVC pictures
// and cropping them with a grid), so a check of the two passes what it writes.
TEST(CodedSides, AreWhatLibheifDecodes) {
  struct Case {
    heif_compression_format format;
    int w, h;                 // the picture given to the encoder
    CodedSides coded;         // what its decoder outputs (libheif pads small and odd HEVC ones)
    uint32_t ispe_w, ispe_h;  // what the item declares
  };
  const Case cases[] = {
      {heif_compression_HEVC, 64, 64, {64, 64}, 64, 64},
      {heif_compression_HEVC, 63, 61, {64, 64}, 63, 61},
      {heif_compression_HEVC, 65, 67, {66, 68}, 65, 67},  // coded 72 x 72, window 6 x 4
      {heif_compression_HEVC, 100, 30, {100, 64}, 100, 30},
      {heif_compression_HEVC, 127, 129, {128, 130}, 127, 129},
      {heif_compression_HEVC, 130, 66, {130, 66}, 130, 66},
      {heif_compression_HEVC, 128, 128, {128, 128}, 64, 64},  // coded larger than its ispe
      {heif_compression_HEVC, 130, 66, {130, 66}, 256, 256},  // and smaller
      {heif_compression_AV1, 64, 64, {64, 64}, 64, 64},
      {heif_compression_AV1, 63, 61, {63, 61}, 63, 61},
      {heif_compression_AV1, 200, 120, {200, 120}, 100, 60},
      {heif_compression_AV1, 17, 33, {17, 33}, 17, 33},
  };
  for (const Case& c : cases) {
    const bool av1 = c.format == heif_compression_AV1;
    SCOPED_TRACE((av1 ? "AV1 " : "HEVC ") + std::to_string(c.w) + " x " + std::to_string(c.h));
    const auto coded = encode(c.w, c.h, c.format);
    ASSERT_TRUE(coded);
    const std::string_view type = av1 ? "av01" : "hvc1";
    const auto decoded = libheif_sides(one_item_file(*coded, type, c.ispe_w, c.ispe_h));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, c.coded);
    const Result ours = sides_of(type, coded->config(), coded->data);
    ASSERT_TRUE(ours && *ours) << describe(ours);
    EXPECT_EQ(**ours, *decoded) << describe(ours);
    EXPECT_EQ(**ours, coded->ispe) << describe(ours);
  }
}

// libheif 1.15 splits every NAL unit stream at 4-byte lengths, whatever hvcC declares; data with
// other lengths is not what the declared framing says, so it is not read here either.
TEST(CodedSides, NalLengthsOtherThanFourBytesAreRefused) {
  auto coded = encode(64, 64, heif_compression_HEVC);
  ASSERT_TRUE(coded);
  Coded two = *coded;
  two.config_box[8 + 21] = uint8_t((two.config_box[8 + 21] & ~3) | 1);
  two.data.clear();
  for (size_t at = 0; at < coded->data.size();) {
    const uint32_t size = test::grid_detail::be32(coded->data, at);
    put(two.data, size, 2);
    two.data.insert(two.data.end(), coded->data.begin() + long(at + 4),
                    coded->data.begin() + long(at + 4 + size));
    at += 4 + size;
  }
  EXPECT_FALSE(libheif_sides(one_item_file(two, "hvc1", 64, 64)));
  const Result r = sides_of("hvc1", two.config(), two.data);
  ASSERT_FALSE(r) << describe(r);
  EXPECT_NE(r.error().find("NAL unit lengths of 2 bytes"), std::string::npos) << r.error();
}

// ---- Hand-built parameter sets

// Writes bits most significant first.
struct BitWriter {
  Buf bytes;
  int used = 0;  // bits used of the last byte, 0 when it is full
  void bit(uint64_t b) {
    if (used == 0) bytes.push_back(0);
    if (b & 1) bytes.back() |= uint8_t(0x80 >> used);
    used = (used + 1) & 7;
  }
  void bits(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) bit(v >> i);
  }
  void ue(uint64_t v) {
    const int n = int(std::bit_width(v + 1));
    bits(0, n - 1);
    bits(v + 1, n);
  }
  Buf finish() {  // the stop bit and alignment
    bit(1);
    while (used != 0) bit(0);
    return bytes;
  }
};

// The NAL unit of an RBSP: its 2-byte header and the payload with emulation-prevention bytes.
Buf nal(uint32_t type, const Buf& rbsp, uint32_t layer = 0) {
  Buf out{uint8_t(type << 1 | layer >> 5), uint8_t((layer & 31) << 3 | 1)};
  int zeros = 0;
  for (uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

struct Sps {
  uint32_t sub_layers_minus1 = 0;
  uint8_t profile_present = 0, level_present = 0;  // bit i for sub-layer i
  uint64_t chroma = 1;
  bool separate_planes = false;
  uint64_t width = 64, height = 64;
  std::optional<std::array<uint64_t, 4>> window;  // left, right, top, bottom
};
Buf sps_nal(const Sps& s, uint32_t layer = 0) {
  BitWriter w;
  w.bits(0, 4);  // sps_video_parameter_set_id
  w.bits(s.sub_layers_minus1, 3);
  w.bit(1);  // sps_temporal_id_nesting_flag
  // The general profile (Main) and level, with the zero runs real ones have.
  w.bits(0x01, 8);
  w.bits(0x60000000, 32);
  w.bits(0xB, 4);
  w.bits(0, 44);
  w.bits(93, 8);
  for (uint32_t i = 0; i < s.sub_layers_minus1; ++i) {
    w.bit(s.profile_present >> i);
    w.bit(s.level_present >> i);
  }
  if (s.sub_layers_minus1 > 0) w.bits(0, 2 * (8 - int(s.sub_layers_minus1)));
  for (uint32_t i = 0; i < s.sub_layers_minus1; ++i) {
    // Patterns that misread as other fields when a skip is off by any amount.
    if (s.profile_present >> i & 1) {
      w.bits(0x5A5A5A5A, 32);
      w.bits(0x5A5A5A5A, 32);
      w.bits(0x5A5A5A, 24);
    }
    if (s.level_present >> i & 1) w.bits(0xA5, 8);
  }
  w.ue(0);  // sps_seq_parameter_set_id
  w.ue(s.chroma);
  if (s.chroma == 3) w.bit(s.separate_planes);
  w.ue(s.width);
  w.ue(s.height);
  w.bit(s.window.has_value());
  if (s.window) {
    for (uint64_t v : *s.window) w.ue(v);
  }
  w.ue(0);  // bit_depth_luma_minus8
  return nal(33, w.finish(), layer);
}

// An hvcC payload holding these NAL units, with 4-byte NAL lengths unless told.
Buf hvcc(const std::vector<Buf>& units, uint8_t length_size_minus1 = 3) {
  Buf b(22, 0);
  b[0] = 1;
  b[21] = uint8_t(0xFC | length_size_minus1);
  b.push_back(units.empty() ? 0 : 1);
  if (!units.empty()) {
    put(b, 0x80 | 33, 1);
    put(b, units.size(), 2);
    for (const Buf& u : units) {
      put(b, u.size(), 2);
      b = b + u;
    }
  }
  return b;
}
// Coded data of these NAL units, each after its 4-byte length.
Buf nal_stream(const std::vector<Buf>& units) {
  Buf b;
  for (const Buf& u : units) {
    put(b, u.size(), 4);
    b = b + u;
  }
  return b;
}
// A slice NAL unit's worth of bytes (IDR_W_RADL), only ever skipped.
Buf slice_nal(size_t size) {
  Buf b(size, 0xA7);
  b[0] = 19 << 1;
  b[1] = 1;
  return b;
}

TEST(CodedSides, HevcSequenceParameterSets) {
  struct Case {
    const char* name;
    Sps sps;
    CodedSides want;
  };
  using W = std::array<uint64_t, 4>;
  const Case cases[] = {
      {"4:2:0", {.width = 640, .height = 480}, {640, 480}},
      {"4:2:0 window", {.width = 1920, .height = 1088, .window = W{1, 2, 0, 4}}, {1914, 1080}},
      {"sub-layers",
       {.sub_layers_minus1 = 3,
        .profile_present = 5,
        .level_present = 6,
        .width = 1280,
        .height = 720},
       {1280, 720}},
      {"all sub-layers",
       {.sub_layers_minus1 = 6,
        .profile_present = 0x7F,
        .level_present = 0x7F,
        .width = 96,
        .height = 80,
        .window = W{0, 1, 1, 0}},
       {94, 78}},
      {"7 sub-layers",
       {.sub_layers_minus1 = 7,
        .profile_present = 0x55,
        .level_present = 0x2A,
        .width = 96,
        .height = 80},
       {96, 80}},
      {"4:2:2 window",
       {.chroma = 2, .width = 100, .height = 60, .window = W{1, 1, 1, 1}},
       {96, 58}},
      {"4:4:4 window",
       {.chroma = 3, .width = 100, .height = 60, .window = W{1, 1, 1, 1}},
       {98, 58}},
      {"separate planes",
       {.chroma = 3, .separate_planes = true, .width = 100, .height = 60, .window = W{2, 0, 0, 3}},
       {98, 57}},
      {"monochrome window",
       {.chroma = 0, .width = 100, .height = 60, .window = W{1, 0, 0, 1}},
       {99, 59}},
      {"wide", {.width = 1 << 16, .height = 1 << 17}, {1 << 16, 1 << 17}},
      {"largest", {.width = 0xFFFFFFFE, .height = 8}, {0xFFFFFFFE, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Buf unit = sps_nal(c.sps);
    // From the hvcC, from the coded data, and from both.
    for (const auto& [config, data] :
         {std::pair{hvcc({unit}), Buf{}}, std::pair{hvcc({}), nal_stream({unit, slice_nal(40)})},
          std::pair{hvcc({unit}), nal_stream({slice_nal(9), unit})}}) {
      const Result r = sides_of("hvc1", config, data);
      ASSERT_TRUE(r && *r) << describe(r);
      EXPECT_EQ(**r, c.want) << describe(r);
    }
  }
  // The wide one's long zero runs are escaped; reading them needs the escapes removed.
  const Buf wide = sps_nal({.width = 1 << 16, .height = 1 << 17});
  const Buf escape{0, 0, 3};
  EXPECT_NE(std::search(wide.begin(), wide.end(), escape.begin(), escape.end()), wide.end());
}

TEST(CodedSides, DamagedOrDisagreeingHevcIsAnError) {
  const Buf good = sps_nal({.width = 64, .height = 64});
  Buf long_code = good;  // the first ue (sps_seq_parameter_set_id) given 32 leading zeros
  {
    BitWriter w;
    w.bits(0x01, 8);  // VPS id 0, one sub-layer, nesting
    w.bits(0x01, 8);
    w.bits(0x60000000, 32);
    w.bits(0xB, 4);
    w.bits(0, 44);
    w.bits(93, 8);
    w.bits(0, 32);
    w.bits(1, 1);
    w.bits(0, 32);
    long_code = nal(33, w.finish());
  }
  const Buf cut_sps(good.begin(), good.begin() + 14);  // ends inside the profile
  const Buf full = hvcc({good});
  struct Case {
    const char* name;
    Buf config, data;
    const char* error;
  };
  const Case cases[] = {
      {"hvcC too short", Buf(22, 0), {}, "shorter than its fixed fields"},
      {"hvcC array cut", Buf(full.begin(), full.begin() + 25), {}, "ends inside"},
      {"hvcC unit cut", Buf(full.begin(), full.end() - 1), {}, "ends inside"},
      {"SPS cut", hvcc({cut_sps}), {}, "hvcC: its SPS ends early"},
      {"ue over 32 bits", hvcc({long_code}), {}, "longer than 32 bits"},
      {"chroma format 4", hvcc({sps_nal({.chroma = 4})}), {}, "chroma_format_idc 4"},
      {"width 0", hvcc({sps_nal({.width = 0})}), {}, "declares 0 × 64"},
      {"window as wide as the picture",
       hvcc({sps_nal({.width = 64, .window = std::array<uint64_t, 4>{16, 16, 0, 0}})}),
       {},
       "64 × 64 cropped by 64 × 0"},
      {"data length cut", hvcc({good}), nal_stream({slice_nal(10)}) + Buf{0, 0, 1},
       "ends inside a NAL unit's length"},
      {"data unit cut", hvcc({good}),
       nal_stream({slice_nal(10), slice_nal(30)}) + Buf{0, 0, 0, 9, 1}, "runs past its end"},
      {"SPS in the data disagrees", hvcc({good}),
       nal_stream({sps_nal({.width = 128}), slice_nal(10)}),
       "the SPS in the coded data declares 128 × 64, the one in hvcC 64 × 64"},
      {"damaged SPS in the data", hvcc({good}), nal_stream({cut_sps, slice_nal(10)}),
       "the coded data: its SPS ends early"},
      {"two in hvcC disagree",
       hvcc({good, sps_nal({.height = 32})}),
       {},
       "two SPSs in hvcC declare 64 × 64 and 64 × 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sides_of("hvc1", c.config, c.data);
    ASSERT_FALSE(r) << describe(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

TEST(CodedSides, WhatIsNotReadIsPassedOver) {
  const Buf good = sps_nal({.width = 64, .height = 48});
  // An SPS of another layer: libde265 drops such units, so it neither counts nor disagrees.
  const Result layered =
      sides_of("hvc1", hvcc({good}), nal_stream({sps_nal({.width = 128}, 1), slice_nal(20)}));
  ASSERT_TRUE(layered && *layered) << describe(layered);
  EXPECT_EQ(**layered, (CodedSides{64, 48}));
  // Units too short to have a header, no parameter set at all, other item types.
  EXPECT_EQ(describe(sides_of("hvc1", hvcc({}), nal_stream({Buf{}, Buf{0x42}, slice_nal(5)}))),
            "none");
  EXPECT_EQ(describe(sides_of("hvc1", hvcc({}), Buf{})), "none");
  EXPECT_EQ(describe(sides_of("jpeg", Buf{}, Buf{1, 2, 3})), "none");
  EXPECT_EQ(describe(sides_of("grid", Buf{}, Buf{})), "none");
}

// An item's extents are read as one run: a NAL unit, its length or its header may lie across
// any number of them, empty ones included.
TEST(CodedSides, UnitsMayRunAcrossDataPieces) {
  auto coded = encode(64, 64, heif_compression_HEVC);
  ASSERT_TRUE(coded);
  const std::pair<Buf, std::string> cases[] = {
      {sps_nal({.width = 64, .height = 64}), "64 x 64"},
      {sps_nal({.width = 128, .height = 64}),
       "error: the SPS in the coded data declares 128 × 64, the one in hvcC 64 × 64"},
  };
  for (const auto& [sps, whole] : cases) {
    const Buf data = nal_stream({sps}) + coded->data;
    EXPECT_EQ(describe(sides_of("hvc1", coded->config(), data)), whole);
    for (size_t k = 0; k <= data.size(); ++k) {
      const Piece all(data);
      const size_t k2 = std::min(data.size(), k + 3);
      EXPECT_EQ(describe(sides_of("hvc1", coded->config(), {all.first(k), all.subspan(k)})), whole)
          << "cut at " << k;
      EXPECT_EQ(describe(sides_of(
                    "hvc1", coded->config(),
                    {all.first(k), Piece{}, all.subspan(k, k2 - k), Piece{}, all.subspan(k2)})),
                whole)
          << "cut at " << k << " and " << k2;
    }
  }
}

// Every cut of a real configuration or its data, and every flipped bit of its configuration, is
// an answer or an error text: never a read outside the bytes given (the sanitizer build checks).
TEST(CodedSides, CutAndFlippedInputEndsInAnAnswerOrAnError) {
  for (heif_compression_format format : {heif_compression_HEVC, heif_compression_AV1}) {
    const bool av1 = format == heif_compression_AV1;
    SCOPED_TRACE(av1 ? "AV1" : "HEVC");
    auto coded = encode(64, 64, format);
    ASSERT_TRUE(coded);
    const std::string_view type = av1 ? "av01" : "hvc1";
    const Buf config = coded->config();
    for (size_t n = 0; n < config.size(); ++n) {
      const Result r = sides_of(type, Buf(config.begin(), config.begin() + long(n)), Buf{});
      // An HEVC configuration declares its arrays, so any cut is damage; an AV1 one's OBUs have
      // sizes, so a cut at an OBU's end leaves none.
      if (!av1) {
        EXPECT_FALSE(r) << "hvcC cut at " << n << ": " << describe(r);
      }
    }
    for (size_t n = 0; n < coded->data.size(); ++n) {
      (void)sides_of(type, config, Buf(coded->data.begin(), coded->data.begin() + long(n)));
    }
    for (size_t bit = 0; bit < config.size() * 8; ++bit) {
      Buf flipped = config;
      flipped[bit / 8] ^= uint8_t(0x80 >> bit % 8);
      (void)sides_of(type, flipped, coded->data);
    }
  }
}

// ---- AV1

struct OperatingPoint {
  uint32_t level = 0;
  bool decoder_model = false, display_delay = false;
};
struct SequenceHeader {
  bool reduced = false;
  bool timing = false, equal_interval = false;
  uint64_t ticks_minus1 = 0;
  bool decoder_model = false;
  uint32_t buffer_delay_length_minus1 = 0;
  bool initial_display_delay = false;
  std::vector<OperatingPoint> points = {{}};
  int width_bits = 16, height_bits = 16;
  uint32_t width = 64, height = 64;
  int delta_frame_id_bits = 0, frame_id_bits = 0;  // 0: no frame ids
  int order_hint_bits = 0;                         // 0: no order hints
  uint32_t screen_content = 0, integer_mv = 2;     // 2: chosen in each frame
};
Buf sequence_header_payload(const SequenceHeader& s) {
  BitWriter w;
  w.bits(0, 3);  // seq_profile
  w.bit(1);      // still_picture
  w.bit(s.reduced);
  if (s.reduced) {
    w.bits(8, 5);
  } else {
    w.bit(s.timing);
    if (s.timing) {
      w.bits(1001, 32);
      w.bits(60000, 32);
      w.bit(s.equal_interval);
      if (s.equal_interval) w.ue(s.ticks_minus1);  // uvlc() is written as ue(v) is
      w.bit(s.decoder_model);
      if (s.decoder_model) {
        w.bits(s.buffer_delay_length_minus1, 5);
        w.bits(0xDEADBEEF, 32);
        w.bits(0x1F, 5);
        w.bits(0x15, 5);
      }
    }
    w.bit(s.initial_display_delay);
    w.bits(s.points.size() - 1, 5);
    for (const OperatingPoint& p : s.points) {
      w.bits(0xF0F, 12);
      w.bits(p.level, 5);
      if (p.level > 7) w.bit(1);
      if (s.decoder_model) {
        w.bit(p.decoder_model);
        if (p.decoder_model) {
          w.bits(0x2AAAAAAAA, int(s.buffer_delay_length_minus1) + 1);
          w.bits(0x155555555, int(s.buffer_delay_length_minus1) + 1);
          w.bit(1);
        }
      }
      if (s.initial_display_delay) {
        w.bit(p.display_delay);
        if (p.display_delay) w.bits(9, 4);
      }
    }
  }
  w.bits(s.width_bits - 1, 4);
  w.bits(s.height_bits - 1, 4);
  w.bits(s.width - 1, s.width_bits);
  w.bits(s.height - 1, s.height_bits);
  if (!s.reduced) {
    w.bit(s.frame_id_bits > 0);
    if (s.frame_id_bits > 0) {
      w.bits(s.delta_frame_id_bits - 2, 4);
      w.bits(s.frame_id_bits - s.delta_frame_id_bits - 1, 3);
    }
  }
  w.bits(0b011, 3);  // 64 x 64 superblocks, intra edge filter
  if (!s.reduced) {
    w.bits(0b1010, 4);  // interintra compound and warped motion
    w.bit(s.order_hint_bits > 0);
    if (s.order_hint_bits > 0) w.bits(0b11, 2);
    w.bit(s.screen_content == 2);
    if (s.screen_content != 2) w.bit(s.screen_content);
    if (s.screen_content > 0) {
      w.bit(s.integer_mv == 2);
      if (s.integer_mv != 2) w.bit(s.integer_mv);
    }
    if (s.order_hint_bits > 0) w.bits(s.order_hint_bits - 1, 3);
  }
  w.bits(0b111, 3);  // superres, cdef, restoration
  w.bits(0, 3);      // 8 bits, colour, no colour description
  w.bits(0, 1 + 2);  // studio range, chroma sample position
  w.bits(0, 1 + 1);  // separate_uv_delta_q, film_grain_params_present
  return w.finish();
}

// A frame header's fields up to its sides, as the sequence header `s` has them written; the
// rest of the header is a pattern the reading must not reach.
struct FrameHeader {
  bool show_existing = false;
  uint32_t type = 0;  // KEY_FRAME, INTER_FRAME, INTRA_ONLY_FRAME, SWITCH_FRAME
  bool show = true, error_resilient = false;
  bool screen_content = true, integer_mv = false;  // where the sequence header leaves them
  bool override = false;
  uint32_t refresh = 0x0F;  // where it is written
  bool removal_times = false;
  uint32_t temporal_id = 0, spatial_id = 0;  // of the OBU's extension header
  uint32_t width = 64, height = 64;
};
Buf frame_header_payload(const SequenceHeader& s, const FrameHeader& f) {
  BitWriter w;
  if (!s.reduced) {
    w.bit(f.show_existing);
    if (f.show_existing) {
      w.bits(3, 3);
      return w.finish();
    }
    w.bits(f.type, 2);
    w.bit(f.show);
    if (f.show && s.decoder_model && !s.equal_interval) w.bits(0x2AAAAA, 0x15 + 1);
    if (!f.show) w.bit(1);  // showable_frame
    const bool every_reference = f.type == 3 || (f.type == 0 && f.show);
    if (!every_reference) w.bit(f.error_resilient);
    w.bit(0);  // disable_cdf_update
    const bool screen = s.screen_content == 2 ? f.screen_content : s.screen_content != 0;
    if (s.screen_content == 2) w.bit(f.screen_content);
    if (screen && s.integer_mv == 2) w.bit(f.integer_mv);
    w.bits(0x2AAAAAA, s.frame_id_bits);
    if (f.type != 3) w.bit(f.override);
    if (f.override || f.type == 3) {
      const bool intra = f.type == 0 || f.type == 2;
      w.bits(0x55, s.order_hint_bits);
      if (!intra && !(every_reference || f.error_resilient)) w.bits(5, 3);
      if (s.decoder_model) {
        w.bit(f.removal_times);
        for (size_t i = 0; f.removal_times && i < s.points.size(); ++i) {
          const uint32_t idc = 0xF0F;  // every point's, as sequence_header_payload writes them
          const bool in = (idc >> f.temporal_id & 1) != 0 && (idc >> (f.spatial_id + 8) & 1) != 0;
          if (s.points[i].decoder_model && in) w.bits(0x55555555, 0x1F + 1);
        }
      }
      const uint32_t refresh = every_reference ? 0xFF : f.refresh;
      if (!every_reference) w.bits(refresh, 8);
      if ((!intra || refresh != 0xFF) && (every_reference || f.error_resilient)) {
        w.bits(0xC3C3C3C3C3C3C3C3ull, 8 * s.order_hint_bits);
      }
      if (intra) {
        w.bits(f.width - 1, s.width_bits);
        w.bits(f.height - 1, s.height_bits);
      }
    }
  }
  w.bits(0x3C3C3C3C, 32);
  return w.finish();
}
// An OBU of this type: its header, an extension byte if asked, and its size unless left out.
Buf obu(uint32_t type, const Buf& payload, bool size_field = true, bool extension = false) {
  Buf b{uint8_t(type << 3 | (extension ? 4 : 0) | (size_field ? 2 : 0))};
  if (extension) b.push_back(0x28);
  if (size_field) {
    for (uint64_t v = payload.size();; v >>= 7) {
      b.push_back(uint8_t((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
      if (v <= 0x7F) break;
    }
  }
  return b + payload;
}
// The same with its size written in four bytes, as leb128 allows.
Buf padded_obu(uint32_t type, const Buf& payload) {
  return Buf{uint8_t(type << 3 | 2), uint8_t(0x80 | payload.size()), 0x80, 0x80, 0} + payload;
}
// An OBU with an extension header of these layer ids.
Buf layered_obu(uint32_t type, const Buf& payload, uint32_t temporal_id, uint32_t spatial_id) {
  Buf b = obu(type, payload, true, true);
  b[1] = uint8_t(temporal_id << 5 | spatial_id << 3);
  return b;
}
Buf av1c(const Buf& obus) { return Buf{0x81, 0x08, 0x0C, 0} + obus; }
Buf seq_obu(const SequenceHeader& s) { return obu(1, sequence_header_payload(s)); }

TEST(CodedSides, Av1SequenceHeaders) {
  struct Case {
    const char* name;
    Buf config, data;
    CodedSides want;
  };
  const SequenceHeader busy{.timing = true,
                            .equal_interval = true,
                            .ticks_minus1 = 1000,
                            .decoder_model = true,
                            .buffer_delay_length_minus1 = 30,
                            .initial_display_delay = true,
                            .points = {{3, true, false}, {8, false, true}, {19, true, true}, {12}},
                            .width_bits = 11,
                            .height_bits = 10,
                            .width = 1000,
                            .height = 700};
  const Buf temporal_delimiter = obu(2, {});
  const Buf frame = obu(6, Buf(300, 0x5C));
  const Case cases[] = {
      {"reduced still",
       av1c(seq_obu({.reduced = true, .width = 640, .height = 480})),
       {},
       {640, 480}},
      {"timing, decoder model, display delays", av1c(seq_obu(busy)), {}, {1000, 700}},
      {"timing without decoder model", av1c(seq_obu({.timing = true, .width = 33})), {}, {33, 64}},
      {"largest", av1c(seq_obu({.width = 65536, .height = 1})), {}, {65536, 1}},
      {"narrow fields",
       av1c(seq_obu({.width_bits = 1, .height_bits = 3, .width = 2, .height = 8})),
       {},
       {2, 8}},
      {"32 operating points",
       av1c(seq_obu({.initial_display_delay = true,
                     .points = std::vector<OperatingPoint>(32, {9, false, true}),
                     .width = 80})),
       {},
       {80, 64}},
      {"last OBU without a size",
       av1c(obu(1, sequence_header_payload({.width = 90}), false)),
       {},
       {90, 64}},
      {"extension header",
       av1c(obu(1, sequence_header_payload({.width = 91}), true, true)),
       {},
       {91, 64}},
      {"padded size", av1c(padded_obu(1, sequence_header_payload({.width = 92}))), {}, {92, 64}},
      {"in the data only", av1c({}), temporal_delimiter + seq_obu({.width = 93}) + frame, {93, 64}},
      {"in both",
       av1c(seq_obu({.width = 94})),
       temporal_delimiter + seq_obu({.width = 94}) + frame,
       {94, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sides_of("av01", c.config, c.data);
    ASSERT_TRUE(r && *r) << describe(r);
    EXPECT_EQ(**r, c.want) << describe(r);
  }
  EXPECT_EQ(describe(sides_of("av01", av1c(temporal_delimiter), frame)), "none");
}

TEST(CodedSides, DamagedOrDisagreeingAv1IsAnError) {
  const Buf payload = sequence_header_payload({.width = 64});
  struct Case {
    const char* name;
    Buf config, data;
    const char* error;
  };
  const Case cases[] = {
      {"av1C too short", Buf{0x81, 0, 0}, {}, "av1C: shorter than its fixed fields"},
      {"sequence header cut",
       av1c(obu(1, Buf(payload.begin(), payload.begin() + 3))),
       {},
       "av1C: its sequence header ends early"},
      {"OBU past its end",
       av1c(obu(1, payload)) + Buf{0x0A, 0x05, 0},
       {},
       "av1C: an OBU runs past its end"},
      {"size of nine bytes",
       av1c(Buf{0x0A, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0}),
       {},
       "an OBU's size is longer than 8 bytes"},
      {"header cut", av1c(Buf{0x0C}), {}, "ends inside an OBU header"},
      {"data disagrees", av1c(seq_obu({.width = 64})), seq_obu({.width = 65}),
       "the sequence header in the coded data declares 65 × 64, the one in av1C 64 × 64"},
      {"data damaged", av1c({}), obu(1, Buf(payload.begin(), payload.begin() + 2)),
       "the coded data: its sequence header ends early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sides_of("av01", c.config, c.data);
    ASSERT_FALSE(r) << describe(r);
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
}

// The decoders output a frame at the sides its header gives it: the sequence header's, or its own
// where it overrides them. Every frame header's fields before its sides are read as the sequence
// header in force has them written; frames of layers outside operating point 0, which the
// decoders drop, and headers that show a frame decoded before give no sides.
TEST(CodedSides, Av1FrameHeaders) {
  const SequenceHeader plain{};
  const SequenceHeader busy{.timing = true,
                            .decoder_model = true,
                            .buffer_delay_length_minus1 = 7,
                            .points = {{3, true, false}, {8, false, false}, {19, true, true}},
                            .width_bits = 11,
                            .height_bits = 10,
                            .width = 1000,
                            .height = 700,
                            .delta_frame_id_bits = 14,
                            .frame_id_bits = 21,
                            .order_hint_bits = 7,
                            .screen_content = 2,
                            .integer_mv = 2};
  const SequenceHeader fixed_tools{
      .width = 640, .height = 480, .order_hint_bits = 8, .screen_content = 1, .integer_mv = 0};
  auto frame = [](const SequenceHeader& s, const FrameHeader& f, uint32_t type = 6) {
    return f.temporal_id + f.spatial_id > 0
               ? layered_obu(type, frame_header_payload(s, f), f.temporal_id, f.spatial_id)
               : obu(type, frame_header_payload(s, f));
  };
  using P = std::pair<uint32_t, uint32_t>;
  struct Case {
    const char* name;
    SequenceHeader sequence;
    Buf data;
    CodedSides want;
  };
  const Case cases[] = {
      {"a key frame", plain, frame(plain, {}), {64, 64}},
      {"an override of the same sides", plain, frame(plain, {.override = true}), {64, 64}},
      {"an override",
       plain,
       frame(plain, {.override = true, .width = 32, .height = 48}),
       {32, 48, P{64, 64}}},
      {"in a frame header OBU",
       plain,
       frame(plain, {.override = true, .width = 33}, 3) + obu(4, Buf(20, 0x77)),
       {33, 64, P{64, 64}}},
      {"in a redundant frame header",
       plain,
       frame(plain, {}) + frame(plain, {.override = true, .width = 34}, 7),
       {34, 64, P{64, 64}}},
      {"the first that differs",
       plain,
       frame(plain, {}) + frame(plain, {.override = true, .width = 35}) +
           frame(plain, {.override = true, .width = 36}),
       {35, 64, P{64, 64}}},
      {"timing, frame ids, order hints, removal times",
       busy,
       frame(busy, {.override = true, .removal_times = true, .width = 999, .height = 1}),
       {999, 1, P{1000, 700}}},
      {"removal times of the layers it is in",
       busy,
       frame(busy, {.override = true,
                    .removal_times = true,
                    .temporal_id = 2,
                    .spatial_id = 1,
                    .width = 512,
                    .height = 384}),
       {512, 384, P{1000, 700}}},
      {"screen content without integer motion",
       busy,
       frame(busy, {.screen_content = false, .override = true, .width = 10}),
       {10, 64, P{1000, 700}}},
      {"fixed screen content tools",
       fixed_tools,
       frame(fixed_tools, {.override = true, .width = 320, .height = 240}),
       {320, 240, P{640, 480}}},
      {"a hidden key frame",
       busy,
       frame(busy, {.show = false,
                    .error_resilient = true,
                    .override = true,
                    .refresh = 0x81,
                    .width = 640}),
       {640, 64, P{1000, 700}}},
      {"an intra-only frame",
       fixed_tools,
       frame(fixed_tools,
             {.type = 2, .error_resilient = true, .override = true, .width = 300, .height = 200}),
       {300, 200, P{640, 480}}},
      {"an inter frame without an override",
       busy,
       frame(busy, {}) + frame(busy, {.type = 1}),
       {1000, 700}},
      {"a frame shown again",
       plain,
       frame(plain, {}) + obu(3, frame_header_payload(plain, {.show_existing = true})),
       {64, 64}},
      {"a frame of a layer outside the operating point",
       busy,
       frame(busy, {}) + frame(busy, {.override = true, .temporal_id = 5, .width = 8}) +
           frame(busy, {.override = true, .temporal_id = 7, .spatial_id = 3, .width = 8}, 3),
       {1000, 700}},
      {"a reduced still picture",
       SequenceHeader{.reduced = true},
       obu(6, Buf{0xFF, 0xFF, 0xFF}),
       {64, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sides_of("av01", av1c(seq_obu(c.sequence)), c.data);
    ASSERT_TRUE(r && *r) << describe(r);
    EXPECT_EQ(**r, c.want) << describe(r);
  }
  // A frame before any sequence header cannot be read, and the decoders refuse it.
  const Result first =
      sides_of("av01", av1c({}), frame(plain, {.override = true, .width = 8}) + seq_obu(plain));
  ASSERT_TRUE(first && *first) << describe(first);
  EXPECT_EQ(**first, (CodedSides{64, 64}));
}

TEST(CodedSides, Av1FrameSidesThatCannotBeKnownAreAnError) {
  const SequenceHeader plain{.delta_frame_id_bits = 8, .frame_id_bits = 15, .order_hint_bits = 7};
  const Buf key = frame_header_payload(plain, {.override = true, .width = 32});
  const struct {
    const char* name;
    Buf data;
    const char* error;
  } cases[] = {
      {"an inter frame's override",
       obu(6, frame_header_payload(plain, {.type = 1, .override = true})),
       "the coded data: a frame header overrides the sides of an inter frame"},
      {"a switch frame", obu(6, frame_header_payload(plain, {.type = 3})),
       "the coded data: a frame header overrides the sides of an inter frame"},
      {"cut before its override", obu(3, Buf{0x10}), "the coded data: its frame header ends early"},
      {"cut inside its sides", obu(3, Buf(key.begin(), key.begin() + 4)),
       "the coded data: its frame header ends early"},
      {"empty", obu(3, {}), "the coded data: its frame header ends early"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sides_of("av01", av1c(seq_obu(plain)), c.data);
    ASSERT_FALSE(r) << describe(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// Pictures coded by libaom in the modes libheif's encoder never asks for: what is read is what
// libheif outputs, and the sequence header's sides are kept where a frame overrides them.
TEST(CodedSides, Av1FramesAreWhatLibheifDecodes) {
  using P = std::pair<uint32_t, uint32_t>;
  const struct {
    const char* name;
    uint32_t w, h, resize, superres;
    CodedSides want;
  } cases[] = {
      {"plain", 64, 64, 8, 8, {64, 64}},
      {"superres", 64, 64, 8, 16, {64, 64}},
      {"odd superres", 67, 33, 8, 13, {67, 33}},
      {"resized", 64, 64, 16, 8, {32, 32, P{64, 64}}},
      {"odd resized", 67, 33, 11, 8, {49, 24, P{67, 33}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto picture = test::encode_av1(c.w, c.h, c.resize, c.superres);
    ASSERT_TRUE(picture);
    const Result ours =
        sides_of("av01", Buf(picture->config.begin() + 8, picture->config.end()), picture->data);
    ASSERT_TRUE(ours && *ours) << describe(ours);
    EXPECT_EQ(**ours, c.want) << describe(ours);
    const auto file = test::make_heic_items(64, {test::av1_item(*picture, c.w, c.h)}, 1);
    ASSERT_TRUE(file);
    const auto decoded = libheif_sides(*file);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, (CodedSides{(*ours)->width, (*ours)->height})) << describe(ours);
  }
}

// libheif hands an AV1 decoder the sequence headers of av1C before the coded data's, and the
// decoder takes the last: one in av1C that differs from the data's tells nothing of the sides.
TEST(CodedSides, Av1ConfigurationDisagreeingWithItsDataIsRefused) {
  const auto small = encode(64, 64, heif_compression_AV1);
  const auto large = encode(128, 128, heif_compression_AV1);
  if (!small || !large) GTEST_SKIP() << "no AV1 encoder to make the fixture";
  // The configuration's fixed fields, then a sequence header (one_item_file writes a file of the
  // HEIC brand).
  auto with_header = [&](const Coded& c, const Buf& header) {
    Coded out = c;
    out.config_box = box("av1C", Buf(c.config_box.begin() + 8, c.config_box.begin() + 12) + header);
    return out;
  };
  auto open = [](const Buf& file) -> std::string {
    auto d = decode_photo(file);
    if (!d) return d.error().message();
    return std::to_string(d->image.width()) + " x " + std::to_string(d->image.height());
  };
  const Buf header = test::first_sequence_header(small->data);
  ASSERT_FALSE(header.empty());
  EXPECT_EQ(open(one_item_file(with_header(*large, header), "av01", 64, 64)),
            "heic-failed: 0x00020081 the coded sides of the picture (item 1) cannot be known: the "
            "sequence header in the coded data declares 128 × 128, the one in av1C 64 × 64");
  EXPECT_EQ(open(one_item_file(with_header(*small, header), "av01", 64, 64)), "64 x 64");
}

}  // namespace
}  // namespace bw
