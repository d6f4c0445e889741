// Reads the picture sides from HEVC sequence parameter sets and AV1 sequence headers.

#include "formats/heic/coded_sides.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/strfmt.hpp"

namespace bw {

namespace {

using Bytes = std::span<const uint8_t>;
using Pieces = std::span<const std::span<const uint8_t>>;
using Found = std::expected<std::optional<CodedSides>, std::string>;

// Parameter sets are read from a copy of their first bytes. The fields read take at most about
// 170 bytes of an SPS (255 with emulation-prevention bytes), 388 bytes of an AV1 sequence header
// and 151 of a frame header, so a unit cut here still holds everything read.
constexpr size_t kUnitPrefix = 512;

// Reads bits most significant first. A read past the end, or a code too long, records a fault
// and gives 0, so that a parse runs to its end and is judged once.
class BitReader {
 public:
  explicit BitReader(Bytes b) : b_(b) {}

  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | bit();
    return v;
  }
  bool flag() { return bit() != 0; }
  void skip(size_t n) {
    if (n > b_.size() * 8 - pos_) {
      fail("ends early");
      pos_ = b_.size() * 8;
    } else {
      pos_ += n;
    }
  }

  // Exp-Golomb ue(v). HEVC's values fit in 32 bits, so a code of 32 or more leading zeros is
  // damage rather than a number.
  uint64_t ue() {
    int zeros = 0;
    while (!fault_ && bit() == 0) {
      if (++zeros == 32) {
        fail("has an Exp-Golomb code longer than 32 bits");
        return 0;
      }
    }
    return (uint64_t(1) << zeros) - 1 + bits(zeros);
  }

  // AV1's uvlc(): 32 or more leading zeros mean 2^32 - 1 and no value bits follow.
  uint64_t uvlc() {
    int zeros = 0;
    while (!fault_ && bit() == 0) ++zeros;
    if (zeros >= 32) return (uint64_t(1) << 32) - 1;
    return (uint64_t(1) << zeros) - 1 + bits(zeros);
  }

  const char* fault() const { return fault_; }

 private:
  uint32_t bit() {
    if (pos_ >= b_.size() * 8) {
      fail("ends early");
      return 0;
    }
    const uint32_t v = b_[pos_ >> 3] >> (7 - (pos_ & 7)) & 1;
    ++pos_;
    return v;
  }
  void fail(const char* why) {
    if (fault_ == nullptr) fault_ = why;
  }

  Bytes b_;
  size_t pos_ = 0;
  const char* fault_ = nullptr;
};

// A cursor over an item's data pieces, read as one run of bytes.
class PieceCursor {
 public:
  explicit PieceCursor(Pieces pieces) : pieces_(pieces) {
    for (const auto& p : pieces) left_ += p.size();
  }

  uint64_t left() const { return left_; }

  // Copies n bytes; false (and nothing consumed) when fewer are left.
  bool read(uint8_t* out, size_t n) {
    if (n > left_) return false;
    copy(out, n);
    return true;
  }
  // Copies the next min(n, left) bytes without consuming them; how many were copied.
  size_t peek(uint8_t* out, size_t n) const {
    PieceCursor c = *this;
    n = size_t(std::min<uint64_t>(n, left_));
    c.copy(out, n);
    return n;
  }
  // Skips n bytes; false when fewer are left.
  bool skip(uint64_t n) {
    if (n > left_) return false;
    left_ -= n;
    while (n > 0) {
      const uint64_t here = pieces_[index_].size() - offset_;
      if (n < here) {
        offset_ += size_t(n);
        return true;
      }
      n -= here;
      ++index_;
      offset_ = 0;
    }
    return true;
  }

 private:
  void copy(uint8_t* out, size_t n) {
    left_ -= n;
    while (n > 0) {
      const Bytes p = pieces_[index_];
      const size_t take = std::min(n, p.size() - offset_);
      if (take > 0) std::memcpy(out, p.data() + offset_, take);  // an empty piece may be null
      out += take;
      n -= take;
      offset_ += take;
      if (offset_ == p.size()) {
        ++index_;
        offset_ = 0;
      }
    }
  }

  Pieces pieces_;
  size_t index_ = 0, offset_ = 0;
  uint64_t left_ = 0;
};

std::string sides_text(CodedSides s) { return strfmt("{} × {}", s.width, s.height); }

// Keeps the first sides found and refuses any later ones that differ.
class Agreement {
 public:
  explicit Agreement(const char* unit) : unit_(unit) {}
  std::optional<std::string> add(CodedSides s, const char* where) {
    if (!first_) {
      first_ = s;
      first_where_ = where;
      return std::nullopt;
    }
    if (*first_ == s) return std::nullopt;
    if (std::string_view(where) == first_where_) {
      return strfmt("two {}s in {} declare {} and {}", unit_, where, sides_text(*first_),
                    sides_text(s));
    }
    return strfmt("the {} in {} declares {}, the one in {} {}", unit_, where, sides_text(s),
                  first_where_, sides_text(*first_));
  }
  std::optional<CodedSides> sides() const { return first_; }

