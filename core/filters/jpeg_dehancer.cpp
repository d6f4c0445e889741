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
#include <memory>
#include <numbers>
#include <vector>

#include "core/filter.hpp"
#include "core/jpeg_quant.hpp"
#include "core/lanes.hpp"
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

constexpr uint32_t kMaxGenerations = 1000;

class JpegDehancerOp final : public FilterOp {
 public:
  JpegDehancerOp(const JpegQuantizers& q, uint32_t generations, bool shift)
      : luma_q(q.luma), chroma_q(q.chroma), generations(generations), shift(shift) {}

  // Only the kernels render; a plain copy serves anyone who asks for pixels.
  void map_pixels(Row src, RowMut dst) const override {
    std::memcpy(dst.data(), src.data(), std::min(src.size(), dst.size()));
  }

  // An MCU on each side, plus 8 pixels for every grid move: each moved grid carries what an edge
  // MCU got wrong 8 pixels further in, for as many generations as run.
  uint32_t margin(float) const override { return shift ? 16 + 8 * (generations - 1) : 16; }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;

  std::array<float, 64> luma_q;
  std::array<float, 64> chroma_q;
  uint32_t generations;
  bool shift;
};

OpResult build(ParamReader& p) {
  const JpegQuantizers q = jpeg_quantizers(p.number("quality"));
  const uint32_t gens =
      std::clamp(sat_u32(float(round_half_away(p.number("generations")))), 1u, kMaxGenerations);
  const bool shift = p.flag("shift");
  return std::make_unique<JpegDehancerOp>(q, gens, shift);
}

// ---------------------------------------------------------------------------------------------
// Kernel: the block transform

// Nearest whole number, halves away from zero. Lanes stay far inside the int32 range here (a few
// thousand at most), where truncation through int32 is exact.
inline v4f round4(v4f x) {
  const v4f t = __builtin_convertvector(__builtin_convertvector(x, v4i), v4f);
  const v4f d = x - t;
  // A true lane compares as -1, which converts to -1.0f.
  return (t - __builtin_convertvector(d >= splat4(0.5f), v4f)) +
         __builtin_convertvector(d <= splat4(-0.5f), v4f);
}

inline v4f clamp4(v4f x, float lo, float hi) {
  const v4f l = splat4(lo), h = splat4(hi);
  x = x < l ? l : x;
  return x > h ? h : x;
}

// 8 x 8 DCT basis, c[u][x] = C[u][x], and its transpose ct[x][u].
struct DctBasis {
  alignas(16) float c[8][8];
  alignas(16) float ct[8][8];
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
        b.ct[x][u] = v;
      }
    }
    return b;
  }();
  return basis;
}

// One 8 x 8 block of level-shifted samples (row y at blk + y * stride) through the DCT, the
// quantiser q (row-major, 8 v + u) and the inverse DCT, in place. Every output is a sum from 0 in
// increasing index order; the lanes run over the other index.
void requantize_block(float* blk, size_t stride, const float* q) {
  const DctBasis& b = dct_basis();
  alignas(16) float t[8][8];
  alignas(16) float f[8][8];
  for (int y = 0; y < 8; ++y) {  // T[y][u] = sum_x C[u][x] X[y][x]
    v4f a0 = {}, a1 = {};
#pragma GCC unroll 8
    for (int x = 0; x < 8; ++x) {
      const float s = blk[size_t(y) * stride + size_t(x)];
      a0 = a0 + load4(&b.ct[x][0]) * s;
      a1 = a1 + load4(&b.ct[x][4]) * s;
    }
    store4(&t[y][0], a0);
    store4(&t[y][4], a1);
  }
  for (int v = 0; v < 8; ++v) {  // F[v][u] = sum_y C[v][y] T[y][u], then quantised
    v4f a0 = {}, a1 = {};
#pragma GCC unroll 8
    for (int y = 0; y < 8; ++y) {
      const float s = b.c[v][y];
      a0 = a0 + load4(&t[y][0]) * s;
      a1 = a1 + load4(&t[y][4]) * s;
    }
    const v4f q0 = load4(q + 8 * v), q1 = load4(q + 8 * v + 4);
    store4(&f[v][0], round4(a0 / q0) * q0);
    store4(&f[v][4], round4(a1 / q1) * q1);
  }
  for (int y = 0; y < 8; ++y) {  // T'[y][u] = sum_v C[v][y] F'[v][u]
    v4f a0 = {}, a1 = {};
#pragma GCC unroll 8
    for (int v = 0; v < 8; ++v) {
      const float s = b.c[v][y];
      a0 = a0 + load4(&f[v][0]) * s;
      a1 = a1 + load4(&f[v][4]) * s;
    }
    store4(&t[y][0], a0);
    store4(&t[y][4], a1);
  }
  for (int y = 0; y < 8; ++y) {  // X'[y][x] = sum_u C[u][x] T'[y][u]
    v4f a0 = {}, a1 = {};
#pragma GCC unroll 8
    for (int u = 0; u < 8; ++u) {
      const float s = t[y][u];
      a0 = a0 + load4(&b.c[u][0]) * s;
      a1 = a1 + load4(&b.c[u][4]) * s;
    }
    store4(blk + size_t(y) * stride, a0);
    store4(blk + size_t(y) * stride + 4, a1);
  }
}

