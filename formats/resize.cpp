// Separable convolution resizing of RGB8 pictures with the Lanczos3 or box kernel. Each axis gets
// a table of fixed-point weights, computed once per output index; the horizontal pass writes an
// 8-bit picture of the new width, the vertical pass reads it into the result. Both passes run in
// parallel bands of rows.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/parallel.hpp"
#include "formats/api.hpp"

namespace bw {
namespace {

// Weights are integers scaled by 2^kBits. With a sum of absolute weights below 8 (Lanczos lobes
// stay far below), 255 times any weighted sum fits an int32.
constexpr int kBits = 20;
constexpr int32_t kOne = 1 << kBits;
constexpr int32_t kHalf = 1 << (kBits - 1);

double sinc(double x) {
  if (x == 0.0) return 1.0;
  x *= std::numbers::pi;
  return std::sin(x) / x;
}

double lanczos3(double x) { return (x > -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0; }

double box(double x) { return (x > -0.5 && x <= 0.5) ? 1.0 : 0.0; }

// The taps of one axis: output index i reads `count[i]` source pixels from `first[i]`, with the
// weights at coeff[offset[i]...].
struct Taps {
  std::vector<uint32_t> first, count;
  std::vector<size_t> offset;
  std::vector<int32_t> coeff;
};

Taps make_taps(uint32_t in, uint32_t out, bool lanczos) {
  const double scale = double(in) / double(out);
  const double filterscale = std::max(scale, 1.0);  // widen the kernel when reducing
  const double support = (lanczos ? 3.0 : 0.5) * filterscale;
  const double inv = 1.0 / filterscale;

  Taps t;
  t.first.resize(out);
  t.count.resize(out);
  t.offset.resize(out);
  std::vector<double> w;
  for (uint32_t i = 0; i < out; ++i) {
    const double center = (double(i) + 0.5) * scale;
    int64_t lo = int64_t(std::floor(center - support + 0.5));
    int64_t hi = int64_t(std::floor(center + support + 0.5));
    lo = std::clamp<int64_t>(lo, 0, int64_t(in) - 1);
    hi = std::clamp<int64_t>(hi, lo + 1, int64_t(in));

    w.assign(size_t(hi - lo), 0.0);
    double sum = 0.0;
    for (int64_t x = lo; x < hi; ++x) {
      const double d = (double(x) - center + 0.5) * inv;
      const double v = lanczos ? lanczos3(d) : box(d);
      w[size_t(x - lo)] = v;
      sum += v;
    }
    // Drop zero weights at both ends (the box kernel's window is rounded outward).
    size_t a = 0, b = w.size();
    while (a < b && w[a] == 0.0) ++a;
    while (b > a && w[b - 1] == 0.0) --b;
    if (a == b || sum == 0.0) {
      // No weight reached a pixel: take the nearest one.
      const int64_t x = std::clamp<int64_t>(int64_t(center), 0, int64_t(in) - 1);
      t.first[i] = uint32_t(x);
      t.count[i] = 1;
      t.offset[i] = t.coeff.size();
      t.coeff.push_back(kOne);
      continue;
    }

    t.first[i] = uint32_t(lo + int64_t(a));
    t.count[i] = uint32_t(b - a);
    t.offset[i] = t.coeff.size();
    // Each weight is the step between rounded running sums: the integers then add up to exactly
    // one (a flat picture stays flat) and each stays within one unit of its exact value.
    double run = 0.0;
    int64_t prev = 0;
    for (size_t k = a; k < b; ++k) {
      run += w[k];
      const int64_t next = k + 1 == b ? kOne : std::llround(run / sum * kOne);
      t.coeff.push_back(int32_t(next - prev));
      prev = next;
    }
  }
  return t;
}

uint8_t to_u8(int32_t acc) {
  const int32_t v = acc >> kBits;
  return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Calls body(first, last) over [0, n) in chunks spread over the pool.
template <typename F>
void for_row_chunks(size_t n, F&& body) {
  const size_t chunks = std::min(n, pool_threads() * 4);
  parallel_for_each_index(chunks, [&](size_t c) { body(n * c / chunks, n * (c + 1) / chunks); });
}

// One output pixel of the horizontal pass.
inline void horizontal_pixel(const uint8_t* in, uint8_t* out, const Taps& t, uint32_t x) {
  const uint8_t* p = in + size_t(t.first[x]) * 3;
  const int32_t* c = t.coeff.data() + t.offset[x];
  int32_t r = kHalf, g = kHalf, b = kHalf;
  for (uint32_t k = 0; k < t.count[x]; ++k) {
    r += int32_t(p[3 * k]) * c[k];
    g += int32_t(p[3 * k + 1]) * c[k];
    b += int32_t(p[3 * k + 2]) * c[k];
  }
  out[3 * x] = to_u8(r);
  out[3 * x + 1] = to_u8(g);
  out[3 * x + 2] = to_u8(b);
}

void horizontal_rows(const uint8_t* src, uint32_t sw, uint8_t* dst, uint32_t dw, size_t y0,
                     size_t y1, const Taps& t) {
  for (size_t y = y0; y < y1; ++y) {
    const uint8_t* in = src + y * size_t(sw) * 3;
    uint8_t* out = dst + y * size_t(dw) * 3;
    for (uint32_t x = 0; x < dw; ++x) horizontal_pixel(in, out, t, x);
  }
}

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define BW_RESIZE_AVX2 1
// The horizontal sums two taps at a time: pixels k and k + 1 widened to eight 32-bit lanes (R G B
// and one unused lane each) times their weights. Integer sums in any order are exact, so the bytes
// are those of horizontal_rows. Loads reach up to two bytes past the last tap's pixel, so pixels
// whose taps end at the row's last pixel take the plain loop.
__attribute__((target("avx2"))) inline __m128i sum_halves(__m256i acc) {
  return _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
}

__attribute__((target("avx2"))) inline __m256i widen_pair(const uint8_t* p) {
  const __m128i spread = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  return _mm256_cvtepu8_epi32(_mm_shuffle_epi8(_mm_loadl_epi64((const __m128i*)p), spread));
}

__attribute__((target("avx2"))) inline __m128i widen_one(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return _mm_cvtepu8_epi32(_mm_cvtsi32_si128(v));
}

__attribute__((target("avx2"))) inline void store_pixel(__m128i sum, uint8_t* out) {
  sum = _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(kHalf)), kBits);
  const int32_t rgb = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packs_epi32(sum, sum), sum));
  std::memcpy(out, &rgb, 3);
}

