// jpeg_dehancer: the damage of saving a picture again and again as a low-quality baseline JPEG.
// Each generation converts 16 x 16 MCUs to YCbCr 4:2:0, runs every 8 x 8 block through the DCT,
// quantises and dequantises the coefficients at once, and converts back. With `shift` on the MCU
// grid moves by 8 pixels between generations, so the picture settles much later.

#include "core/filters/jpeg_dehancer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

#include "core/filter.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  return FilterSchema{
      .id = "jpeg_dehancer",
      .version = 1,
      .name = "jpgName",
      .hint = "jpgHint",
      .groups = {{"jpeg",
                  "jpgGroup",
                  {slider("quality", "jpgQuality", 1, 100, 1, 10).with_hint("jpgQualityHint"),
                   slider("generations", "jpgGens", 1, 1000, 1, 1).with_hint("jpgGensHint"),
                   checkbox("shift", "jpgShift", false).with_hint("jpgShiftHint")}}},
  };
}

// ---------------------------------------------------------------------------------------------
// Op

// Example quantisation tables of the JPEG standard (ITU-T T.81, Tables K.1 and K.2), row-major.
constexpr std::array<int, 64> kLumaExample = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> kChromaExample = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// Eight f32 lanes; GCC lowers the operations to whatever vector width the target has, lane by
// lane in IEEE arithmetic, so results do not depend on it.
typedef float v8f __attribute__((vector_size(32)));
typedef int32_t v8i __attribute__((vector_size(32)));

// A quantiser table as eight rows of eight lanes (row v holds the frequencies u = 0..7).
struct QuantRows {
  v8f row[8];
};

QuantRows quant_rows(const std::array<float, 64>& q) {
  QuantRows out;
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) out.row[v][u] = q[size_t(8 * v + u)];
  }
  return out;
}

constexpr uint32_t kMaxGenerations = 1000;

class JpegDehancerOp final : public FilterOp {
 public:
  JpegDehancerOp(const JpegQuantizers& q, uint32_t generations, bool shift)
      : luma_q(q.luma),
        chroma_q(q.chroma),
        generations(generations),
        shift(shift),
        luma_rows(quant_rows(q.luma)),
        chroma_rows(quant_rows(q.chroma)) {}

  // Only the kernels render; a plain copy serves anyone who asks for pixels.
  void map_pixels(Row src, RowMut dst) const override {
    std::memcpy(dst.data(), src.data(), std::min(src.size(), dst.size()));
  }

  // An MCU on each side, plus 8 pixels for every grid move up to the point where the moves stop
  // reaching further.
  uint32_t margin(float) const override {
    return shift ? 16 + 8 * std::min(generations - 1, 8u) : 16;
  }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;

  std::array<float, 64> luma_q;
  std::array<float, 64> chroma_q;
  uint32_t generations;
  bool shift;
  // The two tables in the lane layout of the block transform.
  QuantRows luma_rows;
  QuantRows chroma_rows;
};

OpResult build(const FilterSchema& s, const ParamMap& p) {
  const JpegQuantizers q = jpeg_quantizers(param_number(s, p, "quality"));
  const uint32_t gens = std::clamp(
      sat_u32(float(round_half_away(param_number(s, p, "generations")))), 1u, kMaxGenerations);
  const bool shift = param_bool(s, p, "shift");
  return std::make_unique<JpegDehancerOp>(q, gens, shift);
}

// ---------------------------------------------------------------------------------------------
// Kernel: the block transform

// 8 x 8 DCT basis: c[u][x] = C[u][x]; rows[u] the same over x in lanes; cols[x] over u in lanes.
struct DctBasis {
  float c[8][8];
  v8f rows[8];
  v8f cols[8];
};

const DctBasis& dct_basis() {
  static const DctBasis basis = [] {
    DctBasis b{};
    for (int u = 0; u < 8; ++u) {
      for (int x = 0; x < 8; ++x) {
        const float v =
            u == 0 ? 0.35355338f
                   : float(0.5 * std::cos(double(u) * double(2 * x + 1) * std::numbers::pi / 16.0));
        b.c[u][x] = v;
        b.rows[u][x] = v;
        b.cols[x][u] = v;
      }
    }
    return b;
  }();
  return basis;
}

