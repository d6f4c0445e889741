// A baseline JPEG encoder that writes the same bytes as libjpeg with raw YCbCr input: the islow
// DCT, libjpeg's reciprocal quantiser, the standard Huffman tables and libjpeg's dummy blocks.
//
// Work is done one band of MCU rows at a time, each row cut into pieces of whole MCUs. The rows of
// a band are pulled in order on the calling thread (the source is not thread-safe) while the pool
// codes the band before and finishes the one before that:
//   1. per piece, in parallel: colour planes, DCT, quantisation and the Huffman bits of every MCU
//      but the first (whose DC differences need the last DC values of the piece before);
//   then, while the next band goes through 1:
//   2. in order: the first MCU of each piece, now that the predictors are known, and the bit
//      offset of every piece in the scan;
//   3. per piece, in parallel: its bits moved to their byte alignment with 0xFF stuffing, each
//      piece also finishing the byte it shares with the next one;
//   4. in order: the stuffed bytes appended to the output.

#include "formats/jpeg/encoder.hpp"

#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_group.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "core/jpeg_quant.hpp"
#include "core/parallel.hpp"

namespace bw {

namespace {

// ---- tables ----

// Position k of the zigzag scan as a row-major index into a block.
constexpr uint8_t kNatural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                  35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                  58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The standard Huffman tables: code counts for lengths 1..16, then the symbols.
struct HuffSpec {
  uint8_t counts[16];
  const uint8_t* symbols;
  size_t n;
};

constexpr uint8_t kDcSymbols[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

constexpr uint8_t kLumaAcSymbols[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

constexpr uint8_t kChromaAcSymbols[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};

// DC luma, AC luma, DC chroma, AC chroma: the order the tables are written in.
constexpr HuffSpec kHuffSpecs[4] = {
    {{0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, kDcSymbols, 12},
    {{0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d}, kLumaAcSymbols, 162},
    {{0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, kDcSymbols, 12},
    {{0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77}, kChromaAcSymbols, 162},
};

// Code and length of every symbol as code << 8 | length, one load a symbol; a symbol the table
// lacks has length 0, as in libjpeg.
struct Huffman {
  uint32_t entry[256] = {};
};

Huffman make_huffman(const HuffSpec& spec) {
  Huffman h;
  uint32_t code = 0;
  size_t at = 0;
  for (int len = 1; len <= 16; ++len) {
    for (int i = 0; i < spec.counts[len - 1]; ++i, ++at, ++code) {
      h.entry[spec.symbols[at]] = code << 8 | uint32_t(len);
    }
    code <<= 1;
  }
  return h;
}

// libjpeg's integer quantiser: a reciprocal, a rounding correction and a shift per coefficient,
// for the divisor quant * 8 (the islow DCT leaves its output scaled by 8).
struct Quantiser {
  uint32_t recip[64], corr[64], shift[64];
};

Quantiser make_quantiser(const uint16_t (&quant)[64]) {
  Quantiser q{};
  for (int i = 0; i < 64; ++i) {
    const uint32_t divisor = uint32_t(quant[i]) << 3;
    const int b = 31 - __builtin_clz(divisor);
    int r = 16 + b;
    uint64_t fq = (uint64_t(1) << r) / divisor;
    const uint64_t fr = (uint64_t(1) << r) % divisor;
    uint32_t c = divisor / 2;
    if (fr == 0) {  // a power of two: the reciprocal would need a 17th bit
      fq >>= 1;
      --r;
    } else if (fr <= divisor / 2) {
      ++c;
    } else {
      ++fq;
    }
    q.recip[i] = uint32_t(fq);
    q.corr[i] = c;
    q.shift[i] = uint32_t(r);
  }
  return q;
}

struct Tables {
  uint16_t quant[2][64];  // row-major, as jpeg_set_quality scales them for baseline
  Quantiser quantiser[2];
  Huffman dc[2], ac[2];
};

Tables make_tables(int quality) {
  Tables t{};
  const JpegQuantTables q = jpeg_quant_tables(quality);
  std::copy(q.luma.begin(), q.luma.end(), t.quant[0]);
  std::copy(q.chroma.begin(), q.chroma.end(), t.quant[1]);
  for (int k = 0; k < 2; ++k) {
    t.quantiser[k] = make_quantiser(t.quant[k]);
    t.dc[k] = make_huffman(kHuffSpecs[2 * k]);
    t.ac[k] = make_huffman(kHuffSpecs[2 * k + 1]);
  }
  return t;
}

// ---- headers ----

void put_u16(ByteVec& o, size_t v) {
  o.push_back(uint8_t(v >> 8));
  o.push_back(uint8_t(v));
}

void put_marker(ByteVec& o, uint8_t marker, size_t length) {
  o.push_back(0xFF);
  o.push_back(marker);
  put_u16(o, length);
}

// Everything up to the first byte of the scan, as libjpeg writes it.
ByteVec headers(const JpegFrame& f, const Tables& t, std::span<const AppSegment> segments) {
  ByteVec o;
  o.push_back(0xFF);
  o.push_back(0xD8);
  put_marker(o, 0xE0, 16);
  constexpr uint8_t kJfif[] = {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0};
  o.insert(o.end(), kJfif, kJfif + sizeof kJfif);
  for (const AppSegment& s : segments) {
    put_marker(o, s.marker, s.data.size() + 2);
    o.insert(o.end(), s.data.begin(), s.data.end());
  }
  for (int k = 0; k < 2; ++k) {
    put_marker(o, 0xDB, 67);
    o.push_back(uint8_t(k));
    for (int i = 0; i < 64; ++i) o.push_back(uint8_t(t.quant[k][kNatural[i]]));
  }
  put_marker(o, 0xC0, 17);
  o.push_back(8);
  put_u16(o, f.height);
  put_u16(o, f.width);
  o.push_back(3);
  for (uint8_t c = 1; c <= 3; ++c) {
    o.push_back(c);
    o.push_back(c == 1 && f.subsample ? 0x22 : 0x11);
    o.push_back(c == 1 ? 0 : 1);
  }
  constexpr uint8_t kClass[4] = {0x00, 0x10, 0x01, 0x11};
  for (int k = 0; k < 4; ++k) {
    const HuffSpec& h = kHuffSpecs[k];
    put_marker(o, 0xC4, 2 + 1 + 16 + h.n);
    o.push_back(kClass[k]);
    o.insert(o.end(), h.counts, h.counts + 16);
    o.insert(o.end(), h.symbols, h.symbols + h.n);
  }
  put_marker(o, 0xDA, 12);
  constexpr uint8_t kScan[] = {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0};
  o.insert(o.end(), kScan, kScan + sizeof kScan);
  return o;
}

// ---- geometry ----

struct Plan {
  uint32_t width = 0, height = 0;
  bool subsample = false;
  uint32_t mcu_px = 8;  // picture rows (and columns) per MCU
  uint32_t mcus_per_row = 0;
  uint32_t mcu_rows = 0;
  uint32_t luma_bw = 0, luma_bh = 0;  // luma blocks across and down
  size_t luma_w = 0, chroma_w = 0;    // plane widths, whole blocks
  int blocks = 3;                     // blocks per MCU: Y (1 or 4), Cb, Cr

  size_t slot = 0;  // bytes a picture row takes in a band: 3 * luma_w
  // Each MCU row is coded in pieces of piece_mcus MCUs (the last one maybe shorter), so that a
  // band of few rows still gives every worker something to do.
  uint32_t piece_mcus = 0, pieces = 0;

  size_t stride() const { return size_t(width) * 3; }
  // One worker's conversion rows: Y, Cb and Cr of a row (4:4:4), or Y of a row and two
  // full-width rows of Cb and of Cr to average (4:2:0).
  size_t scratch_bytes() const { return subsample ? luma_w + 8 * chroma_w : 3 * luma_w; }
};

size_t whole_blocks(size_t n) { return (n + 7) / 8 * 8; }

Plan make_plan(const JpegFrame& f) {
  Plan p;
  p.width = f.width;
  p.height = f.height;
  p.subsample = f.subsample;
  p.mcu_px = f.subsample ? 16 : 8;
  p.mcus_per_row = (f.width + p.mcu_px - 1) / p.mcu_px;
  p.mcu_rows = (f.height + p.mcu_px - 1) / p.mcu_px;
  p.luma_bw = (f.width + 7) / 8;
  p.luma_bh = (f.height + 7) / 8;
  p.luma_w = whole_blocks(f.width);
  p.chroma_w = f.subsample ? whole_blocks((size_t(f.width) + 1) / 2) : p.luma_w;
  p.blocks = f.subsample ? 6 : 3;
  p.slot = 3 * p.luma_w;
  return p;
}

// ---- colour planes ----

// Averages 2 x 2 blocks of two full-width rows into 2n samples, the rounding bias alternating 1, 2
// along the row so that the halves do not all round the same way.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default"), optimize("tree-vectorize")))
#endif
void average_pairs(const uint8_t* __restrict a, const uint8_t* __restrict b,
                   uint8_t* __restrict out, size_t n) {
  for (size_t x = 0; x < n; ++x) {
    const uint8_t* p = a + 4 * x;
    const uint8_t* q = b + 4 * x;
    out[2 * x] = uint8_t((p[0] + p[1] + q[0] + q[1] + 1) >> 2);
    out[2 * x + 1] = uint8_t((p[2] + p[3] + q[2] + q[3] + 2) >> 2);
  }
}

void pad(uint8_t* row, size_t from, size_t to) {
  std::memset(row + from, row[from - 1], to - from);
}

// The planes of one piece of an MCU row, made in place of its picture rows: the bytes of the
// piece's pixels in row i hold its Y samples, then its Cb and Cr (at 4:2:0 the even rows hold the
// chroma of their pair). The last piece of a row has the room up to the end of the slot and pads
// each plane row on the right to whole blocks by repeating its last sample.
struct Planes {
  const uint8_t* y = nullptr;
  const uint8_t* cb = nullptr;
  const uint8_t* cr = nullptr;
  size_t y_stride = 0, c_stride = 0;
};

// One worker's rows for the conversion (Plan::scratch_bytes).
struct Scratch {
  Bytes store;

  bool init(const Plan& p) {
    if (!store.empty()) return true;
    auto s = try_alloc<uint8_t>(p.scratch_bytes());
    if (!s) return false;
    store = std::move(*s);
    return true;
  }
};

[[gnu::always_inline]] inline Planes make_planes(const Plan& p, uint8_t* rows, uint32_t m0,
                                                 uint32_t m1, Scratch& s) {
  uint8_t* t = s.store.data();
  const size_t x0 = size_t(m0) * p.mcu_px;
  const bool last = m1 == p.mcus_per_row;
  const size_t n = (last ? p.width : size_t(m1) * p.mcu_px) - x0;  // pixels of the picture
  const size_t w = last ? p.luma_w - x0 : n;                       // luma samples
  uint8_t* base = rows + 3 * x0;
  if (!p.subsample) {
    for (uint32_t i = 0; i < p.mcu_px; ++i) {
      uint8_t* row = base + i * p.slot;
      rgb_to_ycbcr(row, t, t + w, t + 2 * w, n);
      for (int k = 0; k < 3; ++k) pad(t + k * w, n, w);
      std::memcpy(row, t, 3 * w);
    }
    return {base, base + w, base + 2 * w, p.slot, p.slot};
  }
  const size_t cw = last ? p.chroma_w - x0 / 2 : w / 2;  // chroma samples
  const size_t fw = 2 * cw;                              // full-width chroma
  uint8_t* full = t + p.luma_w;
  for (uint32_t i = 0; i < p.mcu_px; ++i) {
    uint8_t* row = base + i * p.slot;
    uint8_t* cb = full + (i & 1) * 2 * fw;
    uint8_t* cr = cb + fw;
    rgb_to_ycbcr(row, t, cb, cr, n);
    pad(t, n, w);
    pad(cb, n, fw);
    pad(cr, n, fw);
    std::memcpy(row, t, w);
    if (i & 1) {
      uint8_t* pair = row - p.slot + w;
      average_pairs(full, full + 2 * fw, pair, cw / 2);
      average_pairs(full + fw, full + 3 * fw, pair + cw, cw / 2);
    }
  }
  return {base, base + w, base + w + cw, p.slot, 2 * p.slot};
}

// ---- DCT and quantisation ----

// One pass of libjpeg's islow DCT (jfdctint): lane l transforms the eight values v[0..7][l] and
// out[k][l] receives coefficient k. The first pass scales up by 4, the second takes it off again.
template <bool kFirst>
[[gnu::always_inline]] inline void dct_pass(const int32_t (&v)[8][8], int32_t (&out)[8][8]) {
  constexpr int kShift = kFirst ? 11 : 15;  // CONST_BITS -/+ PASS1_BITS
  constexpr int32_t kHalf = 1 << (kShift - 1);
  for (int l = 0; l < 8; ++l) {
    const int32_t tmp0 = v[0][l] + v[7][l], tmp7 = v[0][l] - v[7][l];
    const int32_t tmp1 = v[1][l] + v[6][l], tmp6 = v[1][l] - v[6][l];
    const int32_t tmp2 = v[2][l] + v[5][l], tmp5 = v[2][l] - v[5][l];
    const int32_t tmp3 = v[3][l] + v[4][l], tmp4 = v[3][l] - v[4][l];
    const int32_t tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3;
    const int32_t tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    if (kFirst) {
      out[0][l] = (tmp10 + tmp11) * 4;
      out[4][l] = (tmp10 - tmp11) * 4;
    } else {
      out[0][l] = (tmp10 + tmp11 + 2) >> 2;
      out[4][l] = (tmp10 - tmp11 + 2) >> 2;
    }
    const int32_t z1 = (tmp12 + tmp13) * 4433;
    out[2][l] = (z1 + tmp13 * 6270 + kHalf) >> kShift;
    out[6][l] = (z1 - tmp12 * 15137 + kHalf) >> kShift;

    const int32_t z5 = (tmp4 + tmp6 + tmp5 + tmp7) * 9633;
    const int32_t o4 = tmp4 * 2446, o5 = tmp5 * 16819, o6 = tmp6 * 25172, o7 = tmp7 * 12299;
    const int32_t y1 = (tmp4 + tmp7) * -7373, y2 = (tmp5 + tmp6) * -20995;
    const int32_t y3 = (tmp4 + tmp6) * -16069 + z5, y4 = (tmp5 + tmp7) * -3196 + z5;
    out[7][l] = (o4 + y1 + y3 + kHalf) >> kShift;
    out[5][l] = (o5 + y2 + y4 + kHalf) >> kShift;
    out[3][l] = (o6 + y2 + y3 + kHalf) >> kShift;
    out[1][l] = (o7 + y1 + y4 + kHalf) >> kShift;
  }
}

#if defined(__SSE2__)
// Transposes the 4 x 4 int32 block at in[r][c] (rows of stride 8) into out[c][r].
[[gnu::always_inline]] inline void transpose4(const int32_t* in, int32_t* out) {
  auto load = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8 * i)); };
  const __m128i r0 = load(0), r1 = load(1), r2 = load(2), r3 = load(3);
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1), t1 = _mm_unpackhi_epi32(r0, r1);
  const __m128i t2 = _mm_unpacklo_epi32(r2, r3), t3 = _mm_unpackhi_epi32(r2, r3);
  auto store = [&](int i, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * i), v);
  };
  store(0, _mm_unpacklo_epi64(t0, t2));
  store(1, _mm_unpackhi_epi64(t0, t2));
  store(2, _mm_unpacklo_epi64(t1, t3));
  store(3, _mm_unpackhi_epi64(t1, t3));
}
#endif