// Rows y0..y1, two at a time so that each pair of weights is loaded once for both.
__attribute__((target("avx2"))) void horizontal_rows_avx2(const uint8_t* src, uint32_t sw,
                                                          uint8_t* dst, uint32_t dw, size_t y0,
                                                          size_t y1, const Taps& t) {
  const __m256i pick = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const size_t in_stride = size_t(sw) * 3, out_stride = size_t(dw) * 3;
  for (size_t y = y0; y < y1; y += 2) {
    const bool two = y + 1 < y1;
    const uint8_t* in0 = src + y * in_stride;
    const uint8_t* in1 = two ? in0 + in_stride : in0;
    uint8_t* out0 = dst + y * out_stride;
    uint8_t* out1 = out0 + out_stride;
    for (uint32_t x = 0; x < dw; ++x) {
      const uint32_t n = t.count[x];
      if (t.first[x] + n >= sw) {
        horizontal_pixel(in0, out0, t, x);
        if (two) horizontal_pixel(in1, out1, t, x);
        continue;
      }
      const size_t at = size_t(t.first[x]) * 3;
      const int32_t* c = t.coeff.data() + t.offset[x];
      __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0;
      uint32_t k = 0;
      for (; k + 2 <= n; k += 2) {
        const __m256i w = _mm256_permutevar8x32_epi32(
            _mm256_castsi128_si256(_mm_loadl_epi64((const __m128i*)(c + k))), pick);
        acc0 = _mm256_add_epi32(acc0, _mm256_mullo_epi32(widen_pair(in0 + at + 3 * k), w));
        acc1 = _mm256_add_epi32(acc1, _mm256_mullo_epi32(widen_pair(in1 + at + 3 * k), w));
      }
      __m128i sum0 = sum_halves(acc0), sum1 = sum_halves(acc1);
      if (k < n) {
        const __m128i w = _mm_set1_epi32(c[k]);
        sum0 = _mm_add_epi32(sum0, _mm_mullo_epi32(widen_one(in0 + at + 3 * k), w));
        sum1 = _mm_add_epi32(sum1, _mm_mullo_epi32(widen_one(in1 + at + 3 * k), w));
      }
      store_pixel(sum0, out0 + 3 * size_t(x));
      if (two) store_pixel(sum1, out1 + 3 * size_t(x));
    }
  }
}
#endif

