// star_reduction: makes the stars of a night sky smaller and fainter. In linear light a grey
// opening (minimum then maximum filter over the star radius) keeps the background; the rest, the
// top-hat, is star light, which a power curve relative to each star's local peak narrows.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/lanes.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "star_reduction",
      .version = 1,
      .name = "strName",
      .hint = "strHint",
      .groups = {{"stars",
                  "strGroup",
                  {slider("amount", "strAmount", 0, 80, 1, 30, pct).with_hint("strAmountHint"),
                   slider("dim", "strDim", 0, 100, 1, 0, pct).with_hint("strDimHint"),
                   slider("size", "strSize", 0.05, 0.5, 0.01, 0.15, pct).with_hint("strSizeHint"),
                   slider("threshold", "strThreshold", 0.2, 10, 0.1, 3, pct)
                       .with_hint("strThresholdHint")}}},
  };
}

// ---------------------------------------------------------------------------------------------
// Op

class StarReductionOp final : public FilterOp {
 public:
  StarReductionOp(float exponent, float dim_keep, float size, float threshold)
      : exponent(exponent), dim_keep(dim_keep), size(size), threshold(threshold) {}

  bool active() const { return exponent > 1.0f || dim_keep < 1.0f; }

  // Star radius in pixels for a frame of this long edge; at least 1.
  uint64_t radius(float long_edge) const {
    const float half = (long_edge * size) * 0.5f;
    return std::max<uint64_t>(1, sat_cast<uint64_t>(round_half_away(half)));
  }

  void map_pixels(Row src, RowMut dst) const override {
    std::memcpy(dst.data(), src.data(), std::min(src.size(), dst.size()));
  }

  // Three radii: the two filters of the opening and the peak filter of the star light.
  uint32_t margin(float long_edge) const override {
    if (!active()) return 0;
    const uint64_t m =
        3 * std::min<uint64_t>(radius(long_edge), std::numeric_limits<uint32_t>::max());
    return uint32_t(std::min<uint64_t>(m, std::numeric_limits<uint32_t>::max()));
  }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;

  float exponent;   // power on the star profile relative to its peak
  float dim_keep;   // share of star light kept at the peak
  float size;       // star diameter as a share of the long edge
  float threshold;  // detection level, linear luminance
};

OpResult build(ParamReader& p) {
  const float a = clampf(float(p.number("amount") / 100.0), 0.0f, 0.8f);
  const float exponent = 1.0f / ((1.0f - a) * (1.0f - a));
  const float dim_keep = 1.0f - float(p.number("dim") / 100.0);
  const float size = float(p.number("size") / 100.0);
  const float threshold = float(p.number("threshold") / 100.0);
  return std::make_unique<StarReductionOp>(exponent, dim_keep, size, threshold);
}

// ---------------------------------------------------------------------------------------------
// Kernel: separable min / max filters (van Herk / Gil-Werman)

constexpr float kInf = std::numeric_limits<float>::infinity();

template <bool kMax>
inline float ext(float a, float b) {
  if constexpr (kMax) {
    return a < b ? b : a;
  } else {
    return b < a ? b : a;
  }
}

// out[i] = ext(a[i], b[i]) for n values, eight at a time.
template <bool kMax>
void ext_lanes(float* out, const float* a, const float* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const v4f x0 = load4(a + i), x1 = load4(a + i + 4);
    const v4f y0 = load4(b + i), y1 = load4(b + i + 4);
    store4(out + i, kMax ? max4(x0, y0) : min4(x0, y0));
    store4(out + i + 4, kMax ? max4(x1, y1) : min4(x1, y1));
  }
  for (; i < n; ++i) out[i] = ext<kMax>(a[i], b[i]);
}

// Working memory of the line filters: prefix and suffix extremes over a padded line or plane.
struct FilterScratch {
  float* pre;
  float* suf;
  float* pad;  // one padded line of input, or one row of padding
};