// Rounds every lane to the nearest whole number, halves away from zero. Lanes stay well inside
// the int32 range here (at most a few thousand).
inline void round_lanes(v8f& x) {
  const v8f t = __builtin_convertvector(__builtin_convertvector(x, v8i), v8f);
  const v8f d = x - t;
  // A true comparison is -1 in every bit, which converts to -1.0f.
  x = (t - __builtin_convertvector(d >= 0.5f, v8f)) + __builtin_convertvector(d <= -0.5f, v8f);
}

inline void clamp_lanes(v8f& x, float lo, float hi) {
  x = x < lo ? lo : x;
  x = x > hi ? hi : x;
}

// One block through DCT, quantiser and inverse DCT, in place. blk[y] holds row y over x.
// Each output is a sum from 0 in increasing index order, lane by lane.
void requantize_block(v8f (&blk)[8], const QuantRows& q) {
  const DctBasis& b = dct_basis();
  v8f t[8];
  for (int y = 0; y < 8; ++y) {  // T[y][u] = sum_x C[u][x] X[y][x]
    v8f acc = {};
    for (int x = 0; x < 8; ++x) acc = acc + b.cols[x] * blk[y][x];
    t[y] = acc;
  }
  v8f f[8];
  for (int v = 0; v < 8; ++v) {  // F[v][u] = sum_y C[v][y] T[y][u]
    v8f acc = {};
    for (int y = 0; y < 8; ++y) acc = acc + b.c[v][y] * t[y];
    f[v] = acc / q.row[v];
    round_lanes(f[v]);
    f[v] = f[v] * q.row[v];
  }
  for (int y = 0; y < 8; ++y) {  // T'[y][u] = sum_v C[v][y] F'[v][u]
    v8f acc = {};
    for (int v = 0; v < 8; ++v) acc = acc + b.c[v][y] * f[v];
    t[y] = acc;
  }
  for (int y = 0; y < 8; ++y) {  // X'[y][x] = sum_u C[u][x] T'[y][u]
    v8f acc = {};
    for (int u = 0; u < 8; ++u) acc = acc + t[y][u] * b.rows[u];
    blk[y] = acc;
  }
}

// ---------------------------------------------------------------------------------------------
// Kernel: one MCU

constexpr int kMcuSide = 16;
constexpr size_t kMcuBytes = size_t(kMcuSide) * kMcuSide * 3;
using Mcu = std::array<uint8_t, kMcuBytes>;

