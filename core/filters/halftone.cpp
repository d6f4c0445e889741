// halftone: offset printing on newsprint. The picture is separated into cyan, magenta, yellow and
// black (or black alone) through the ink and paper model, and each ink is printed as a screen of
// round dots at its own angle whose size follows its coverage; the colour plates may be slightly
// out of register.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/inks.hpp"
#include "core/lanes.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/sample.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "halftone",
      .version = 1,
      .name = "hftName",
      .hint = "hftHint",
      .groups =
          {{"print",
            "hftGroup",
            {
                select("inks", "hftInks", {{"cmyk", "hftCmyk"}, {"black", "hftBlack"}}, "cmyk")
                    .with_hint("hftInksHint"),
                slider("screen", "hftScreen", 0.3, 3, 0.05, 0.8, pct).with_hint("hftScreenHint"),
                slider("misregister", "hftMisregister", 0, 100, 1, 20, pct)
                    .with_hint("hftMisregisterHint"),
            }}},
  };
}

constexpr Rgb8 kPaper{234, 230, 216};
// Cyan, magenta, yellow, black: ink index h.
constexpr std::array<Rgb8, 4> kInks = {{{0, 158, 224}, {226, 0, 122}, {255, 230, 0}, {30, 28, 28}}};
constexpr size_t kBlack = 3;
// Screen angles 15, 75, 0 and 45 degrees as (cos, sin).
constexpr std::array<std::array<float, 2>, 4> kAngles = {{{0.9659258f, 0.25881904f},
                                                          {0.25881907f, 0.9659258f},
                                                          {1.0f, 0.0f},
                                                          {0.70710677f, 0.70710677f}}};

const std::array<Transmittance, 4>& ink_table() {
  static const std::array<Transmittance, 4> table = [] {
    std::array<Transmittance, 4> t{};
    for (size_t h = 0; h < 4; ++h) t[h] = ink_transmittance(kInks[h], kPaper);
    return t;
  }();
  return table;
}

// cos(2 pi i / 1024) for i = 0..1024.
const std::array<float, 1025>& cos_table() {
  static const std::array<float, 1025> table = [] {
    std::array<float, 1025> t{};
    for (size_t i = 0; i <= 1024; ++i) t[i] = std::cos(float(i) * 6.2831855f * (1.0f / 1024.0f));
    return t;
  }();
  return table;
}

// cos(2 pi t) from the table, for any t.
[[gnu::always_inline]] inline float cos_turns(const std::array<float, 1025>& table, float t) {
  const float p = wrap_unit(t) * 1024.0f;
  const size_t i = std::min<size_t>(size_t(p), 1023);
  return table[i] + (p - float(i)) * (table[i + 1] - table[i]);
}

float spot(const std::array<float, 1025>& cos, float a, float b) {
  return (cos_turns(cos, a) + cos_turns(cos, b)) * 0.25f + 0.5f;
}

// Entry i: the spot level above which a share i / 1024 of a screen cell lies.
const std::array<float, 1025>& spot_quantiles() {
  static const std::array<float, 1025> table = [] {
    const auto& cos = cos_table();
    std::vector<float> samples(65536);
    for (size_t a = 0; a < samples.size(); ++a) {
      const float u = (float(a % 256) + 0.5f) / 256.0f;
      const float v = (float(a / 256) + 0.5f) / 256.0f;
      samples[a] = spot(cos, u, v);
    }
    std::sort(samples.begin(), samples.end());
    std::array<float, 1025> q{};
    for (size_t i = 0; i <= 1024; ++i) {
      const float at = round_half_away((1.0f - float(i) / 1024.0f) * 65535.0f);
      q[i] = samples[std::min<size_t>(sat_u32(at), 65535)];
    }
    return q;
  }();
  return table;
}

std::array<float, 3> paper_linear() {
  return {ink_linear(kPaper[0]), ink_linear(kPaper[1]), ink_linear(kPaper[2])};
}