// Extreme over [x - r, x + r] of every sample of one line, samples past the ends not counting.
// The line is padded by r neutral samples at each end and cut into blocks of 2r + 1; a window
// then spans the suffix of one block and the prefix of the next.
template <bool kMax>
void filter_line(const float* in, float* out, size_t n, size_t r, const FilterScratch& s) {
  const float neutral = kMax ? -kInf : kInf;
  const size_t k = 2 * r + 1, padded = n + 2 * r;
  float* p = s.pad;
  std::fill(p, p + r, neutral);
  std::memcpy(p + r, in, n * sizeof(float));
  std::fill(p + r + n, p + padded, neutral);
  for (size_t b = 0; b < padded; b += k) {
    const size_t end = std::min(b + k, padded);
    float acc = p[b];
    s.pre[b] = acc;
    for (size_t i = b + 1; i < end; ++i) s.pre[i] = acc = ext<kMax>(acc, p[i]);
    acc = p[end - 1];
    s.suf[end - 1] = acc;
    for (size_t i = end - 1; i-- > b;) s.suf[i] = acc = ext<kMax>(acc, p[i]);
  }
  for (size_t x = 0; x < n; ++x) out[x] = ext<kMax>(s.suf[x], s.pre[x + 2 * r]);
}

// The same along the columns of a w x h plane, every column at once (a row of lanes per step).
template <bool kMax>
void filter_columns(const float* in, float* out, size_t w, size_t h, size_t r,
                    const FilterScratch& s) {
  const size_t k = 2 * r + 1, padded = h + 2 * r;
  std::fill(s.pad, s.pad + w, kMax ? -kInf : kInf);
  const auto src = [&](size_t p) { return p >= r && p - r < h ? in + (p - r) * w : s.pad; };
  for (size_t b = 0; b < padded; b += k) {
    const size_t end = std::min(b + k, padded);
    std::memcpy(s.pre + b * w, src(b), w * sizeof(float));
    for (size_t i = b + 1; i < end; ++i)
      ext_lanes<kMax>(s.pre + i * w, s.pre + (i - 1) * w, src(i), w);
    std::memcpy(s.suf + (end - 1) * w, src(end - 1), w * sizeof(float));
    for (size_t i = end - 1; i-- > b;)
      ext_lanes<kMax>(s.suf + i * w, s.suf + (i + 1) * w, src(i), w);
  }
  for (size_t y = 0; y < h; ++y)
    ext_lanes<kMax>(out + y * w, s.suf + y * w, s.pre + (y + 2 * r) * w, w);
}

// Square (2r + 1) x (2r + 1) extreme of a w x h plane, clipped to the plane; `tmp` holds the
// row pass.
template <bool kMax>
void filter_square(const float* in, float* out, float* tmp, size_t w, size_t h, size_t r,
                   const FilterScratch& s) {
  for (size_t y = 0; y < h; ++y) filter_line<kMax>(in + y * w, tmp + y * w, w, r, s);
  filter_columns<kMax>(tmp, out, w, h, r, s);
}

// ---------------------------------------------------------------------------------------------
// Kernel: bands of 32 rows, tiles of 512 columns

constexpr uint32_t kBandRows = 32;
constexpr size_t kTileCols = 512;

class StarKernel final : public Kernel {
 public:
  StarKernel(uint64_t star_radius, float exponent, float dim_keep, float threshold)
      : star_radius(star_radius), exponent(exponent), dim_keep(dim_keep), threshold(threshold) {}

  uint32_t rows_per_band() const override { return kBandRows; }

  void process_band(uint32_t y0, const Image& src, RowMut dst) const override {
    const size_t width = src.width();
    const size_t tiles = (width + kTileCols - 1) / kTileCols;
    // Tiles write disjoint columns of the band's own rows; each has its own working memory.
    parallel_for_each_index(tiles, [&](size_t t) {
      const size_t x0 = t * kTileCols;
      process_tile(y0, x0, std::min(width, x0 + kTileCols), src, dst);
    });
  }

  uint64_t star_radius;
  float exponent;
  float dim_keep;
  float threshold;

 private:
  void process_tile(uint32_t y0, size_t x0, size_t x1, const Image& src, RowMut dst) const;
};