// One 16 x 16 RGB8 MCU through YCbCr 4:2:0 and the quantised transform, in place.
void round_trip_mcu(uint8_t* m, const JpegDehancerOp& op) {
  alignas(32) float yp[16][16];
  alignas(32) float cbp[16][16];
  alignas(32) float crp[16][16];
  for (int y = 0; y < 16; ++y) {
    for (int h = 0; h < 2; ++h) {
      const uint8_t* px = m + (y * 16 + h * 8) * 3;
      v8f r, g, b;
      for (int i = 0; i < 8; ++i) {
        r[i] = float(px[3 * i]);
        g[i] = float(px[3 * i + 1]);
        b[i] = float(px[3 * i + 2]);
      }
      v8f ly = (0.299f * r + 0.587f * g) + 0.114f * b;
      v8f cb = ((-0.168736f * r - 0.331264f * g) + 0.5f * b) + 128.0f;
      v8f cr = ((0.5f * r - 0.418688f * g) - 0.081312f * b) + 128.0f;
      round_lanes(ly);
      round_lanes(cb);
      round_lanes(cr);
      std::memcpy(&yp[y][h * 8], &ly, sizeof ly);
      std::memcpy(&cbp[y][h * 8], &cb, sizeof cb);
      std::memcpy(&crp[y][h * 8], &cr, sizeof cr);
    }
  }

  // Luma: the four quadrants are the four blocks.
  for (int by = 0; by < 2; ++by) {
    for (int bx = 0; bx < 2; ++bx) {
      v8f blk[8];
      for (int y = 0; y < 8; ++y) {
        std::memcpy(&blk[y], &yp[by * 8 + y][bx * 8], sizeof(v8f));
        blk[y] = blk[y] - 128.0f;
      }
      requantize_block(blk, op.luma_rows);
      for (int y = 0; y < 8; ++y) {
        v8f v = blk[y] + 128.0f;
        round_lanes(v);
        clamp_lanes(v, 0.0f, 255.0f);
        std::memcpy(&yp[by * 8 + y][bx * 8], &v, sizeof v);
      }
    }
  }

  // Chroma: each 2 x 2 square averaged into one sample, then one block per channel.
  v8f cbb[8], crb[8];
  for (int v = 0; v < 8; ++v) {
    for (int u = 0; u < 8; ++u) {
      const int y = 2 * v, x = 2 * u;
      cbb[v][u] =
          std::round((((cbp[y][x] + cbp[y][x + 1]) + cbp[y + 1][x]) + cbp[y + 1][x + 1]) * 0.25f) -
          128.0f;
      crb[v][u] =
          std::round((((crp[y][x] + crp[y][x + 1]) + crp[y + 1][x]) + crp[y + 1][x + 1]) * 0.25f) -
          128.0f;
    }
  }
  requantize_block(cbb, op.chroma_rows);
  requantize_block(crb, op.chroma_rows);
  for (int v = 0; v < 8; ++v) {
    // Back to the centred form used by the colour conversion: Cb - 128.
    v8f a = cbb[v] + 128.0f;
    round_lanes(a);
    clamp_lanes(a, 0.0f, 255.0f);
    cbb[v] = a - 128.0f;
    v8f c = crb[v] + 128.0f;
    round_lanes(c);
    clamp_lanes(c, 0.0f, 255.0f);
    crb[v] = c - 128.0f;
  }

  // Back to RGB, each chroma sample repeated over its 2 x 2 square.
  for (int y = 0; y < 16; ++y) {
    for (int h = 0; h < 2; ++h) {
      v8f ly, cb, cr;
      std::memcpy(&ly, &yp[y][h * 8], sizeof ly);
      for (int i = 0; i < 8; ++i) {
        cb[i] = cbb[y / 2][(h * 8 + i) / 2];
        cr[i] = crb[y / 2][(h * 8 + i) / 2];
      }
      v8f r = (ly + 1.402f * cr) + 0.5f;
      v8f g = ((ly - 0.344136f * cb) - 0.714136f * cr) + 0.5f;
      v8f b = (ly + 1.772f * cb) + 0.5f;
      clamp_lanes(r, 0.0f, 255.0f);
      clamp_lanes(g, 0.0f, 255.0f);
      clamp_lanes(b, 0.0f, 255.0f);
      const v8i ri = __builtin_convertvector(r, v8i);
      const v8i gi = __builtin_convertvector(g, v8i);
      const v8i bi = __builtin_convertvector(b, v8i);
      uint8_t* px = m + (y * 16 + h * 8) * 3;
      for (int i = 0; i < 8; ++i) {
        px[3 * i] = uint8_t(ri[i]);
        px[3 * i + 1] = uint8_t(gi[i]);
        px[3 * i + 2] = uint8_t(bi[i]);
      }
    }
  }
}

// Where an MCU lies on a picture: its top-left corner (may be negative) and the part of it that
// lies inside the picture, in MCU coordinates [x0, x1) x [y0, y1).
struct McuPlace {
  int mx = 0, my = 0;
  int x0 = 0, x1 = kMcuSide, y0 = 0, y1 = kMcuSide;