// Resamples every row horizontally: src is sw x h, dst is dw x h.
void horizontal(const uint8_t* src, uint32_t sw, uint8_t* dst, uint32_t dw, uint32_t h,
                const Taps& t) {
#ifdef BW_RESIZE_AVX2
  static const bool avx2 = __builtin_cpu_supports("avx2");
#else
  [[maybe_unused]] constexpr bool avx2 = false;
#endif
  for_row_chunks(h, [&](size_t y0, size_t y1) {
#ifdef BW_RESIZE_AVX2
    if (avx2) return horizontal_rows_avx2(src, sw, dst, dw, y0, y1, t);
#endif
    horizontal_rows(src, sw, dst, dw, y0, y1, t);
  });
}

// Output rows y0..y1 of the vertical pass; `acc` holds one row of sums. Plain loops over a whole
// row, which the vectoriser turns into 32-bit lanes (eight at a time with AVX2).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
__attribute__((target_clones("avx2", "default"), optimize("tree-vectorize")))
#endif
void vertical_rows(const uint8_t* __restrict src, uint8_t* __restrict dst, size_t stride,
                   size_t y0, size_t y1, const Taps& t, int32_t* __restrict acc) {
  for (size_t y = y0; y < y1; ++y) {
    for (size_t i = 0; i < stride; ++i) acc[i] = kHalf;
    const int32_t* c = t.coeff.data() + t.offset[y];
    for (uint32_t k = 0; k < t.count[y]; ++k) {
      const uint8_t* in = src + (size_t(t.first[y]) + k) * stride;
      const int32_t ck = c[k];
      for (size_t i = 0; i < stride; ++i) acc[i] += int32_t(in[i]) * ck;
    }
    uint8_t* out = dst + y * stride;
    for (size_t i = 0; i < stride; ++i) {
      const int32_t v = acc[i] >> kBits;
      out[i] = uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v));
    }
  }
}

// Resamples every column vertically: src is w x sh, dst is w x dh.
void vertical(const uint8_t* src, uint8_t* dst, uint32_t w, uint32_t dh, const Taps& t) {
  const size_t stride = size_t(w) * 3;
  for_row_chunks(dh, [&](size_t y0, size_t y1) {
    std::vector<int32_t> acc(stride);
    vertical_rows(src, dst, stride, y0, y1, t, acc.data());
  });
}

}  // namespace

std::expected<Image, FormatsError> resize_image(const Image& img, uint32_t width, uint32_t height,
                                                Resample kind) {
  const bool lanczos = kind == Resample::Lanczos3;
  if (auto ok = Image::check_size(width, height); !ok) {
    return std::unexpected(FormatsError::from_core(ok.error()));
  }
  if (img.empty()) return std::unexpected(FormatsError::resize("the source picture is empty"));
  const uint32_t sw = img.width(), sh = img.height();
  if (width == sw && height == sh) {
    auto copy = try_alloc<uint8_t>(img.bytes().size());
    if (!copy) return std::unexpected(FormatsError::from_core(copy.error()));
    std::memcpy(copy->data(), img.bytes().data(), copy->size());
    auto out = Image::from_raw(sw, sh, std::move(*copy));
    if (!out) return std::unexpected(FormatsError::from_core(out.error()));
    return std::move(*out);
  }

  auto dst = try_alloc<uint8_t>(size_t(width) * height * 3);
  if (!dst) return std::unexpected(FormatsError::from_core(dst.error()));

  // An axis that keeps its size needs no pass: the kernels are the identity there.
  const uint8_t* src = img.bytes().data();
  Bytes tmp;
  if (width != sw && height != sh) {
    auto t = try_alloc<uint8_t>(size_t(width) * sh * 3);
    if (!t) return std::unexpected(FormatsError::from_core(t.error()));
    tmp = std::move(*t);
    horizontal(src, sw, tmp.data(), width, sh, make_taps(sw, width, lanczos));
    vertical(tmp.data(), dst->data(), width, height, make_taps(sh, height, lanczos));
  } else if (width != sw) {
    horizontal(src, sw, dst->data(), width, sh, make_taps(sw, width, lanczos));
  } else {
    vertical(src, dst->data(), sw, height, make_taps(sh, height, lanczos));
  }

  auto out = Image::from_raw(width, height, std::move(*dst));
  if (!out) return std::unexpected(FormatsError::from_core(out.error()));
  return std::move(*out);
}

}  // namespace bw