 private:
  const char* unit_;
  std::optional<CodedSides> first_;
  const char* first_where_ = "";
};

// ---- HEVC

constexpr uint32_t kSpsType = 33;
// libheif 1.15 hands libde265 every NAL unit with a 4-byte length, whatever hvcC declares (its
// hvcC units are written out that way, and the item's data is split by 4-byte lengths).
constexpr uint32_t kDecoderLengthBytes = 4;

struct NalHeader {
  uint32_t type, layer;
};
NalHeader nal_header(uint8_t b0, uint8_t b1) {
  return {uint32_t(b0 >> 1 & 0x3F), uint32_t((b0 & 1) << 5 | b1 >> 3)};
}

// The RBSP of a NAL unit's payload (after its 2-byte header): emulation-prevention bytes
// (0x000003) removed. Returns how many bytes were written to `out`.
size_t unescape(Bytes in, uint8_t* out) {
  size_t n = 0;
  int zeros = 0;
  for (uint8_t b : in) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out[n++] = b;
  }
  return n;
}

// profile_tier_level(1, max_sub_layers_minus1): general profile and level, then the sub-layers'.
void skip_profile_tier_level(BitReader& r, uint32_t max_sub_layers_minus1) {
  r.skip(88);  // general profile space, tier, idc, compatibility and constraint flags
  r.skip(8);   // general_level_idc
  std::array<bool, 8> profile{}, level{};
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    profile[i] = r.flag();
    level[i] = r.flag();
  }
  if (max_sub_layers_minus1 > 0) r.skip(2 * (8 - max_sub_layers_minus1));  // reserved_zero_2bits
  for (uint32_t i = 0; i < max_sub_layers_minus1; ++i) {
    if (profile[i]) r.skip(88);
    if (level[i]) r.skip(8);
  }
}

// The output sides of an SPS NAL unit (its first bytes, header included).
std::expected<CodedSides, std::string> sps_sides(Bytes nal) {
  std::array<uint8_t, kUnitPrefix> rbsp;
  const size_t n = unescape(nal.subspan(2, std::min(nal.size() - 2, kUnitPrefix)), rbsp.data());
  BitReader r(Bytes(rbsp.data(), n));
  r.skip(4);  // sps_video_parameter_set_id
  const uint32_t max_sub_layers_minus1 = r.bits(3);
  r.skip(1);  // sps_temporal_id_nesting_flag
  skip_profile_tier_level(r, max_sub_layers_minus1);
  r.ue();  // sps_seq_parameter_set_id
  const uint64_t chroma_format_idc = r.ue();
  if (chroma_format_idc == 3) r.skip(1);  // separate_colour_plane_flag: no subsampling either way
  const uint64_t width = r.ue(), height = r.ue();
  uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (r.flag()) {
    left = r.ue();
    right = r.ue();
    top = r.ue();
    bottom = r.ue();
  }
  if (r.fault() != nullptr) return std::unexpected(strfmt("its SPS {}", r.fault()));
  if (chroma_format_idc > 3) {
    return std::unexpected(strfmt("its SPS has chroma_format_idc {}", chroma_format_idc));
  }
  // Chroma subsampling scales the window's offsets: 4:2:0 both ways, 4:2:2 across only.
  const bool subsampled = chroma_format_idc == 1 || chroma_format_idc == 2;
  const uint64_t sub_w = subsampled ? 2 : 1, sub_h = chroma_format_idc == 1 ? 2 : 1;
  const uint64_t crop_w = sub_w * (left + right), crop_h = sub_h * (top + bottom);
  if (width == 0 || height == 0 || crop_w >= width || crop_h >= height) {
    return std::unexpected(
        strfmt("its SPS declares {} × {} cropped by {} × {}", width, height, crop_w, crop_h));
  }
  return CodedSides{uint32_t(width - crop_w), uint32_t(height - crop_h)};
}