[[gnu::always_inline]] inline void transpose(const int32_t (&in)[8][8], int32_t (&out)[8][8]) {
#if defined(__SSE2__)
  transpose4(&in[0][0], &out[0][0]);
  transpose4(&in[0][4], &out[4][0]);
  transpose4(&in[4][0], &out[0][4]);
  transpose4(&in[4][4], &out[4][4]);
#else
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 8; ++j) out[j][i] = in[i][j];
  }
#endif
}

// The 8 x 8 samples at src less 128, row-major.
[[gnu::always_inline]] inline void load_block(const uint8_t* src, size_t stride,
                                              int32_t (&out)[8][8]) {
  for (int y = 0; y < 8; ++y, src += stride) {
#if defined(__SSE2__)
    const __m128i z = _mm_setzero_si128();
    const __m128i w =
        _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(src)), z),
                      _mm_set1_epi16(128));
    const __m128i sign = _mm_srai_epi16(w, 15);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[y]), _mm_unpacklo_epi16(w, sign));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out[y] + 4), _mm_unpackhi_epi16(w, sign));
#else
    for (int x = 0; x < 8; ++x) out[y][x] = int32_t(src[x]) - 128;
#endif
  }
}

// The quantised coefficients of the 8 x 8 samples at src, row-major.
[[gnu::always_inline]] inline void transform_block(const uint8_t* src, size_t stride,
                                                   const Quantiser& q, int16_t* coef) {
  int32_t a[8][8], b[8][8];
  load_block(src, stride, b);
  transpose(b, a);
  dct_pass<true>(a, b);  // along rows: b[u][y]
  transpose(b, a);
  dct_pass<false>(a, b);  // along columns: b[v][u], row-major
  const int32_t* c = &b[0][0];
  for (int i = 0; i < 64; ++i) {
    const int32_t t = c[i];
    const uint32_t m = uint32_t(t < 0 ? -t : t);
    const int32_t v = int32_t(((m + q.corr[i]) * q.recip[i]) >> q.shift[i]);
    coef[i] = int16_t(t < 0 ? -v : v);
  }
}