// Four coverages (c, m, y, k): a black share from the sRGB maximum, the rest of the colour from
// the three coloured inks.
const SeparationTable& cmyk_table() {
  static const SeparationTable table = [] {
    const auto& inks = ink_table();
    const std::array<Transmittance, 3> colour = {inks[0], inks[1], inks[2]};
    const auto paper = paper_linear();
    return SeparationTable::build(4, [&](float rs, float gs, float bs, std::span<float> out) {
      const std::array<float, 3> grid{rs, gs, bs};
      const float k = (1.0f - std::max({rs, gs, bs})) * 0.8f;
      std::array<float, 3> target{};
      for (size_t ch = 0; ch < 3; ++ch) {
        const float t = std::min(srgb_to_linear(grid[ch]) / paper[ch], 1.0f);
        target[ch] = std::min(t / ((1.0f - k) + k * inks[kBlack][ch]), 1.0f);
      }
      const std::vector<float> cmy = solve_coverages(colour, target);
      out[0] = cmy[0];
      out[1] = cmy[1];
      out[2] = cmy[2];
      out[3] = k;
    });
  }();
  return table;
}

// Black alone, driven by the linear luminance.
const SeparationTable& black_table() {
  static const SeparationTable table = [] {
    const std::array<Transmittance, 1> black = {ink_table()[kBlack]};
    const auto paper = paper_linear();
    return SeparationTable::build(4, [&](float rs, float gs, float bs, std::span<float> out) {
      const float y = 0.2126f * srgb_to_linear(rs) + 0.7152f * srgb_to_linear(gs) +
                      0.0722f * srgb_to_linear(bs);
      std::array<float, 3> target{};
      for (size_t ch = 0; ch < 3; ++ch) target[ch] = std::min(y / paper[ch], 1.0f);
      out[0] = out[1] = out[2] = 0.0f;
      out[3] = solve_coverages(black, target)[0];
    });
  }();
  return table;
}

class HalftoneOp final : public FilterOp {
 public:
  float cell = 0.008f;  // screen period, share of the long edge
  float misreg = 0;     // largest plate shift, share of the long edge
  bool black = false;

  uint32_t margin(float long_edge) const override {
    return sat_u32(round_half_away(misreg * long_edge)) + 1;
  }
  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;
};

class HalftoneKernel final : public Kernel {
 public:
  HalftoneKernel(const HalftoneOp& op, const RenderContext& ctx)
      : table_(op.black ? black_table() : cmyk_table()),
        inks_(ink_table()),
        cos_(cos_table()),
        quantile_(spot_quantiles()),
        cell_px_(std::max(op.cell * ctx.long_edge, 0.5f)),
        origin_x_(ctx.origin_x),
        origin_y_(ctx.origin_y) {
    if (op.black) {
      order_ = {kBlack};
    } else {
      order_ = {0, 1, 2, 3};
    }
    const float m = op.misreg * ctx.long_edge;
    const auto r = [](float v) { return sat_i32(round_half_away(v)); };
    offsets_ = {{{r(m), r(0.0f * m)},
                 {r(-0.5f * m), r(0.87f * m)},
                 {r(-0.5f * m), r(-0.87f * m)},
                 {r(0.0f * m), r(0.0f * m)}}};
    const auto& lin = srgb_to_linear_table();
    paper_ = {lin[kPaper[0]], lin[kPaper[1]], lin[kPaper[2]]};
    gamma_ = 1.5707964f / cell_px_;
    const float q = clampf((cell_px_ - 2.0f) * 0.5f, 0.0f, 1.0f);
    fade_ = q * q * (3.0f - 2.0f * q);
  }

  uint32_t rows_per_band() const override { return 16; }
  void process_band(uint32_t y0, const Image& src, RowMut dst) const override;

