// pixel_sort: a glitch effect. In every row, runs of pixels whose brightness lies between two
// thresholds are cut into pieces of hashed length and each piece is re-sorted by brightness, hue
// or saturation. Works on the stored 8-bit values. Runs are found from the start of a row, so a
// region render reads whole rows of the frame.

#include <algorithm>
#include <array>
#include <cmath>

#include "core/filter.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "pixel_sort",
      .version = 1,
      .name = "pxsName",
      .hint = "pxsHint",
      .groups = {{"sort",
                  "pxsGroup",
                  {
                      select("key", "pxsKey",
                             {{"brightness", "pxsBrightness"},
                              {"hue", "pxsHue"},
                              {"saturation", "pxsSaturation"}},
                             "brightness")
                          .with_hint("pxsKeyHint"),
                      select("order", "pxsOrder",
                             {{"ascending", "pxsAscending"}, {"descending", "pxsDescending"}},
                             "ascending")
                          .with_hint("pxsOrderHint"),
                      slider("low", "pxsLow", 0, 100, 1, 25, pct).with_hint("pxsLowHint"),
                      slider("high", "pxsHigh", 0, 100, 1, 85, pct).with_hint("pxsHighHint"),
                      slider("length", "pxsLength", 0, 100, 1, 40, pct).with_hint("pxsLengthHint"),
                  }}},
  };
}

enum class SortKey : uint8_t { Brightness = 0, Hue = 1, Saturation = 2 };