// The blocks of one MCU in coding order (Y, then Cb and Cr). libjpeg's dummy blocks right of and
// below the picture's last luma blocks have no AC and the DC of the block coded before them, so
// they cost a zero DC difference and an end of block.
struct McuBlocks {
  int16_t coef[6][64];  // row-major
};

// MCU `mcu` of MCU row `row`, the rel-th of its piece's planes.
[[gnu::always_inline]] inline void transform_mcu(const Plan& p, const Tables& t, const Planes& s,
                                                 uint32_t row, uint32_t mcu, uint32_t rel,
                                                 McuBlocks& out) {
  const size_t x = size_t(rel) * 8;  // of the piece's chroma (and at 4:4:4 luma) blocks
  if (!p.subsample) {
    transform_block(s.y + x, s.y_stride, t.quantiser[0], out.coef[0]);
    transform_block(s.cb + x, s.c_stride, t.quantiser[1], out.coef[1]);
    transform_block(s.cr + x, s.c_stride, t.quantiser[1], out.coef[2]);
    return;
  }
  for (uint32_t by = 0; by < 2; ++by) {
    for (uint32_t bx = 0; bx < 2; ++bx) {
      int16_t* coef = out.coef[by * 2 + bx];
      if (mcu * 2 + bx < p.luma_bw && row * 2 + by < p.luma_bh) {
        transform_block(s.y + by * 8 * s.y_stride + (size_t(rel) * 2 + bx) * 8, s.y_stride,
                        t.quantiser[0], coef);
      } else {
        std::memset(coef, 0, 64 * sizeof(int16_t));
        coef[0] = out.coef[by * 2 + bx - 1][0];
      }
    }
  }
  transform_block(s.cb + x, s.c_stride, t.quantiser[1], out.coef[4]);
  transform_block(s.cr + x, s.c_stride, t.quantiser[1], out.coef[5]);
}