// ---------------------------------------------------------------------------------------------
// Kernel: one MCU

constexpr int kMcuSide = 16;
constexpr size_t kMcuBytes = size_t(kMcuSide) * kMcuSide * 3;
using Mcu = std::array<uint8_t, kMcuBytes>;

// One 16 x 16 RGB8 MCU through YCbCr 4:2:0 and the quantised transform, in place.
void round_trip_mcu(uint8_t* m, const JpegDehancerOp& op) {
  alignas(16) float lum[256];
  alignas(16) float cb[256];
  alignas(16) float cr[256];
  {
    alignas(16) float r[256], g[256], b[256];
    for (int i = 0; i < 256; ++i) {
      r[i] = float(m[3 * i]);
      g[i] = float(m[3 * i + 1]);
      b[i] = float(m[3 * i + 2]);
    }
    for (int i = 0; i < 256; i += 4) {
      const v4f R = load4(r + i), G = load4(g + i), B = load4(b + i);
      store4(lum + i, round4((0.299f * R + 0.587f * G) + 0.114f * B));
      store4(cb + i, round4(((-0.168736f * R - 0.331264f * G) + 0.5f * B) + 128.0f));
      store4(cr + i, round4(((0.5f * R - 0.418688f * G) - 0.081312f * B) + 128.0f));
    }
  }

  // Luma: the four quadrants are the four blocks.
  for (int i = 0; i < 256; i += 4) store4(lum + i, load4(lum + i) - 128.0f);
  for (int by = 0; by < 2; ++by) {
    for (int bx = 0; bx < 2; ++bx) {
      requantize_block(lum + by * 8 * 16 + bx * 8, 16, op.luma_q.data());
    }
  }
  for (int i = 0; i < 256; i += 4) {
    store4(lum + i, clamp4(round4(load4(lum + i) + 128.0f), 0.0f, 255.0f));
  }

  // Chroma: each 2 x 2 square summed in reading order and averaged, one block per channel.
  alignas(16) float cbs[64];
  alignas(16) float crs[64];
  for (float* plane : {cb, cr}) {
    float* out = plane == cb ? cbs : crs;
    for (int v = 0; v < 8; ++v) {
      const float* top = plane + 2 * v * 16;
      const float* bottom = top + 16;
      for (int k = 0; k < 8; k += 4) {
        const v4f t0 = load4(top + 2 * k), t1 = load4(top + 2 * k + 4);
        const v4f b0 = load4(bottom + 2 * k), b1 = load4(bottom + 2 * k + 4);
        const v4f sum = ((__builtin_shufflevector(t0, t1, 0, 2, 4, 6) +
                          __builtin_shufflevector(t0, t1, 1, 3, 5, 7)) +
                         __builtin_shufflevector(b0, b1, 0, 2, 4, 6)) +
                        __builtin_shufflevector(b0, b1, 1, 3, 5, 7);
        store4(out + 8 * v + k, round4(sum * 0.25f) - 128.0f);
      }
    }
    requantize_block(out, 8, op.chroma_q.data());
    // Kept centred (sample - 128), as the conversion back to RGB wants them.
    for (int i = 0; i < 64; i += 4) {
      store4(out + i, clamp4(round4(load4(out + i) + 128.0f), 0.0f, 255.0f) - 128.0f);
    }
  }

  // Back to RGB, each chroma sample repeated over its 2 x 2 square.
  for (int y = 0; y < 16; ++y) {
    for (int k = 0; k < 16; k += 4) {
      const float* cbr = cbs + (y / 2) * 8 + k / 2;
      const float* crr = crs + (y / 2) * 8 + k / 2;
      const v4f Y = load4(lum + y * 16 + k);
      const v4f CB = {cbr[0], cbr[0], cbr[1], cbr[1]};
      const v4f CR = {crr[0], crr[0], crr[1], crr[1]};
      const v4i R = __builtin_convertvector(clamp4((Y + 1.402f * CR) + 0.5f, 0.0f, 255.0f), v4i);
      const v4i G = __builtin_convertvector(
          clamp4(((Y - 0.344136f * CB) - 0.714136f * CR) + 0.5f, 0.0f, 255.0f), v4i);
      const v4i B = __builtin_convertvector(clamp4((Y + 1.772f * CB) + 0.5f, 0.0f, 255.0f), v4i);
      uint8_t* px = m + (y * 16 + k) * 3;
      for (int i = 0; i < 4; ++i) {
        px[3 * i] = uint8_t(R[i]);
        px[3 * i + 1] = uint8_t(G[i]);
        px[3 * i + 2] = uint8_t(B[i]);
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

// Copies a run of pixels of one MCU row; a whole row is a fixed-size copy the compiler inlines.
inline void copy_run(uint8_t* dst, const uint8_t* src, size_t len) {
  if (len == kMcuSide * 3) {
    std::memcpy(dst, src, kMcuSide * 3);
  } else {
    std::memcpy(dst, src, len);
  }
}

// Loads an MCU from a picture, each pixel from the picture pixel at its clamped coordinates.
void load_mcu(const uint8_t* pic, size_t stride, const McuPlace& p, uint8_t* m) {
  for (int j = 0; j < kMcuSide; ++j) {
    const int sy = p.my + std::clamp(j, p.y0, p.y1 - 1);
    const uint8_t* row = pic + size_t(sy) * stride;
    uint8_t* out = m + j * kMcuSide * 3;
    const uint8_t* first = row + size_t(p.mx + p.x0) * 3;
    const uint8_t* last = row + size_t(p.mx + p.x1 - 1) * 3;
    if (p.x0 == 0 && p.x1 == kMcuSide) {  // the common case, a fixed-size copy
      std::memcpy(out, first, kMcuSide * 3);
      continue;
    }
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

class DehancerBandKernel final : public Kernel {
 public:
  DehancerBandKernel(const JpegDehancerOp& op, int phase_x, int phase_y)
      : op_(op), phase_x_(phase_x), phase_y_(phase_y) {}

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
    const auto mcus =
        std::make_unique_for_overwrite<uint8_t[]>(size_t(n_tops) * size_t(cols) * kMcuBytes);
    const uint8_t* pic = src.bytes().data();
    parallel_for_each_index(size_t(n_tops) * size_t(cols), [&](size_t i) {
      const McuPlace place(col0 + int(i % size_t(cols)) * kMcuSide, tops[i / size_t(cols)], int(w),
                           int(h));
      uint8_t* m = mcus.get() + i * kMcuBytes;
      load_mcu(pic, stride, place, m);
      mcu_generations(m, op_.generations, place, op_);
    });

    for (int k = 0; k < n_tops; ++k) {
      const int top = tops[k];
      const int y_begin = std::max(top, band_top);
      const int y_end = std::min({top + kMcuSide, band_end, int(h)});
      for (int c = 0; c < cols; ++c) {
        const McuPlace place(col0 + c * kMcuSide, top, int(w), int(h));
        const uint8_t* m = mcus.get() + (size_t(k) * size_t(cols) + size_t(c)) * kMcuBytes;
        const size_t len = size_t(place.x1 - place.x0) * 3;
        for (int y = y_begin; y < y_end; ++y) {
          copy_run(dst.data() + size_t(y - band_top) * stride + size_t(place.mx + place.x0) * 3,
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
  DehancerBufferKernel(Bytes pixels, uint32_t width) : pixels_(std::move(pixels)), width_(width) {}

  void process_row(uint32_t y, Row, RowMut dst) const override {
    const size_t stride = size_t(width_) * 3;
    std::memcpy(dst.data(), pixels_.data() + size_t(y) * stride, stride);
  }

 private:
  Bytes pixels_;
  uint32_t width_;
};

constexpr uint64_t kFnvBasis = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

uint64_t fnv1a(const uint8_t* p, size_t n) {
  uint64_t h = kFnvBasis;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * kFnvPrime;
  return h;
}

// FNV-1a of four runs of n bytes at once: one chain waits on its multiply, four keep it busy.
void fnv1a_4(const uint8_t* const (&p)[4], size_t n, uint64_t (&out)[4]) {
  uint64_t a = kFnvBasis, b = kFnvBasis, c = kFnvBasis, d = kFnvBasis;
  for (size_t i = 0; i < n; ++i) {
    a = (a ^ p[0][i]) * kFnvPrime;
    b = (b ^ p[1][i]) * kFnvPrime;
    c = (c ^ p[2][i]) * kFnvPrime;
    d = (d ^ p[3][i]) * kFnvPrime;
  }
  out[0] = a;
  out[1] = b;
  out[2] = c;
  out[3] = d;
}

// The generations with a moving grid keep two pictures: generation g reads the picture of g - 1
// and overwrites the one of g - 2. Generations g and g - 2 use the same grid, so an MCU whose
// pixels are the same in g - 1 as they were in g - 3 has the same input as in g - 2 and would
// write what the buffer already holds: it is skipped. This settles fixed points and the two-state
// cycles the moving grid tends to fall into at no cost, without changing a single byte.
//
// What changed is tracked on 8 x 8 cells of the lattice both grids share (an MCU of either grid
// covers 2 x 2 cells): stable[cell] says the cell's pixels equal those of two generations before.
class ShiftedGenerations {
 public:
  ShiftedGenerations(const JpegDehancerOp& op, Image& even, Image& odd, int64_t ox, int64_t oy)
      : op_(op), pics_{&even, &odd}, ox_(ox), oy_(oy) {
    w_ = int(even.width());
    h_ = int(even.height());
    const int lx = mod16(-ox) % 8, ly = mod16(-oy) % 8;
    cell_x0_ = lx > 0 ? lx - 8 : 0;
    cell_y0_ = ly > 0 ? ly - 8 : 0;
    cell_cols_ = (w_ - cell_x0_ + 7) / 8;
    cell_rows_ = (h_ - cell_y0_ + 7) / 8;
    for (auto& s : stable_) s.assign(size_t(cell_cols_) * size_t(cell_rows_), 0);
    const size_t chunks = (size_t(h_) + 15) / 16;
    for (auto& c : chunk_hash_) c.assign(chunks, 0);
    dirty_.reserve(chunks);
  }

  // Runs generation g (each g exactly once, in order) and returns the hash of its picture.
  uint64_t run(uint32_t g) {
    const Image& from = *pics_[(g + 1) % 2];  // g - 1; the source itself for g = 0
    Image& to = *pics_[g % 2];
    const uint8_t* prev_stable = stable_[(g + 1) % 2].data();
    uint8_t* cur_stable = stable_[g % 2].data();
    const bool can_skip = g >= 2;
    const int gx = mod16(int64_t(8) * g - ox_), gy = mod16(int64_t(8) * g - oy_);
    const int col0 = grid_start(gx), row0 = grid_start(gy);
    const int cols = grid_count(col0, uint32_t(w_)), rows = grid_count(row0, uint32_t(h_));
    const size_t stride = size_t(w_) * 3;
    const uint8_t* src = from.bytes().data();
    uint8_t* dst = to.bytes_mut().data();

    parallel_for_each_index(size_t(rows), [&](size_t r) {
      Mcu m;
      const int my = row0 + int(r) * kMcuSide;
      const int cy = (my - cell_y0_) / 8;  // first cell row of the MCU, possibly -1
      for (int c = 0; c < cols; ++c) {
        const McuPlace place(col0 + c * kMcuSide, my, w_, h_);
        const int cx = (place.mx - cell_x0_) / 8;
        const int cx0 = std::max(cx, 0), cx1 = std::min(cx + 2, cell_cols_);
        const int cy0 = std::max(cy, 0), cy1 = std::min(cy + 2, cell_rows_);
        if (can_skip && all_set(prev_stable, cx0, cx1, cy0, cy1)) {
          for (int j = cy0; j < cy1; ++j) {
            std::fill_n(cur_stable + size_t(j) * size_t(cell_cols_) + size_t(cx0), cx1 - cx0, 1);
          }
          continue;
        }
        load_mcu(src, stride, place, m.data());
        round_trip_mcu(m.data(), op_);
        // Write the inside pixels cell by cell, noting which cells kept their bytes.
        for (int j = cy0; j < cy1; ++j) {
          const int py0 = std::max(cell_y0_ + 8 * j, 0), py1 = std::min(cell_y0_ + 8 * j + 8, h_);
          for (int i = cx0; i < cx1; ++i) {
            const int px0 = std::max(cell_x0_ + 8 * i, 0);
            const int px1 = std::min(cell_x0_ + 8 * i + 8, w_);
            const size_t len = size_t(px1 - px0) * 3;
            bool same = true;
            for (int y = py0; y < py1; ++y) {
              uint8_t* out = dst + size_t(y) * stride + size_t(px0) * 3;
              const uint8_t* in =
                  m.data() + (size_t(y - place.my) * kMcuSide + size_t(px0 - place.mx)) * 3;
              if (same && std::memcmp(out, in, len) != 0) same = false;
              std::memcpy(out, in, len);
            }
            cur_stable[size_t(j) * size_t(cell_cols_) + size_t(i)] = same ? 1 : 0;
          }
        }
      }
    });
    return picture_hash(to, g >= 2 ? cur_stable : nullptr, chunk_hash_[g % 2]);
  }

  Image& picture(uint32_t g) { return *pics_[g % 2]; }

 private:
  bool all_set(const uint8_t* flags, int x0, int x1, int y0, int y1) const {
    for (int j = y0; j < y1; ++j) {
      const uint8_t* row = flags + size_t(j) * size_t(cell_cols_);
      for (int i = x0; i < x1; ++i) {
        if (row[i] == 0) return false;
      }
    }
    return true;
  }

  // FNV-1a of every 16-row chunk, folded in chunk order. A chunk whose cells are all stable has
  // the bytes it had two generations ago, whose hash this buffer still holds; the others are
  // hashed four at a time, in parallel.
  uint64_t picture_hash(const Image& pic, const uint8_t* stable,
                        std::vector<uint64_t>& chunk_hash) {
    const size_t chunk_bytes = pic.stride() * 16;
    const auto bytes = pic.bytes();
    const size_t chunks = chunk_hash.size();
    dirty_.clear();
    for (size_t c = 0; c < chunks; ++c) {
      if (stable != nullptr) {
        const int y0 = int(c) * 16, y1 = std::min(y0 + 16, h_);
        const int j0 = (y0 - cell_y0_) / 8, j1 = (y1 - 1 - cell_y0_) / 8 + 1;
        const uint8_t* first = stable + size_t(j0) * size_t(cell_cols_);
        const uint8_t* last = stable + size_t(j1) * size_t(cell_cols_);
        if (std::find(first, last, uint8_t{0}) == last) continue;
      }
      dirty_.push_back(c);
    }
    // The last chunk may be short: it goes alone.
    const bool short_last = !dirty_.empty() && dirty_.back() == chunks - 1 &&
                            bytes.size() - (chunks - 1) * chunk_bytes != chunk_bytes;
    const size_t full = dirty_.size() - (short_last ? 1 : 0);
    parallel_for_each_index((full + 3) / 4 + (short_last ? 1 : 0), [&](size_t t) {
      if (t * 4 >= full) {
        const size_t c = dirty_.back();
        chunk_hash[c] = fnv1a(bytes.data() + c * chunk_bytes, bytes.size() - c * chunk_bytes);
        return;
      }
      const size_t k = t * 4, left = std::min<size_t>(4, full - k);
      const uint8_t* runs[4];
      for (size_t i = 0; i < 4; ++i) {
        runs[i] = bytes.data() + dirty_[k + std::min(i, left - 1)] * chunk_bytes;
      }
      uint64_t out[4];
      fnv1a_4(runs, chunk_bytes, out);
      for (size_t i = 0; i < left; ++i) chunk_hash[dirty_[k + i]] = out[i];
    });
    uint64_t h = kFnvBasis;
    for (uint64_t c : chunk_hash) h = std::rotl((h ^ c) * kFnvPrime, 17);
    return h;
  }

  const JpegDehancerOp& op_;
  Image* pics_[2];
  int64_t ox_, oy_;
  int w_ = 0, h_ = 0;
  int cell_x0_ = 0, cell_y0_ = 0, cell_cols_ = 0, cell_rows_ = 0;
  std::vector<uint8_t> stable_[2];
  std::vector<uint64_t> chunk_hash_[2];
  std::vector<size_t> dirty_;  // chunks to hash; sized once, reused by every generation
};

KernelResult render_shifted(const JpegDehancerOp& op, const Image& src, const RenderContext& ctx) {
  // Generation 0 reads the odd picture, so the source goes there.
  auto even = Image::create(src.width(), src.height());
  if (!even) return std::unexpected(even.error());
  auto odd = Image::create(src.width(), src.height());
  if (!odd) return std::unexpected(odd.error());
  std::memcpy(odd->bytes_mut().data(), src.bytes().data(), src.bytes().size());

  const int64_t ox = sat_cast<int64_t>(round_half_away(ctx.origin_x));
  const int64_t oy = sat_cast<int64_t>(round_half_away(ctx.origin_y));
  ShiftedGenerations gens(op, *even, *odd, ox, oy);
  const uint32_t n = op.generations;
  uint32_t last = 0;
  uint64_t h1 = 0, h2 = 0;  // hashes after the previous two generations
  for (uint32_t g = 0; g < n; ++g) {
    last = g;
    const uint64_t hg = gens.run(g);
    if (g >= 1 && hg == h1) break;
    if (g >= 2 && hg == h2) {
      // A cycle of two states: the parity of the generations left picks the state.
      if ((n - (g + 1)) % 2 == 1) {
        gens.run(g + 1);
        last = g + 1;
      }
      break;
    }
    h2 = h1;
    h1 = hg;
  }
  Image& result = gens.picture(last);
  const uint32_t w = result.width();
  return make_kernel<DehancerBufferKernel>(result.release(), w);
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
  const JpegQuantTables t = jpeg_quant_tables(sat_i32(float(round_half_away(quality))));
  JpegQuantizers out;
  std::copy(t.luma.begin(), t.luma.end(), out.luma.begin());
  std::copy(t.chroma.begin(), t.chroma.end(), out.chroma.begin());
  return out;
}

const Filter& jpeg_dehancer_filter() {
  static const DefinedFilter f("jpeg_dehancer", make_schema, build);
  return f;
}

}  // namespace bw