void StarKernel::process_tile(uint32_t y0, size_t x0, size_t x1, const Image& src,
                              RowMut dst) const {
  const size_t W = src.width(), H = src.height(), stride = src.stride();
  const size_t n = dst.size() / stride;
  // The radius never usefully exceeds the picture; capping it keeps the sizes below in range.
  const size_t r = size_t(std::min<uint64_t>(star_radius, std::max(W, H)));
  const size_t reach = 3 * r;
  const size_t u = y0 > reach ? y0 - reach : 0, e = std::min(H, y0 + n + reach);
  const size_t v = x0 > reach ? x0 - reach : 0, w_end = std::min(W, x1 + reach);
  const size_t ww = w_end - v, wh = e - u, plane = ww * wh;
  const size_t line = std::max(ww, wh) + 2 * r;

  // Three planes per channel (light, background, star peaks), two working planes, and the
  // prefix / suffix planes of the column pass. Reused by all nine filter passes of the tile.
  const size_t pre_size = std::max((wh + 2 * r) * ww, line);
  const size_t total = 11 * plane + 2 * pre_size + std::max(line, ww);
  auto mem = std::make_unique_for_overwrite<float[]>(total);
  float* L[3];
  float* S[3];
  float* E[3];
  for (int c = 0; c < 3; ++c) {
    L[c] = mem.get() + size_t(c) * plane;
    S[c] = mem.get() + size_t(3 + c) * plane;
    E[c] = mem.get() + size_t(6 + c) * plane;
  }
  float* t1 = mem.get() + 9 * plane;
  float* t2 = mem.get() + 10 * plane;
  const FilterScratch scratch{mem.get() + 11 * plane, mem.get() + 11 * plane + pre_size,
                              mem.get() + 11 * plane + 2 * pre_size};

  const auto& to_linear = srgb_to_linear_table();
  for (size_t y = 0; y < wh; ++y) {
    const uint8_t* px = src.row(uint32_t(u + y)).data() + v * 3;
    for (size_t x = 0; x < ww; ++x) {
      for (int c = 0; c < 3; ++c) L[c][y * ww + x] = to_linear[px[x * 3 + size_t(c)]];
    }
  }
  for (int c = 0; c < 3; ++c) {
    filter_square<false>(L[c], t2, t1, ww, wh, r, scratch);  // opening: minimum ...
    filter_square<true>(t2, S[c], t1, ww, wh, r, scratch);   // ... then maximum
    for (size_t i = 0; i < plane; ++i) t2[i] = std::max(L[c][i] - S[c][i], 0.0f);
    filter_square<true>(t2, E[c], t1, ww, wh, r, scratch);  // local peak of the star light
  }

  for (size_t y = y0; y < y0 + n; ++y) {
    const uint8_t* in = src.row(uint32_t(y)).data();
    uint8_t* out = dst.data() + (y - y0) * stride;
    const size_t row = (y - u) * ww;
    for (size_t x = x0; x < x1; ++x) {
      const size_t i = row + (x - v);
      const float ye = (0.2126f * E[0][i] + 0.7152f * E[1][i]) + 0.0722f * E[2][i];
      const float g = smoothstep(threshold, 2.0f * threshold, ye);
      if (!(g > 0.0f)) {
        std::memcpy(out + x * 3, in + x * 3, 3);
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        const float s = S[c][i];
        const float t = std::max(L[c][i] - s, 0.0f);
        const float p = E[c][i];
        const float tn = p > 0.0f && t > 0.0f ? p * std::pow(t / p, exponent) * dim_keep : 0.0f;
        out[x * 3 + size_t(c)] = linear_to_srgb8((tn - t) * g + (s + t));
      }
    }
  }
}

KernelResult StarReductionOp::prepare(const Image&, const RenderContext& ctx) const {
  if (!active()) return make_kernel<CopyKernel>();
  return make_kernel<StarKernel>(radius(ctx.long_edge), exponent, dim_keep, threshold);
}

}  // namespace

const Filter& star_reduction_filter() {
  static const DefinedFilter f("star_reduction", make_schema, build);
  return f;
}

}  // namespace bw