// ---- Huffman coding ----

// Collects bits most significant first into 64-bit words, without byte stuffing.
struct BitWriter {
  uint64_t* out = nullptr;
  size_t n = 0;  // whole words written
  uint64_t acc = 0;
  int free = 64;

  [[gnu::always_inline]] void put(uint64_t v, int k) {  // k <= 32, v < 2^k
    if (k < free) {
      acc = (acc << k) | v;
      free -= k;
      return;
    }
    k -= free;
    out[n++] = (acc << free) | (v >> k);
    acc = v;
    free = 64 - k;
  }
  size_t bits() const { return n * 64 + size_t(64 - free); }
  void finish() {
    if (free < 64) out[n] = acc << free;
  }
};

// The size category of v and its low bits as JPEG codes them (one less than v when negative).
[[gnu::always_inline]] inline void put_value(BitWriter& w, const Huffman& h, int run, int v) {
  const uint32_t m = uint32_t(v < 0 ? -v : v);
  const int n = m == 0 ? 0 : 32 - __builtin_clz(m);
  const uint32_t bits = uint32_t(v < 0 ? v - 1 : v) & ((uint32_t(1) << n) - 1);
  const int sym = (run << 4) | n;
  const uint32_t e = h.entry[sym];
  w.put((uint64_t(e >> 8) << n) | bits, int(e & 0xFF) + n);
}