// Adds the sides of an SPS NAL unit of the base layer (the one libde265 decodes; it drops units
// of other layers) to `agreement`; other units are passed over.
std::optional<std::string> take_nal(Bytes nal, const char* where, Agreement& agreement) {
  if (nal.size() < 2) return std::nullopt;
  const NalHeader h = nal_header(nal[0], nal[1]);
  if (h.type != kSpsType || h.layer != 0) return std::nullopt;
  const auto sides = sps_sides(nal);
  if (!sides) return strfmt("{}: {}", where, sides.error());
  return agreement.add(*sides, where);
}

Found hevc_sides(Bytes hvcc, Pieces data) {
  // 22 bytes of configuration, then numOfArrays.
  if (hvcc.size() < 23) return std::unexpected("hvcC: shorter than its fixed fields");
  const uint32_t length_bytes = (hvcc[21] & 3) + 1;
  if (length_bytes != kDecoderLengthBytes) {
    return std::unexpected(strfmt(
        "hvcC: NAL unit lengths of {} bytes, which the decoder would read as {}-byte lengths",
        length_bytes, kDecoderLengthBytes));
  }
  Agreement agreement("SPS");
  size_t at = 23;
  const uint32_t arrays = hvcc[22];
  for (uint32_t a = 0; a < arrays; ++a) {
    if (hvcc.size() - at < 3) return std::unexpected("hvcC: ends inside its NAL unit arrays");
    const uint32_t units = uint32_t(hvcc[at + 1]) << 8 | hvcc[at + 2];
    at += 3;
    for (uint32_t u = 0; u < units; ++u) {
      if (hvcc.size() - at < 2) return std::unexpected("hvcC: ends inside its NAL unit arrays");
      const size_t size = size_t(hvcc[at]) << 8 | hvcc[at + 1];
      at += 2;
      if (hvcc.size() - at < size) return std::unexpected("hvcC: ends inside a NAL unit");
      if (auto e = take_nal(hvcc.subspan(at, size), "hvcC", agreement)) {
        return std::unexpected(*e);
      }
      at += size;
    }
  }

  PieceCursor c(data);
  std::array<uint8_t, kUnitPrefix> unit;
  while (c.left() > 0) {
    std::array<uint8_t, 4> len;
    if (!c.read(len.data(), len.size())) {
      return std::unexpected("coded data: ends inside a NAL unit's length");
    }
    const uint64_t size = uint64_t(len[0]) << 24 | len[1] << 16 | len[2] << 8 | len[3];
    if (size > c.left()) return std::unexpected("coded data: a NAL unit runs past its end");
    if (size >= 2) {
      const size_t got = c.peek(unit.data(), 2);
      if (got == 2 && nal_header(unit[0], unit[1]).type == kSpsType) {
        const size_t n = c.peek(unit.data(), std::min<uint64_t>(size, unit.size()));
        if (auto e = take_nal(Bytes(unit.data(), n), "the coded data", agreement)) {
          return std::unexpected(*e);
        }
      }
    }
    c.skip(size);
  }
  return agreement.sides();
}

// ---- AV1

constexpr uint32_t kSequenceHeaderObu = 1, kFrameHeaderObu = 3, kFrameObu = 6,
                   kRedundantFrameHeaderObu = 7;
constexpr uint32_t kKeyFrame = 0, kIntraOnlyFrame = 2, kSwitchFrame = 3;
// A screen-content or integer-motion choice the sequence header leaves to each frame.
constexpr uint32_t kChosenInFrame = 2;

// The sequence header's max_frame sides, and what a frame header's reading depends on.
struct SequenceHeader {
  CodedSides sides;
  bool reduced = false;  // reduced_still_picture_header: one key frame of the sides above
  int width_bits = 0, height_bits = 0;
  bool decoder_model = false, equal_interval = false;
  int removal_time_bits = 0, presentation_time_bits = 0;
  uint32_t operating_points = 0;
  std::array<uint32_t, 32> idc{};
  std::array<bool, 32> decoder_model_for{};
  int frame_id_bits = 0;  // 0: no frame ids
  uint32_t screen_content = 0, integer_mv = 0;
  int order_hint_bits = 0;  // 0: no order hints
};