  McuPlace(int mx_, int my_, int w, int h) : mx(mx_), my(my_) {
    x0 = std::max(0, -mx);
    x1 = std::min(kMcuSide, w - mx);
    y0 = std::max(0, -my);
    y1 = std::min(kMcuSide, h - my);
  }
  bool whole() const { return x0 == 0 && y0 == 0 && x1 == kMcuSide && y1 == kMcuSide; }
};

// Loads an MCU from a picture, each pixel from the picture pixel at its clamped coordinates.
void load_mcu(const uint8_t* pic, size_t stride, const McuPlace& p, uint8_t* m) {
  for (int j = 0; j < kMcuSide; ++j) {
    const int sy = p.my + std::clamp(j, p.y0, p.y1 - 1);
    const uint8_t* row = pic + size_t(sy) * stride;
    uint8_t* out = m + j * kMcuSide * 3;
    const uint8_t* first = row + size_t(p.mx + p.x0) * 3;
    const uint8_t* last = row + size_t(p.mx + p.x1 - 1) * 3;
    for (int i = 0; i < p.x0; ++i) std::memcpy(out + i * 3, first, 3);
    std::memcpy(out + p.x0 * 3, first, size_t(p.x1 - p.x0) * 3);
    for (int i = p.x1; i < kMcuSide; ++i) std::memcpy(out + i * 3, last, 3);
  }
}

// Replaces the pixels of an MCU that lie outside the picture by its nearest inside pixels, the
// same clamping as load_mcu applied within the MCU.
void refill_mcu(const McuPlace& p, uint8_t* m) {
  for (int j = p.y0; j < p.y1; ++j) {
    uint8_t* row = m + j * kMcuSide * 3;
    for (int i = 0; i < p.x0; ++i) std::memcpy(row + i * 3, row + p.x0 * 3, 3);
    for (int i = p.x1; i < kMcuSide; ++i) std::memcpy(row + i * 3, row + (p.x1 - 1) * 3, 3);
  }
  const size_t row_bytes = size_t(kMcuSide) * 3;
  for (int j = 0; j < p.y0; ++j) std::memcpy(m + j * row_bytes, m + p.y0 * row_bytes, row_bytes);
  for (int j = p.y1; j < kMcuSide; ++j) {
    std::memcpy(m + j * row_bytes, m + (p.y1 - 1) * row_bytes, row_bytes);
  }
}

// Runs up to n generations of one MCU on a fixed grid, in place. A fixed point or a cycle of two
// states ends the loop early with exactly the state n generations would reach.
void mcu_generations(uint8_t* cur, uint32_t n, const McuPlace& place, const JpegDehancerOp& op) {
  Mcu a, b;
  uint8_t* prev = a.data();
  uint8_t* before = b.data();
  bool have_before = false;
  std::memcpy(prev, cur, kMcuBytes);
  const bool partial = !place.whole();
  for (uint32_t g = 0; g < n; ++g) {
    if (g >= 1 && partial) refill_mcu(place, cur);
    round_trip_mcu(cur, op);
    if (std::memcmp(cur, prev, kMcuBytes) == 0) return;
    if (have_before && std::memcmp(cur, before, kMcuBytes) == 0) {
      if ((n - (g + 1)) % 2 == 1) std::memcpy(cur, prev, kMcuBytes);
      return;
    }
    std::swap(prev, before);  // before-previous = previous
    std::memcpy(prev, cur, kMcuBytes);
    have_before = true;
  }
}

// First MCU start of a grid offset within a picture: the grid lines lie on offset + 16k.
inline int grid_start(int offset) { return offset > 0 ? offset - kMcuSide : 0; }
inline int grid_count(int start, uint32_t size) {
  return (int(size) - start + kMcuSide - 1) / kMcuSide;
}
inline int mod16(int64_t v) { return int(((v % 16) + 16) % 16); }

// ---------------------------------------------------------------------------------------------
// Kernel: fixed grid, every MCU on its own

class DehancerBandKernel final : public RowKernel {
 public:
  DehancerBandKernel(const JpegDehancerOp& op, int phase_x, int phase_y)
      : op_(op), phase_x_(phase_x), phase_y_(phase_y) {}