// Bit i set when coefficient i (row-major) is not zero.
[[gnu::always_inline]] inline uint64_t nonzero_mask(const int16_t* coef) {
#if defined(__SSE2__)
  uint64_t zero = 0;
  const __m128i z = _mm_setzero_si128();
  for (int i = 0; i < 4; ++i) {
    auto is_zero = [&](int at) {
      return _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + at)), z);
    };
    const __m128i both = _mm_packs_epi16(is_zero(16 * i), is_zero(16 * i + 8));
    zero |= uint64_t(uint32_t(_mm_movemask_epi8(both))) << (16 * i);
  }
  return ~zero;
#else
  uint64_t bits = 0;
  for (int i = 0; i < 64; ++i) bits |= uint64_t(coef[i] != 0) << i;
  return bits;
#endif
}

// For byte b of a row-major mask and each of its values, the same bits in zigzag order: eight
// lookups reorder a block's mask instead of 64 moves reordering its coefficients.
constexpr auto kZigzagBits = [] {
  std::array<std::array<uint64_t, 256>, 8> t{};
  uint8_t position[64] = {};
  for (int k = 0; k < 64; ++k) position[kNatural[k]] = uint8_t(k);
  for (int b = 0; b < 8; ++b) {
    for (int v = 0; v < 256; ++v) {
      for (int j = 0; j < 8; ++j) {
        if ((v >> j) & 1) t[b][v] |= uint64_t(1) << position[8 * b + j];
      }
    }
  }
  return t;
}();

[[gnu::always_inline]] inline uint64_t in_zigzag_order(uint64_t mask) {
  uint64_t out = 0;
  for (int b = 0; b < 8; ++b) out |= kZigzagBits[b][(mask >> (8 * b)) & 0xFF];
  return out;
}

[[gnu::always_inline]] inline void code_block(BitWriter& w, const int16_t* coef, int& dc,
                                              const Huffman& dct, const Huffman& act) {
  put_value(w, dct, 0, coef[0] - dc);
  dc = coef[0];
  uint64_t nonzero = in_zigzag_order(nonzero_mask(coef)) & ~uint64_t(1);  // the AC ones
  int last = 0;
  while (nonzero != 0) {
    const int k = __builtin_ctzll(nonzero);
    nonzero &= nonzero - 1;
    int run = k - last - 1;
    for (; run > 15; run -= 16) w.put(act.entry[0xF0] >> 8, int(act.entry[0xF0] & 0xFF));
    put_value(w, act, run, coef[kNatural[k]]);
    last = k;
  }
  if (last != 63) w.put(act.entry[0] >> 8, int(act.entry[0] & 0xFF));
}

[[gnu::always_inline]] inline void code_mcu(const Plan& p, const Tables& t, const McuBlocks& m,
                                            int (&dc)[3], BitWriter& w) {
  const int luma = p.blocks - 2;
  for (int b = 0; b < p.blocks; ++b) {
    const int c = b < luma ? 0 : b - luma + 1;
    const int k = c == 0 ? 0 : 1;
    code_block(w, m.coef[b], dc[c], t.dc[k], t.ac[k]);
  }
}