std::expected<SequenceHeader, std::string> read_sequence_header(Bytes payload) {
  BitReader r(payload);
  SequenceHeader s;
  r.skip(3);  // seq_profile
  r.skip(1);  // still_picture
  s.reduced = r.flag();
  if (s.reduced) {
    s.operating_points = 1;
    r.skip(5);  // seq_level_idx[0]
  } else {
    uint32_t buffer_delay_length = 0;
    if (r.flag()) {  // timing_info_present_flag
      r.skip(32);    // num_units_in_display_tick
      r.skip(32);    // time_scale
      s.equal_interval = r.flag();
      if (s.equal_interval) r.uvlc();  // num_ticks_per_picture_minus_1
      s.decoder_model = r.flag();
      if (s.decoder_model) {
        buffer_delay_length = r.bits(5) + 1;
        r.skip(32);  // num_units_in_decoding_tick
        s.removal_time_bits = int(r.bits(5)) + 1;
        s.presentation_time_bits = int(r.bits(5)) + 1;
      }
    }
    const bool initial_display_delay = r.flag();
    s.operating_points = r.bits(5) + 1;
    for (uint32_t i = 0; i < s.operating_points && r.fault() == nullptr; ++i) {
      s.idc[i] = r.bits(12);
      if (r.bits(5) > 7) r.skip(1);  // seq_level_idx, then seq_tier
      if (s.decoder_model) {
        s.decoder_model_for[i] = r.flag();
        if (s.decoder_model_for[i]) r.skip(2 * buffer_delay_length + 1);  // delays, low delay
      }
      if (initial_display_delay && r.flag()) r.skip(4);
    }
  }
  s.width_bits = int(r.bits(4)) + 1;
  s.height_bits = int(r.bits(4)) + 1;
  s.sides.width = r.bits(s.width_bits) + 1;
  s.sides.height = r.bits(s.height_bits) + 1;
  if (!s.reduced && r.flag()) {  // frame_id_numbers_present_flag
    const int delta_bits = int(r.bits(4)) + 2;
    s.frame_id_bits = delta_bits + int(r.bits(3)) + 1;
  }
  r.skip(3);  // 128 x 128 superblocks, filter intra, intra edge filter
  s.screen_content = s.integer_mv = kChosenInFrame;
  if (!s.reduced) {
    r.skip(4);  // interintra and masked compound, warped motion, dual filter
    const bool order_hint = r.flag();
    if (order_hint) r.skip(2);  // jnt_comp, ref_frame_mvs
    s.screen_content = r.flag() ? kChosenInFrame : r.bits(1);
    if (s.screen_content > 0) s.integer_mv = r.flag() ? kChosenInFrame : r.bits(1);
    if (order_hint) s.order_hint_bits = int(r.bits(3)) + 1;
  }
  if (r.fault() != nullptr) return std::unexpected(strfmt("its sequence header {}", r.fault()));
  return s;
}

struct ObuHeader {
  uint32_t type = 0;
  bool extension = false;
  uint32_t temporal_id = 0, spatial_id = 0;
};

// Whether an OBU of these layers belongs to the operating point of this idc (0: every layer).
bool in_layers(uint32_t idc, const ObuHeader& h) {
  return idc == 0 || ((idc >> h.temporal_id & 1) != 0 && (idc >> (h.spatial_id + 8) & 1) != 0);
}

// The sides of the frame a frame header describes, as the decoders output it: a frame size
// override gives it its own (superres changes only how its width is coded, and the render size
// is not applied), else it has the sequence header's. nullopt for a header that shows a frame
// decoded before, whose sides its own header gave.
std::expected<std::optional<CodedSides>, std::string> frame_sides(Bytes payload,
                                                                  const SequenceHeader& s,
                                                                  const ObuHeader& h) {
  if (s.reduced) return s.sides;
  BitReader r(payload);
  const auto fault = [&] { return std::unexpected(strfmt("its frame header {}", r.fault())); };
  if (r.flag()) {  // show_existing_frame
    if (r.fault() != nullptr) return fault();
    return std::nullopt;
  }
  const uint32_t type = r.bits(2);
  const bool intra = type == kKeyFrame || type == kIntraOnlyFrame;
  const bool show = r.flag();
  if (show && s.decoder_model && !s.equal_interval) r.skip(s.presentation_time_bits);
  if (!show) r.skip(1);  // showable_frame
  const bool every_reference = type == kSwitchFrame || (type == kKeyFrame && show);
  const bool error_resilient = every_reference || r.flag();
  r.skip(1);  // disable_cdf_update
  const uint32_t screen_content = s.screen_content == kChosenInFrame ? r.bits(1) : s.screen_content;
  // force_integer_mv, then current_frame_id
  if (screen_content != 0 && s.integer_mv == kChosenInFrame) r.skip(1);
  r.skip(s.frame_id_bits);
  const bool override = type == kSwitchFrame || r.flag();
  if (r.fault() != nullptr) return fault();
  if (!override) return s.sides;
  if (!intra) {
    // An inter frame may take its sides from a frame it refers to.
    return std::unexpected("a frame header overrides the sides of an inter frame");
  }
  r.skip(s.order_hint_bits);
  // buffer_removal_time_present_flag, then the times of the operating points the frame is in
  if (s.decoder_model && r.flag()) {
    for (uint32_t i = 0; i < s.operating_points; ++i) {
      if (s.decoder_model_for[i] && in_layers(s.idc[i], h)) r.skip(s.removal_time_bits);
    }
  }
  const uint32_t refresh = every_reference ? 0xFF : r.bits(8);
  if (refresh != 0xFF && error_resilient) r.skip(8 * s.order_hint_bits);
  const uint32_t width = r.bits(s.width_bits) + 1;
  const uint32_t height = r.bits(s.height_bits) + 1;
  if (r.fault() != nullptr) return fault();
  return CodedSides{width, height};
}

