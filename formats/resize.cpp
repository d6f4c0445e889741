// Separable convolution resizing of RGB8 pictures with the Lanczos3 or box kernel. Each axis gets
// a table of fixed-point weights, computed once per output index; the horizontal pass writes an
// 8-bit picture of the new width, the vertical pass reads it into the result. Both passes run in
// parallel bands of rows.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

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

// Resamples every row horizontally: src is sw x h, dst is dw x h.
void horizontal(const uint8_t* src, uint32_t sw, uint8_t* dst, uint32_t dw, uint32_t h,
                const Taps& t) {
  for_row_chunks(h, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* in = src + y * size_t(sw) * 3;
      uint8_t* out = dst + y * size_t(dw) * 3;
      for (uint32_t x = 0; x < dw; ++x) {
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
    }
  });
}

// Resamples every column vertically: src is w x sh, dst is w x dh.
void vertical(const uint8_t* src, uint8_t* dst, uint32_t w, uint32_t dh, const Taps& t) {
  const size_t stride = size_t(w) * 3;
  for_row_chunks(dh, [&](size_t y0, size_t y1) {
    std::vector<int32_t> acc(stride);
    for (size_t y = y0; y < y1; ++y) {
      std::fill(acc.begin(), acc.end(), kHalf);
      const int32_t* c = t.coeff.data() + t.offset[y];
      for (uint32_t k = 0; k < t.count[y]; ++k) {
        const uint8_t* in = src + (size_t(t.first[y]) + k) * stride;
        const int32_t ck = c[k];
        for (size_t i = 0; i < stride; ++i) acc[i] += int32_t(in[i]) * ck;
      }
      uint8_t* out = dst + y * stride;
      for (size_t i = 0; i < stride; ++i) out[i] = to_u8(acc[i]);
    }
  });
}

}  // namespace

std::expected<Image, FormatsError> resize_image(const Image& img, uint32_t width, uint32_t height,
                                                bool lanczos) {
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