// Predictors after an MCU: the DC of its last block of each component.
void exit_dc(const Plan& p, const McuBlocks& m, int (&dc)[3]) {
  dc[0] = m.coef[p.blocks - 3][0];
  dc[1] = m.coef[p.blocks - 2][0];
  dc[2] = m.coef[p.blocks - 1][0];
}

// Bound on the bits of one block: a DC code and value, then 63 AC codes with values.
constexpr size_t kBlockBits = 16 + 11 + 63 * (16 + 10);
constexpr size_t kHeadWords = (6 * kBlockBits + 63) / 64 + 2;

// One piece of an MCU row: its first MCU's blocks and, separately, the bits of the others.
struct PieceCode {
  // Plain heap blocks, as large as the worst case: only what a piece writes becomes resident.
  std::unique_ptr<uint64_t[]> body;  // room for the worst case, plus one word
  size_t body_bits = 0;
  int body_dc[3] = {};  // predictors after the piece (with more than one MCU)
  uint32_t mcus = 0;
  McuBlocks first;
  uint64_t head[kHeadWords] = {};  // the first MCU's bits, once the predictors are known
  size_t head_bits = 0;
  size_t offset = 0;                 // bit position in the band's stream (after the carried bits)
  std::unique_ptr<uint8_t[]> bytes;  // the piece's stuffed bytes
  size_t capacity = 0;
  size_t used = 0;
  uint64_t tail = 0;  // bits left over after the last whole byte (the band's last piece)
  int tail_bits = 0;
};

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default")))
#endif
void code_piece(const Plan& p, const Tables& t, uint8_t* rgb, uint32_t row, uint32_t piece,
                Scratch& s, PieceCode& rc) {
  const uint32_t m0 = piece * p.piece_mcus;
  const uint32_t m1 = std::min(m0 + p.piece_mcus, p.mcus_per_row);
  const Planes planes = make_planes(p, rgb, m0, m1, s);
  BitWriter w{rc.body.get()};
  int dc[3] = {};
  McuBlocks m;
  rc.mcus = m1 - m0;
  for (uint32_t mcu = m0; mcu < m1; ++mcu) {
    transform_mcu(p, t, planes, row, mcu, mcu - m0, mcu == m0 ? rc.first : m);
    if (mcu == m0) {
      exit_dc(p, rc.first, dc);
      continue;
    }
    code_mcu(p, t, m, dc, w);
  }
  w.finish();
  rc.body_bits = w.bits();
  std::copy(dc, dc + 3, rc.body_dc);
}

// ---- byte stuffing ----

// Whole bytes of a bit stream, each 0xFF followed by a 0x00.
struct Stuffer {
  uint8_t* out = nullptr;
  size_t n = 0;
  uint64_t acc = 0;
  int bits = 0;  // pending bits in the low end of acc, fewer than 8 between calls

  void put(uint64_t v, int k) {  // k <= 56
    acc = (acc << k) | v;
    bits += k;
    while (bits >= 8) {
      bits -= 8;
      const uint8_t b = uint8_t(acc >> bits);
      out[n++] = b;
      if (b == 0xFF) out[n++] = 0;
    }
  }
};

// The k bits (1..56) from bit p of a word buffer, in the low end.
inline uint64_t peek(const uint64_t* words, size_t p, int k) {
  const size_t i = p / 64, o = p % 64;
  uint64_t v = words[i] << o;
  if (o + size_t(k) > 64) v |= words[i + 1] >> (64 - o);
  return v >> (64 - k);
}

void copy_bits(Stuffer& s, const uint64_t* words, size_t from, size_t count) {
  while (count > 0) {
    const int k = int(std::min<size_t>(count, 56));
    s.put(peek(words, from, k), k);
    from += size_t(k);
    count -= size_t(k);
  }
}

// ---- the band driver ----

struct Encoder {
  Plan plan;
  Tables tables;
  uint32_t band_rows = 0;  // MCU rows per band
  uint32_t bands = 0;
  // Two bands of picture rows, one pulled while the other is coded. Plain heap blocks: every byte
  // is written before it is read, and small blocks keep the export's peak memory down.
  std::unique_ptr<uint8_t[]> rgb[2];
  std::vector<PieceCode> rows[2];  // two bands of codes: one is finished while the other is coded
  tbb::enumerable_thread_specific<Scratch> scratch;
  ByteVec out;
  int dc[3] = {};  // predictors entering the next band
  uint64_t carry = 0;
  int carry_bits = 0;  // bits of the scan past its last whole byte
  std::atomic<bool> out_of_memory{false};

  uint32_t band_size(uint32_t b) const {
    return std::min(band_rows, plan.mcu_rows - b * band_rows);
  }
};