  void process_row(uint32_t, Row src, RowMut dst) const override {
    std::memcpy(dst.data(), src.data(), dst.size());
  }
  uint32_t rows_per_band() const override { return 16; }

  void process_band(uint32_t y0, const Image& src, RowMut dst) const override {
    const uint32_t w = src.width(), h = src.height();
    const size_t stride = src.stride();
    const int band_top = int(y0);
    const int band_end = band_top + int(dst.size() / stride);

    // The one or two MCU rows the band overlaps.
    const int row0 = grid_start(phase_y_);
    int tops[2];
    int n_tops = 0;
    for (int t = row0 + ((std::max(band_top - row0, 0)) / kMcuSide) * kMcuSide; t < band_end;
         t += kMcuSide) {
      if (t > band_top - kMcuSide) tops[n_tops++] = t;
    }
    const int col0 = grid_start(phase_x_);
    const int cols = grid_count(col0, w);

    // Scratch of this call only: a band may wait here while its worker runs other bands.
    std::vector<uint8_t> mcus(size_t(n_tops) * size_t(cols) * kMcuBytes);
    const uint8_t* pic = src.bytes().data();
    parallel_for_each_index(size_t(n_tops) * size_t(cols), [&](size_t i) {
      const McuPlace place(col0 + int(i % size_t(cols)) * kMcuSide, tops[i / size_t(cols)], int(w),
                           int(h));
      uint8_t* m = mcus.data() + i * kMcuBytes;
      load_mcu(pic, stride, place, m);
      mcu_generations(m, op_.generations, place, op_);
    });

    for (int k = 0; k < n_tops; ++k) {
      const int top = tops[k];
      const int y_begin = std::max(top, band_top);
      const int y_end = std::min({top + kMcuSide, band_end, int(h)});
      for (int c = 0; c < cols; ++c) {
        const McuPlace place(col0 + c * kMcuSide, top, int(w), int(h));
        const uint8_t* m = mcus.data() + (size_t(k) * size_t(cols) + size_t(c)) * kMcuBytes;
        const size_t len = size_t(place.x1 - place.x0) * 3;
        for (int y = y_begin; y < y_end; ++y) {
          std::memcpy(dst.data() + size_t(y - band_top) * stride + size_t(place.mx + place.x0) * 3,
                      m + (size_t(y - top) * kMcuSide + size_t(place.x0)) * 3, len);
        }
      }
    }
  }

 private:
  const JpegDehancerOp& op_;
  int phase_x_, phase_y_;
};

// ---------------------------------------------------------------------------------------------
// Kernel: moving grid, whole-picture generations

// Copies rows of a picture finished in prepare.
class DehancerBufferKernel final : public RowKernel {
 public:
  DehancerBufferKernel(Bytes pixels, uint32_t width, uint32_t height)
      : pixels_(std::move(pixels)), width_(width), height_(height) {}

  void process_row(uint32_t y, Row, RowMut dst) const override {
    const size_t stride = size_t(width_) * 3;
    std::memcpy(dst.data(), pixels_.data() + size_t(y) * stride, stride);
  }

 private:
  Bytes pixels_;
  uint32_t width_, height_;
};

constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = kFnvBasis;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// One generation over the whole picture on the grid with these offsets, in place. An MCU's
// clamped load reads only its own pixels, so MCUs can be written back as soon as they are done.
void generation_pass(Image& pic, int gx, int gy, const JpegDehancerOp& op) {
  const uint32_t w = pic.width(), h = pic.height();
  const size_t stride = pic.stride();
  const int col0 = grid_start(gx), row0 = grid_start(gy);
  const int cols = grid_count(col0, w), rows = grid_count(row0, h);
  uint8_t* data = pic.bytes_mut().data();
  parallel_for_each_index(size_t(rows), [&](size_t r) {
    Mcu m;
    for (int c = 0; c < cols; ++c) {
      const McuPlace place(col0 + c * kMcuSide, row0 + int(r) * kMcuSide, int(w), int(h));
      load_mcu(data, stride, place, m.data());
      round_trip_mcu(m.data(), op);
      const size_t len = size_t(place.x1 - place.x0) * 3;
      for (int j = place.y0; j < place.y1; ++j) {
        std::memcpy(data + size_t(place.my + j) * stride + size_t(place.mx + place.x0) * 3,
                    m.data() + (size_t(j) * kMcuSide + size_t(place.x0)) * 3, len);
      }
    }
  });
}