// The weights add to 256, so >>8 normalises and +128 rounds; results stay in 0..255.
inline uint32_t brightness_key(const uint8_t* p) {
  return (77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8;
}

// A hue circle of 256 steps starting at red; slightly bluish reds wrap to near 255.
inline uint32_t hue_key(const uint8_t* p) {
  const int r = p[0], g = p[1], b = p[2];
  const int mx = std::max({r, g, b}), mn = std::min({r, g, b});
  if (mx == mn) return 0;
  const int d = 6 * (mx - mn);
  int h;
  if (mx == r) {
    // Each sixth of the circle spans 256/6 steps. For (255, 0, 51), (-51·256)/1530 truncates to
    // -8.
    h = ((g - b) * 256) / d;
  } else if (mx == g) {
    h = ((b - r) * 256) / d + 85;
  } else {
    h = ((r - g) * 256) / d + 170;
  }
  // The mask wraps negatives, so -8 becomes 248, while pure green gives 85 and pure blue 170.
  return uint32_t(h) & 255u;
}

inline uint32_t saturation_key(const uint8_t* p) {
  const uint32_t mx = std::max({p[0], p[1], p[2]}), mn = std::min({p[0], p[1], p[2]});
  if (mx == mn) return 0;
  // Greys give 0. (200, 100, 100) gives 100·255/200 = 127; the result never exceeds 255.
  return (mx - mn) * 255u / mx;
}

// Any key other than hue or saturation sorts by brightness. Every key lies in 0..255, which the
// counting sort in sort_piece relies on.
inline uint32_t sort_key(SortKey k, const uint8_t* p) {
  switch (k) {
    case SortKey::Hue:
      return hue_key(p);
    case SortKey::Saturation:
      return saturation_key(p);
    default:
      return brightness_key(p);
  }
}

class PixelSortOp;

class PixelSortKernel final : public RowKernel {
 public:
  PixelSortKernel(const PixelSortOp& op, uint64_t max_len, float origin_x, float origin_y)
      : op_(op), max_len_(max_len), origin_x_(origin_x), origin_y_(origin_y) {}
  void process_row(uint32_t y, Row src, RowMut dst) const override;

 private:
  void sort_piece(const uint8_t* src, uint8_t* dst, size_t k) const;

  const PixelSortOp& op_;
  uint64_t max_len_;
  // Offsets of this render's region within the frame, so hashes depend on frame coordinates rather
  // than on region coordinates.
  float origin_x_, origin_y_;
};

class PixelSortOp final : public FilterOp {
 public:
  float length_frac = 0;
  uint8_t low = 0, high = 0;
  SortKey key = SortKey::Brightness;
  bool descending = false;

  // Nothing is sorted when the length is zero or the thresholds cross.
  bool sorts() const { return length_frac > 0.0f && low <= high; }

  // Runs start at the row's left end, so a region needs its whole rows.
  RectF expand_rect(RectF r, float, float frame_width, float) const override {
    if (!sorts()) return r;
    return {0.0, r.y0, double(frame_width), r.y1};
  }

  KernelResult prepare(const Image&, const RenderContext& ctx) const override {
    // The piece length is measured against the whole frame width, so region and full renders cut
    // the same pieces.
    const uint64_t max_len =
        low <= high ? sat_cast<uint64_t>(round_half_away(length_frac * ctx.frame_width)) : 0;
    return make_kernel<PixelSortKernel>(*this, max_len, ctx.origin_x, ctx.origin_y);
  }
};

// Stable sort of k pixels by key: insertion for short pieces, counting sort for long ones.
void PixelSortKernel::sort_piece(const uint8_t* src, uint8_t* dst, size_t k) const {
  const bool desc = op_.descending;
  // Pieces of up to 32 pixels fit the fixed record array; longer pieces use counting sort.
  if (k <= 32) {
    struct Rec {
      uint32_t key;
      uint8_t px[3];
    };
    std::array<Rec, 32> recs;
    for (size_t i = 0; i < k; ++i) {
      Rec r{sort_key(op_.key, src + i * 3), {src[i * 3], src[i * 3 + 1], src[i * 3 + 2]}};
      size_t j = i;
      // Strict comparisons stop at equal keys, so equal pixels keep their input order.
      while (j > 0 && (desc ? recs[j - 1].key < r.key : recs[j - 1].key > r.key)) {
        recs[j] = recs[j - 1];
        --j;
      }
      recs[j] = r;
    }
    for (size_t i = 0; i < k; ++i) std::copy_n(recs[i].px, 3, dst + i * 3);
    return;
  }
  std::array<size_t, 256> count{};
  for (size_t i = 0; i < k; ++i) ++count[sort_key(op_.key, src + i * 3)];
  std::array<size_t, 256> start{};
  size_t acc = 0;
  // Lays out buckets in key order, or from 255 down when descending; each start is the total count
  // of earlier buckets.
  for (size_t n = 0; n < 256; ++n) {
    const size_t key = desc ? 255 - n : n;
    start[key] = acc;
    acc += count[key];
  }
  for (size_t i = 0; i < k; ++i) {
    // Scattering in input order, each bucket's next slot taken in turn, keeps the sort stable.
    const size_t at = start[sort_key(op_.key, src + i * 3)]++;
    std::copy_n(src + i * 3, 3, dst + at * 3);
  }
}

void PixelSortKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  // Copying first leaves every pixel outside a run unchanged.
  std::copy(src.begin(), src.end(), dst.begin());
  const size_t n = src.size() / 3;
  // A piece shorter than 2 cannot reorder anything.
  if (n == 0 || max_len_ < 2) return;
  // The +0.5 and truncation give the frame row's integer index, so a row hashes alike in every
  // render.
  const uint32_t rowhash = lowbias32(sat_u32(float(y) + origin_y_ + 0.5f));
  const float max_len = float(max_len_);
  size_t x = 0;
  while (x < n) {
    // Membership is read from src, so pieces already sorted into dst never change run boundaries;
    // both thresholds are inclusive.
    const auto in_run = [&](size_t i) {
      const uint32_t l = brightness_key(&src[i * 3]);
      return op_.low <= l && l <= op_.high;
    };
    if (!in_run(x)) {
      ++x;
      continue;
    }
    const size_t s = x;
    size_t e = s;
    while (e < n && in_run(e)) ++e;
    size_t i = s;
    while (true) {
      const uint32_t fx = sat_u32(float(i) + origin_x_ + 0.5f);
      const uint32_t h = lowbias32((fx * 0x9E3779B9u) ^ rowhash);
      // The hash picks a length between half and all of max_len, at least 2: with max_len 100,
      // hash 0 gives 50 and the top hash nearly 100.
      const float lenf = std::max((float(h) * 0.5f * 0x1p-32f + 0.5f) * max_len, 2.0f);
      const size_t len = sat_cast<uint64_t>(lenf);
      // The last piece is clipped at the run's end.
      const size_t end = std::min(i + len, e);
      sort_piece(&src[i * 3], &dst[i * 3], end - i);
      if (i + len < e) {
        i += len;
      } else {
        break;
      }
    }
    x = e;
  }
}

OpResult build(ParamReader& p) {
  auto op = std::make_unique<PixelSortOp>();
  op->length_frac = float(std::clamp(p.number("length") / 100.0, 0.0, 1.0));
  const auto level = [&](std::string_view id) {
    // Percentages map to byte levels: 25 gives round(63.75) = 64.
    const double v = round_half_away(p.number(id) / 100.0 * 255.0);
    return uint8_t(std::clamp(v, 0.0, 255.0));
  };
  op->low = level("low");
  op->high = level("high");
  const std::string_view key = p.choice("key");
  // An unrecognised key choice falls back to brightness, and any order but "descending" sorts
  // ascending.
  op->key = key == "hue"          ? SortKey::Hue
            : key == "saturation" ? SortKey::Saturation
                                  : SortKey::Brightness;
  op->descending = p.choice("order") == "descending";
  return op;
}

}  // namespace

const Filter& pixel_sort_filter() {
  static const DefinedFilter f("pixel_sort", make_schema, build);
  return f;
}

}  // namespace bw