std::expected<void, CoreError> init(Encoder& e, const JpegFrame& f) {
  e.plan = make_plan(f);
  e.tables = make_tables(f.quality);
  Plan& p = e.plan;
  // Bands of about kBandBytes keep the export's peak memory down; pieces of MCU rows give each
  // worker about four tasks a band (and are used from 8 MCUs a row on whatever the pool, so that
  // their joins are always exercised), no piece shorter than 4 MCUs.
  constexpr size_t kBandBytes = size_t(512) << 10;
  const size_t row_bytes = size_t(p.mcu_px) * p.slot;
  e.band_rows = uint32_t(std::clamp<size_t>(kBandBytes / row_bytes, 1, p.mcu_rows));
  e.bands = (p.mcu_rows + e.band_rows - 1) / e.band_rows;
  const size_t tasks = std::max<size_t>(2, (4 * pool_threads() + e.band_rows - 1) / e.band_rows);
  const size_t wanted = std::clamp<size_t>(tasks, 1, std::max<size_t>(1, p.mcus_per_row / 4));
  p.piece_mcus = uint32_t((p.mcus_per_row + wanted - 1) / wanted);
  p.pieces = (p.mcus_per_row + p.piece_mcus - 1) / p.piece_mcus;
  const size_t words = (size_t(p.piece_mcus) * size_t(p.blocks) * kBlockBits + 63) / 64 + 2;
  try {
    for (int k = 0; k < 2; ++k) {
      e.rows[k].resize(size_t(e.band_rows) * p.pieces);
      for (PieceCode& rc : e.rows[k]) {
        rc.body.reset(new (std::nothrow) uint64_t[words]);
        if (!rc.body) return std::unexpected(CoreError::out_of_memory(words * 8));
      }
      const size_t band = size_t(e.band_rows) * e.plan.mcu_px * e.plan.slot;
      e.rgb[k].reset(new (std::nothrow) uint8_t[band]);
      if (!e.rgb[k]) return std::unexpected(CoreError::out_of_memory(band));
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(CoreError::out_of_memory(sizeof(PieceCode) * e.band_rows * p.pieces));
  }
  return {};
}

// Rows of MCU rows [first, first + n) into dst, the last picture row repeated below the picture.
bool pull(const RowSource& source, const Plan& p, uint32_t first, uint32_t n, uint8_t* dst) {
  try {
    const uint32_t y0 = first * p.mcu_px;
    for (uint32_t i = 0; i < n * p.mcu_px; ++i, dst += p.slot) {
      source(uint16_t(std::min(y0 + i, p.height - 1)), std::span<uint8_t>(dst, p.stride()));
    }
    return true;
  } catch (...) {
    return false;
  }
}

// Codes MCU rows [first, first + rows_n) from the picture rows in rgb (made into planes there)
// into their pieces, in scan order, all but their first MCUs; false when memory ran out.
bool code_band(Encoder& e, uint8_t* rgb, uint32_t first, uint32_t rows_n,
               std::vector<PieceCode>& rows) {
  const Plan& p = e.plan;
  const size_t band_row = size_t(p.mcu_px) * p.slot;
  const size_t n = size_t(rows_n) * p.pieces;
  parallel_for_each_index(n, [&](size_t i) {
    Scratch& s = e.scratch.local();
    if (!s.init(p)) {
      e.out_of_memory = true;
      return;
    }
    const size_t r = i / p.pieces;
    code_piece(p, e.tables, rgb + r * band_row, first + uint32_t(r), uint32_t(i % p.pieces), s,
               rows[i]);
  });
  return !e.out_of_memory;
}

// Codes the first MCU of each piece of a band, in scan order, with the predictors the pieces before
// leave, and places the pieces in the scan; false when memory ran out.
bool place_band(Encoder& e, std::vector<PieceCode>& rows, size_t n) {
  const Plan& p = e.plan;
  size_t offset = size_t(e.carry_bits);
  for (size_t i = 0; i < n; ++i) {
    PieceCode& rc = rows[i];
    BitWriter w{rc.head};
    code_mcu(p, e.tables, rc.first, e.dc, w);
    w.finish();
    rc.head_bits = w.bits();
    if (rc.mcus > 1) std::copy(rc.body_dc, rc.body_dc + 3, e.dc);
    rc.offset = offset;
    offset += rc.head_bits + rc.body_bits;
    const size_t need = 2 * ((rc.head_bits + rc.body_bits + 16) / 8) + 8;
    if (rc.capacity < need) {
      rc.capacity = need + need / 4;
      rc.bytes.reset(new (std::nothrow) uint8_t[rc.capacity]);
      if (!rc.bytes) return false;
    }
  }
  return true;
}

// Moves the bits of a coded band's pieces to their byte alignment with byte stuffing, after the
// bits carried from the band before; the last piece's bits past its last whole byte are carried.
void stuff_band(Encoder& e, std::vector<PieceCode>& rows, size_t n) {
  parallel_for_each_index(n, [&](size_t i) {
    PieceCode& rc = rows[i];
    Stuffer s{rc.bytes.get()};
    // The bits before the piece's first whole byte finish the previous piece's last byte.
    size_t skip = (8 - rc.offset % 8) % 8;
    if (i == 0) {
      skip = 0;
      if (e.carry_bits > 0) s.put(e.carry, e.carry_bits);
    }
    copy_bits(s, rc.head, skip, rc.head_bits - skip);
    copy_bits(s, rc.body.get(), 0, rc.body_bits);
    if (i + 1 < n) {
      // A head holds at least 14 bits, more than the byte needs.
      const PieceCode& next = rows[i + 1];
      copy_bits(s, next.head, 0, (8 - next.offset % 8) % 8);
    }
    rc.used = s.n;
    rc.tail = s.acc & ((uint64_t(1) << s.bits) - 1);
    rc.tail_bits = s.bits;
  });
  e.carry = rows[n - 1].tail;
  e.carry_bits = rows[n - 1].tail_bits;
}

// Room for the whole output, so it is written once where it stays: as much as the raw picture, or
// twice what the first band forecasts if that is more. Room never written costs no memory; where
// the system refuses that much address space, the vector grows as it goes.
void reserve_output(Encoder& e, const std::vector<PieceCode>& first) {
  size_t band = 0;
  for (size_t i = 0; i < size_t(e.band_size(0)) * e.plan.pieces; ++i) band += first[i].used;
  const size_t raw = size_t(e.plan.width) * e.plan.height * 3;
  try {
    e.out.reserve(e.out.size() + std::max(raw, 2 * band * e.bands) + 4096);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
}

// Finishes a coded band: its first MCUs, its stuffed bytes, appended to the output.
bool finish_band(Encoder& e, uint32_t b, std::vector<PieceCode>& rows) {
  const size_t n = size_t(e.band_size(b)) * e.plan.pieces;
  if (!place_band(e, rows, n)) return false;
  stuff_band(e, rows, n);
  if (b == 0 && e.bands > 1) reserve_output(e, rows);
  try {
    for (size_t i = 0; i < n; ++i) {
      e.out.insert(e.out.end(), rows[i].bytes.get(), rows[i].bytes.get() + rows[i].used);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

FormatsError no_rows() {
  return FormatsError::jpeg_encoding("the picture's rows could not be produced");
}

FormatsError no_memory(uint64_t bytes) {
  return FormatsError::from_core(CoreError::out_of_memory(bytes));
}

}  // namespace

std::expected<ByteVec, FormatsError> encode_frame(const JpegFrame& frame, const RowSource& rows,
                                                  std::span<const AppSegment> segments) {
  Encoder e;
  if (auto ok = init(e, frame); !ok) return std::unexpected(FormatsError::from_core(ok.error()));
  try {
    e.out = headers(frame, e.tables, segments);
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory(65536));
  }

  const Plan& p = e.plan;
  if (!pull(rows, p, 0, e.band_size(0), e.rgb[0].get())) return std::unexpected(no_rows());
  // While band b is coded on the pool, band b - 1 is finished there too and band b + 1 is pulled
  // here.
  tbb::task_group work;
  bool coded = true, finished = true, pulled = true;
  for (uint32_t b = 0; b < e.bands && coded && finished && pulled; ++b) {
    work.run([&, b] {
      try {  // the pool's per-thread scratch slots are allocated on first use
        coded = code_band(e, e.rgb[b % 2].get(), b * e.band_rows, e.band_size(b), e.rows[b % 2]);
      } catch (const std::bad_alloc&) {
        coded = false;
      }
    });
    if (b > 0) work.run([&, b] { finished = finish_band(e, b - 1, e.rows[(b - 1) % 2]); });
    if (b + 1 < e.bands) {
      pulled = pull(rows, p, (b + 1) * e.band_rows, e.band_size(b + 1), e.rgb[(b + 1) % 2].get());
    }
    work.wait();
  }
  if (!coded) return std::unexpected(no_memory(e.plan.scratch_bytes()));
  if (!pulled) return std::unexpected(no_rows());
  if (!finished || !finish_band(e, e.bands - 1, e.rows[(e.bands - 1) % 2])) {
    return std::unexpected(no_memory(e.out.size()));
  }

  // The last byte is filled with 1-bits, then the end marker.
  uint8_t tail[4];
  Stuffer s{tail};
  if (e.carry_bits > 0) s.put((e.carry << (8 - e.carry_bits)) | (0xFF >> e.carry_bits), 8);
  tail[s.n++] = 0xFF;
  tail[s.n++] = 0xD9;
  try {
    e.out.insert(e.out.end(), tail, tail + s.n);
  } catch (const std::bad_alloc&) {
    return std::unexpected(no_memory(e.out.size()));
  }
  return std::move(e.out);
}

}  // namespace bw