// What the OBUs read so far tell of the sides.
struct Av1Reading {
  Agreement agreement{"sequence header"};
  std::optional<SequenceHeader> sequence;  // the one in force
  std::optional<CodedSides> frame;
};

// Reads the OBUs of one run of bytes in decoding order: the sides of every sequence header into
// `agreement`, and the sides of every frame whose header a sequence header before it lets be
// read into `frame`, once they differ from that sequence header's. An OBU without a size field
// runs to the end of its bytes.
std::optional<std::string> take_obus(PieceCursor c, const char* where, Av1Reading& reading) {
  std::array<uint8_t, kUnitPrefix> unit;
  while (c.left() > 0) {
    uint8_t header = 0;
    c.read(&header, 1);
    ObuHeader h{uint32_t(header >> 3 & 0x0F), (header & 0x04) != 0};
    if (h.extension) {
      uint8_t ids = 0;
      if (!c.read(&ids, 1)) return strfmt("{}: ends inside an OBU header", where);
      h.temporal_id = ids >> 5;
      h.spatial_id = ids >> 3 & 3;
    }
    uint64_t size = c.left();
    if ((header & 0x02) != 0) {  // obu_has_size_field: leb128
      size = 0;
      for (int i = 0;; ++i) {
        uint8_t b = 0;
        if (i == 8) return strfmt("{}: an OBU's size is longer than 8 bytes", where);
        if (!c.read(&b, 1)) return strfmt("{}: ends inside an OBU's size", where);
        size |= uint64_t(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) break;
      }
      if (size > c.left()) return strfmt("{}: an OBU runs past its end", where);
    }
    const bool frame_header =
        h.type == kFrameHeaderObu || h.type == kFrameObu || h.type == kRedundantFrameHeaderObu;
    if (h.type == kSequenceHeaderObu) {
      const size_t n = c.peek(unit.data(), std::min<uint64_t>(size, unit.size()));
      auto sequence = read_sequence_header(Bytes(unit.data(), n));
      if (!sequence) return strfmt("{}: {}", where, sequence.error());
      if (auto e = reading.agreement.add(sequence->sides, where)) return e;
      reading.sequence = *sequence;
    } else if (frame_header && reading.sequence &&
               // the decoders decode operating point 0 and drop the other layers unread
               (!h.extension || in_layers(reading.sequence->idc[0], h))) {
      const size_t n = c.peek(unit.data(), std::min<uint64_t>(size, unit.size()));
      const auto sides = frame_sides(Bytes(unit.data(), n), *reading.sequence, h);
      if (!sides) return strfmt("{}: {}", where, sides.error());
      if (*sides && **sides != reading.sequence->sides && !reading.frame) reading.frame = **sides;
    }
    c.skip(size);
  }
  return std::nullopt;
}

// libheif hands the decoder av1C's OBUs and then the item's data, as one stream.
Found av1_sides(Bytes av1c, Pieces data) {
  // marker, version, profile, level and flags; then the configuration OBUs.
  if (av1c.size() < 4) return std::unexpected("av1C: shorter than its fixed fields");
  Av1Reading reading;
  const std::array<Bytes, 1> config{av1c.subspan(4)};
  if (auto e = take_obus(PieceCursor(config), "av1C", reading)) return std::unexpected(*e);
  if (auto e = take_obus(PieceCursor(data), "the coded data", reading)) {
    return std::unexpected(*e);
  }
  const auto sides = reading.agreement.sides();
  if (!sides || !reading.frame) return sides;
  return CodedSides{reading.frame->width, reading.frame->height,
                    std::pair{sides->width, sides->height}};
}

}  // namespace

Found coded_sides(std::string_view item_type, std::span<const uint8_t> config_payload,
                  std::span<const std::span<const uint8_t>> data_pieces) {
  if (item_type == "hvc1") return hevc_sides(config_payload, data_pieces);
  if (item_type == "av01") return av1_sides(config_payload, data_pieces);
  return std::nullopt;
}

}  // namespace bw