 private:
  // How much of ink h covers the pixel centred at (px, py) in frame coordinates on its plate.
  float ink_amount(size_t h, float cov, float px, float py) const {
    if (cov <= 0.002f) return 0.0f;
    if (cov >= 0.998f) return 1.0f;
    const float cs = kAngles[h][0], sn = kAngles[h][1];
    const float a = (px * cs + py * sn) / cell_px_;
    const float b = (py * cs - px * sn) / cell_px_;
    const float s = spot(cos_, a, b);
    const float p = cov * 1024.0f;
    const size_t j = std::min<size_t>(size_t(p), 1023);
    const float theta = quantile_[j] + (p - float(j)) * (quantile_[j + 1] - quantile_[j]);
    const float ca = cos_turns(cos_, a - 0.25f), cb = cos_turns(cos_, b - 0.25f);
    const float g = std::sqrt(cb * cb + ca * ca);
    const float e = clampf((s - theta) / (std::max(g, 0.25f) * gamma_) + 0.5f, 0.0f, 1.0f);
    return (e - cov) * fade_ + cov;
  }

  // cos(2 pi t) from the table in four lanes, each exactly as cos_turns: the floor is the
  // truncation stepped down below negative values (|t| < 2^23; larger floats are whole already),
  // which differs from std::floor only in the sign of a zero the table read absorbs.
  v4f cos_turns4(v4f t) const {
    const v4f trunc = __builtin_convertvector(__builtin_convertvector(t, v4i), v4f);
    v4f fl = trunc > t ? trunc - splat4(1.0f) : trunc;
    const v4f mag = t < splat4(0.0f) ? -t : t;
    fl = mag >= splat4(8388608.0f) ? t : fl;
    const v4f p = (t - fl) * splat4(1024.0f);
    const v4i i = min4i(__builtin_convertvector(p, v4i), 1023);
    v4f lo, hi;
    for (int l = 0; l < 4; ++l) {
      lo[l] = cos_[size_t(i[l])];
      hi[l] = cos_[size_t(i[l]) + 1];
    }
    return lo + (p - __builtin_convertvector(i, v4f)) * (hi - lo);
  }

  // ink_amount for four pixels in the lanes, each lane the same steps.
  v4f ink_amount4(size_t h, v4f cov, v4f px, v4f py) const {
    const v4f cs = splat4(kAngles[h][0]), sn = splat4(kAngles[h][1]);
    const v4f cell = splat4(cell_px_);
    const v4f a = (px * cs + py * sn) / cell;
    const v4f b = (py * cs - px * sn) / cell;
    const v4f s = (cos_turns4(a) + cos_turns4(b)) * splat4(0.25f) + splat4(0.5f);
    v4f theta = splat4(0.0f);
    for (int l = 0; l < 4; ++l) {
      if (cov[l] <= 0.002f || cov[l] >= 0.998f) continue;  // the lane's result is fixed below
      const float p = cov[l] * 1024.0f;
      const size_t j = std::min<size_t>(size_t(p), 1023);
      theta[l] = quantile_[j] + (p - float(j)) * (quantile_[j + 1] - quantile_[j]);
    }
    const v4f ca = cos_turns4(a - splat4(0.25f)), cb = cos_turns4(b - splat4(0.25f));
    const v4f g = __builtin_ia32_sqrtps(cb * cb + ca * ca);
    const v4f v = (s - theta) / (max4(g, splat4(0.25f)) * splat4(gamma_)) + splat4(0.5f);
    v4f e = v > splat4(1.0f) ? splat4(1.0f) : v;
    e = v < splat4(0.0f) ? splat4(0.0f) : e;
    v4f amount = (e - cov) * splat4(fade_) + cov;
    amount = cov >= splat4(0.998f) ? splat4(1.0f) : amount;
    return cov <= splat4(0.002f) ? splat4(0.0f) : amount;
  }

  // The print of one pixel, and of four side by side.
  void print1(uint32_t x, uint32_t y, const Image& src, uint8_t* out) const;
  void print4(uint32_t x, uint32_t y, const Image& src, uint8_t* out) const;