// FNV-1a of every 16-row chunk (in parallel), folded in chunk order.
uint64_t picture_hash(const Image& pic, std::vector<uint64_t>& chunk_hash) {
  const size_t stride = pic.stride();
  const size_t chunk_bytes = stride * 16;
  const auto bytes = pic.bytes();
  parallel_for_each_index(chunk_hash.size(), [&](size_t c) {
    const size_t begin = c * chunk_bytes;
    chunk_hash[c] = fnv1a(bytes.data() + begin, std::min(chunk_bytes, bytes.size() - begin));
  });
  uint64_t h = kFnvBasis;
  for (uint64_t c : chunk_hash) h = std::rotl((h ^ c) * kFnvPrime, 17);
  return h;
}

KernelResult render_shifted(const JpegDehancerOp& op, const Image& src, const RenderContext& ctx) {
  auto work = Image::create(src.width(), src.height());
  if (!work) return std::unexpected(work.error());
  Image& pic = *work;
  std::memcpy(pic.bytes_mut().data(), src.bytes().data(), src.bytes().size());

  const int64_t ox = sat_cast<int64_t>(round_half_away(ctx.origin_x));
  const int64_t oy = sat_cast<int64_t>(round_half_away(ctx.origin_y));
  const auto offsets = [&](uint32_t g) {
    return std::pair{mod16(int64_t(8) * g - ox), mod16(int64_t(8) * g - oy)};
  };
  std::vector<uint64_t> chunk_hash((size_t(pic.height()) + 15) / 16);
  const uint32_t n = op.generations;
  uint64_t h1 = 0, h2 = 0;  // hashes after the previous two generations
  for (uint32_t g = 0; g < n; ++g) {
    const auto [gx, gy] = offsets(g);
    generation_pass(pic, gx, gy, op);
    const uint64_t hg = picture_hash(pic, chunk_hash);
    if (g >= 1 && hg == h1) break;
    if (g >= 2 && hg == h2) {
      if ((n - (g + 1)) % 2 == 1) {
        const auto [nx, ny] = offsets(g + 1);
        generation_pass(pic, nx, ny, op);
      }
      break;
    }
    h2 = h1;
    h1 = hg;
  }
  const uint32_t w = pic.width(), h = pic.height();
  return make_kernel<DehancerBufferKernel>(pic.release(), w, h);
}

KernelResult JpegDehancerOp::prepare(const Image& src, const RenderContext& ctx) const {
  if (shift) return render_shifted(*this, src, ctx);
  // Grid lines on frame coordinates that are multiples of 16.
  const int64_t ox = sat_cast<int64_t>(round_half_away(ctx.origin_x));
  const int64_t oy = sat_cast<int64_t>(round_half_away(ctx.origin_y));
  return make_kernel<DehancerBandKernel>(*this, mod16(-ox), mod16(-oy));
}

}  // namespace

JpegQuantizers jpeg_quantizers(double quality) {
  const int q = std::clamp(sat_i32(float(round_half_away(quality))), 1, 100);
  const int scale = q < 50 ? 5000 / q : 200 - 2 * q;
  JpegQuantizers out;
  for (size_t i = 0; i < 64; ++i) {
    out.luma[i] = float(std::clamp((kLumaExample[i] * scale + 50) / 100, 1, 255));
    out.chroma[i] = float(std::clamp((kChromaExample[i] * scale + 50) / 100, 1, 255));
  }
  return out;
}

const Filter& jpeg_dehancer_filter() {
  static const DefinedFilter f("jpeg_dehancer", make_schema, build);
  return f;
}

}  // namespace bw