  static v4i min4i(v4i a, int32_t b) {
    const v4i bv = {b, b, b, b};
    return bv < a ? bv : a;
  }

  const SeparationTable& table_;
  const std::array<Transmittance, 4>& inks_;
  const std::array<float, 1025>& cos_;
  const std::array<float, 1025>& quantile_;
  std::vector<size_t> order_;
  std::array<std::array<int32_t, 2>, 4> offsets_{};
  std::array<float, 3> paper_{};
  float cell_px_, origin_x_, origin_y_;
  float gamma_ = 0, fade_ = 0;  // spot slope per pixel; dot fade on fine screens
};

KernelResult HalftoneOp::prepare(const Image&, const RenderContext& ctx) const {
  return make_kernel<HalftoneKernel>(*this, ctx);
}

void HalftoneKernel::print1(uint32_t x, uint32_t y, const Image& src, uint8_t* out) const {
  std::array<float, 3> colour = paper_;
  for (const size_t ink : order_) {
    const auto [dx, dy] = offsets_[ink];
    const float cov = table_.coverage(clamped_pixel(src, int64_t(x) - dx, int64_t(y) - dy), ink);
    const float px = float(x) + origin_x_ + 0.5f - float(dx);
    const float py = float(y) + origin_y_ + 0.5f - float(dy);
    const float amount = ink_amount(ink, cov, px, py);
    for (size_t ch = 0; ch < 3; ++ch) colour[ch] *= inks_[ink][ch] * amount + (1.0f - amount);
  }
  for (size_t ch = 0; ch < 3; ++ch) out[ch] = linear_to_srgb8(colour[ch]);
}

void HalftoneKernel::print4(uint32_t x, uint32_t y, const Image& src, uint8_t* out) const {
  std::array<v4f, 3> colour{splat4(paper_[0]), splat4(paper_[1]), splat4(paper_[2])};
  const v4f xs = {float(x), float(x + 1), float(x + 2), float(x + 3)};
  for (const size_t ink : order_) {
    const auto [dx, dy] = offsets_[ink];
    v4f cov;
    for (int l = 0; l < 4; ++l) {
      cov[l] = table_.coverage(clamped_pixel(src, int64_t(x) + l - dx, int64_t(y) - dy), ink);
    }
    const v4f px = xs + splat4(origin_x_) + splat4(0.5f) - splat4(float(dx));
    const v4f py = splat4(float(y) + origin_y_ + 0.5f - float(dy));
    const v4f amount = ink_amount4(ink, cov, px, py);
    for (size_t ch = 0; ch < 3; ++ch) {
      colour[ch] *= splat4(inks_[ink][ch]) * amount + (splat4(1.0f) - amount);
    }
  }
  for (int l = 0; l < 4; ++l) {
    for (size_t ch = 0; ch < 3; ++ch) out[l * 3 + ch] = linear_to_srgb8(colour[ch][l]);
  }
}

void HalftoneKernel::process_band(uint32_t y0, const Image& src, RowMut dst) const {
  for_each_band_row(y0, src, dst, [&](uint32_t y, uint8_t* out) {
    uint32_t x = 0;
    for (; x + 4 <= src.width(); x += 4) print4(x, y, src, out + size_t(x) * 3);
    for (; x < src.width(); ++x) print1(x, y, src, out + size_t(x) * 3);
  });
}

OpResult build(ParamReader& p) {
  auto op = std::make_unique<HalftoneOp>();
  op->cell = float(std::clamp(p.number("screen") / 100.0, 0.001, 0.1));
  op->misreg = float(std::clamp(p.number("misregister") / 100.0, 0.0, 1.0)) * 0.003f;
  op->black = p.choice("inks") == "black";
  return op;
}

}  // namespace

const Filter& halftone_filter() {
  static const DefinedFilter f("halftone", make_schema, build);
  return f;
}

}  // namespace bw
