// auto_levels: a white balance in linear light followed by a levels stretch between percentiles,
// both measured once on the whole picture and folded into one table per channel.

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/parallel.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "auto_levels",
      .version = 1,
      .name = "autName",
      .hint = "autHint",
      .groups = {
          {"balance",
           "autBalanceGroup",
           {select("balance", "autBalance",
                   {{"neutral", "autNeutral"},
                    {"gray_world", "autGrayWorld"},
                    {"bright", "autBright"},
                    {"off", "autOff"}},
                   "neutral")
                .with_hint("autBalanceHint"),
            slider("balance_strength", "autStrength", 0, 100, 1, 100, pct)
                .with_hint("autBalanceStrengthHint")}},
          {"levels",
           "autLevelsGroup",
           {select("levels", "autLevels",
                   {{"luma", "autLuma"}, {"channels", "autChannels"}, {"off", "autOff"}}, "luma")
                .with_hint("autLevelsHint"),
            slider("clip", "autClip", 0, 2, 0.05, 0.1, pct).with_hint("autClipHint"),
            slider("levels_strength", "autStrength", 0, 100, 1, 100, pct)
                .with_hint("autLevelsStrengthHint")}},
      }};
}

using Tables = std::array<std::array<uint8_t, 256>, 3>;

enum : uint8_t { kLevelsLuma = 0, kLevelsChannels = 1, kLevelsOff = 2 };
enum : uint8_t { kBalanceNeutral = 0, kBalanceGrayWorld = 1, kBalanceBright = 2, kBalanceOff = 3 };

struct Settings {
  // Fraction of pixels clipped at each end of a channel, kept between 0 and 0.02 by build.
  double clip = 0;
  float balance_strength = 1;
  float levels_strength = 1;
  uint8_t levels_mode = kLevelsLuma;
  uint8_t balance_mode = kBalanceNeutral;
};

Tables compute_tables(const Image& img, const Settings& s);

class AutoLevelsKernel final : public RowKernel {
 public:
  // Borrows the op's tables, or owns tables measured for this render alone.
  explicit AutoLevelsKernel(const Tables* shared) : t_(shared) {}
  // own_ is declared before t_, so it is built first and t_ can point into it. Copying is deleted
  // because a copy would point at the original's tables.
  explicit AutoLevelsKernel(Tables own) : own_(own), t_(&*own_) {}
  AutoLevelsKernel(const AutoLevelsKernel&) = delete;
  AutoLevelsKernel& operator=(const AutoLevelsKernel&) = delete;
  void process_row(uint32_t, Row src, RowMut dst) const override;

 private:
  std::optional<Tables> own_;
  const Tables* t_;
};

class AutoLevelsOp final : public FilterOp {
 public:
  explicit AutoLevelsOp(Settings s) : s_(s) {}

  void map_pixels(Row src, RowMut dst) const override {
    // Before analyze has run, the base class's own map_pixels is used.
    if (!lut_) return FilterOp::map_pixels(src, dst);
    // A temporary kernel borrows the measured tables; the row index plays no part in the lookup.
    AutoLevelsKernel(&*lut_).process_row(0, src, dst);
  }
  std::expected<void, CoreError> analyze(const Image& input) override {
    // The whole input is measured once, so every later prepare call, and so every tile, shares one
    // balance and stretch.
    lut_ = compute_tables(input, s_);
    return {};
  }
  bool needs_analysis() const override { return true; }
  KernelResult prepare(const Image& src, const RenderContext&) const override {
    // Without an analysis the step measures whatever it is given.
    if (lut_) return make_kernel<AutoLevelsKernel>(&*lut_);
    // Without an analysis, only the image handed to this call is measured, so separate tiles can
    // get different tables.
    return make_kernel<AutoLevelsKernel>(compute_tables(src, s_));
  }

 private:
  Settings s_;
  std::optional<Tables> lut_;
};

OpResult build(ParamReader& params) {
  Settings s;
  const std::string_view balance = params.choice("balance");
  s.balance_mode = balance == "off"          ? kBalanceOff
                   : balance == "bright"     ? kBalanceBright
                   : balance == "gray_world" ? kBalanceGrayWorld
                                             : kBalanceNeutral;
  const std::string_view levels = params.choice("levels");
  s.levels_mode = levels == "off"        ? kLevelsOff
                  : levels == "channels" ? kLevelsChannels
                                         : kLevelsLuma;
  // Clip is clamped from percent to a fraction between 0 and 0.02.
  s.clip = std::min(std::max(params.number("clip") / 100.0, 0.0), 0.02);
  s.balance_strength = clampf(percent_f32(params.number("balance_strength")), 0.0f, 1.0f);
  s.levels_strength = clampf(percent_f32(params.number("levels_strength")), 0.0f, 1.0f);
  return std::make_unique<AutoLevelsOp>(s);
}

// --- measurement ---

using ChannelHist = std::array<uint64_t, 256>;
// A fixed chunk size keeps the partial sums independent of the worker count.
constexpr size_t kChunk = 4096;

// Splits [0, n) into about four pieces per worker.
size_t piece_count(size_t n) { return std::max<size_t>(1, std::min(n, pool_threads() * 4)); }

std::array<ChannelHist, 3> channel_histograms(const Image& img) {
  const size_t rows = img.height();
  // At least one piece, even for zero rows. The rows * p / pieces boundaries cover every row
  // exactly once.
  const size_t pieces = piece_count(rows);
  std::vector<std::array<ChannelHist, 3>> partial(pieces);
  parallel_for_each_index(pieces, [&](size_t p) {
    auto& h = partial[p];
    h = {};
    for (size_t y = rows * p / pieces; y < rows * (p + 1) / pieces; ++y) {
      const auto row = img.row(uint32_t(y));
      for (size_t i = 0; i < row.size(); i += 3) {
        ++h[0][row[i]];
        ++h[1][row[i + 1]];
        ++h[2][row[i + 2]];
      }
    }
  });
  std::array<ChannelHist, 3> total{};
  for (const auto& h : partial) {
    for (size_t c = 0; c < 3; ++c) {
      for (size_t k = 0; k < 256; ++k) total[c][k] += h[c][k];
    }
  }
  return total;
}

struct Sample {
  uint8_t r, g, b;
};

// About 2^20 pixels on a regular grid, in row order.
std::vector<Sample> gather_samples(const Image& img) {
  const uint32_t w = img.width(), h = img.height();
  // The step is ceil(sqrt(w * h / 2^20)). Example: 4000 x 3000 gives sqrt(11.44), rounded up to 4,
  // then start 2, 1000 columns and 750 rows, for 750000 samples.
  const double step_d = std::ceil(std::sqrt(double(w) * double(h) * 9.5367431640625e-7));
  const uint32_t step = std::max<uint32_t>(1, uint32_t(step_d));
  const uint32_t start = step / 2;
  // Counts the positions start, start + step, and so on that fall below the edge, and is zero when
  // start is already past it.
  const size_t nx = start < w ? (w - start + step - 1) / step : 0;
  const size_t ny = start < h ? (h - start + step - 1) / step : 0;
  std::vector<Sample> out(nx * ny);
  parallel_for_each_index(ny, [&](size_t j) {
    const auto row = img.row(uint32_t(start + j * step));
    for (size_t i = 0; i < nx; ++i) {
      const size_t x = (start + i * step) * 3;
      out[j * nx + i] = {row[x], row[x + 1], row[x + 2]};
    }
  });
  return out;
}

bool valid(const Sample& s) {
  // A sample counts only when every channel lies between 8 and 250.
  auto ok = [](uint8_t v) { return v >= 8 && v <= 250; };
  return ok(s.r) && ok(s.g) && ok(s.b);
}

float luminance(const Rgbf& c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }

struct Sums {
  double r = 0, g = 0, b = 0, w = 0;
};

// Sums each chunk of samples in parallel and adds the chunks in order, so the result does not
// depend on how many workers there are.
template <typename Weight>
Sums weighted_sums(const std::vector<Sample>& samples, Weight weight) {
  const size_t chunks = (samples.size() + kChunk - 1) / kChunk;
  std::vector<Sums> partial(chunks);
  parallel_for_each_index(chunks, [&](size_t c) {
    Sums s;
    const size_t end = std::min(samples.size(), (c + 1) * kChunk);
    for (size_t i = c * kChunk; i < end; ++i) {
      if (!valid(samples[i])) continue;
      const Rgbf lin = srgb8_to_linear(&samples[i].r);
      const float w = weight(lin);
      // Samples with zero weight add nothing, including to the weight total.
      if (w == 0.0f) continue;
      s.r += double(w) * double(lin.r);
      s.g += double(w) * double(lin.g);
      s.b += double(w) * double(lin.b);
      s.w += double(w);
    }
    partial[c] = s;
  });
  Sums total;
  for (const Sums& s : partial) {
    total.r += s.r;
    total.g += s.g;
    total.b += s.b;
    total.w += s.w;
  }
  return total;
}

// The luminance above which the brightest one per cent of the valid samples lie, or none when
// there are no valid samples.
std::optional<float> bright_threshold(const std::vector<Sample>& samples) {
  constexpr size_t kBins = 4096;
  const size_t chunks = (samples.size() + kChunk - 1) / kChunk;
  std::vector<std::vector<uint64_t>> partial(chunks);
  parallel_for_each_index(chunks, [&](size_t c) {
    std::vector<uint64_t> h(kBins, 0);
    const size_t end = std::min(samples.size(), (c + 1) * kChunk);
    for (size_t i = c * kChunk; i < end; ++i) {
      if (!valid(samples[i])) continue;
      const float y = luminance(srgb8_to_linear(&samples[i].r));
      // Luminance is binned in 1/4096 steps, and a value of 1.0 falls into the last bin.
      ++h[std::min<size_t>(sat_u32(y * 4096.0f), kBins - 1)];
    }
    partial[c] = std::move(h);
  });
  std::vector<uint64_t> hist(kBins, 0);
  uint64_t n = 0;
  for (const auto& h : partial) {
    for (size_t k = 0; k < kBins; ++k) hist[k] += h[k];
  }
  for (uint64_t v : hist) n += v;
  if (n == 0) return std::nullopt;
  // The target is 1 percent of the valid samples, rounded up and at least 1; for 750000 samples
  // that is 7500. The walk runs from the brightest bin down.
  const uint64_t target = std::max<uint64_t>(1, uint64_t(std::ceil(double(n) * 0.01)));
  uint64_t run = 0;
  size_t bin = 0;
  for (size_t i = kBins; i-- > 0;) {
    run += hist[i];
    if (run >= target) {
      bin = i;
      break;
    }
  }
  // The result is the lower edge of the bin where the running count from the top first reaches the
  // target.
  return float(bin) / 4096.0f;
}

Rgbf balance_gains(const Image& img, const Settings& s) {
  const Rgbf unit{1, 1, 1};
  if (s.balance_mode == kBalanceOff) return unit;
  const std::vector<Sample> samples = gather_samples(img);
  Sums sums;
  switch (s.balance_mode) {
    case kBalanceNeutral:
      sums = weighted_sums(samples, [](const Rgbf& c) {
        const Lab lab = linear_to_oklab(c.r, c.g, c.b);
        // The weight is a Gaussian of the squared Oklab chroma, falling to 1/e at a chroma of
        // 0.025, so near-neutral samples dominate.
        return std::exp(-(lab.a * lab.a + lab.b * lab.b) / 0.000625f);
      });
      break;
    case kBalanceGrayWorld:
      sums = weighted_sums(samples, [](const Rgbf&) { return 1.0f; });
      break;
    default: {
      const auto t = bright_threshold(samples);
      if (!t) return unit;
      sums = weighted_sums(samples,
                           [t = *t](const Rgbf& c) { return luminance(c) >= t ? 1.0f : 0.0f; });
      break;
    }
  }
  // No weighted samples, or a NaN total, leaves the colours unchanged.
  if (!(sums.w > 0)) return unit;
  const Rgbf m{float(sums.r / sums.w), float(sums.g / sums.w), float(sums.b / sums.w)};
  // Any mean channel near zero would make its gain blow up, so no balance is applied.
  if (!(m.r > 1e-6f && m.g > 1e-6f && m.b > 1e-6f)) return unit;
  const float y = luminance(m);
  // Each gain moves its channel mean toward gray at the mean's luminance, and strength acts as an
  // exponent (0 gives gains of 1). Example: m = (0.3, 0.2, 0.1) gives y of about 0.2140 and gains
  // of 0.713, 1.070 and 2.140 at full strength.
  return {std::pow(y / m.r, s.balance_strength), std::pow(y / m.g, s.balance_strength),
          std::pow(y / m.b, s.balance_strength)};
}

// Byte k of a channel after the white balance, on the 0..255 scale and unrounded.
float balanced(uint8_t k, float gain) {
  // The same interpolated encoding as elsewhere: v below 1 keeps i at most 8191.
  const float v = srgb8_to_linear(k) * gain;
  if (v <= 0.0f) return 0.0f;
  if (v >= 1.0f) return 255.0f;
  const auto& t = linear_to_srgb_table();
  const float x = v * 8192.0f;
  const auto i = size_t(x);
  return t[i] + (t[i + 1] - t[i]) * (x - float(i));
}

// The first byte at which the running count reaches the fraction q of the pixels.
uint8_t quantile_bin(const ChannelHist& h, double q) {
  uint64_t n = 0;
  for (uint64_t v : h) n += v;
  // An empty histogram gives 0 for low quantiles and 255 for high ones.
  if (n == 0) return q < 0.5 ? 0 : 255;
  // The small epsilon stops an exact product from rounding up one count. Example: n = 1000 and q =
  // 0.999 give a target of 999.
  const double t = std::ceil(double(n) * q - 1e-9);
  uint64_t target = t <= 0 ? 0 : std::min(n, uint64_t(t));
  // A target of at least 1 makes q = 0 return the first occupied byte, not byte 0.
  if (target == 0) target = 1;
  uint64_t run = 0;
  for (size_t k = 0; k < 256; ++k) {
    run += h[k];
    if (run >= target) return uint8_t(k);
  }
  return 255;
}

Tables compute_tables(const Image& img, const Settings& s) {
  const auto hist = channel_histograms(img);
  const Rgbf g = balance_gains(img, s);
  const std::array<float, 3> gains{g.r, g.g, g.b};

  std::array<float, 3> black{0, 0, 0}, white{255, 255, 255};
  if (s.levels_mode != kLevelsOff) {
    // Percentiles come from the unbalanced histogram and then pass through the balance.
    std::array<float, 3> lo{}, hi{};
    for (size_t c = 0; c < 3; ++c) {
      // Each percentile byte goes through that channel's balance, so the black and white points
      // sit on the balanced scale.
      lo[c] = balanced(quantile_bin(hist[c], s.clip), gains[c]);
      hi[c] = balanced(quantile_bin(hist[c], 1.0 - s.clip), gains[c]);
    }
    if (s.levels_mode == kLevelsChannels) {
      black = lo;
      white = hi;
    } else {
      // One pair of points for all channels keeps the balance between them.
      const float b = std::min({lo[0], lo[1], lo[2]});
      const float w = std::max({hi[0], hi[1], hi[2]});
      black = {b, b, b};
      white = {w, w, w};
    }
  }

  Tables t{};
  for (size_t c = 0; c < 3; ++c) {
    // A range of at least 8 limits the stretch to about 255 / 8, roughly 32 times, on nearly flat
    // images.
    const float range = std::max(white[c] - black[c], 8.0f);
    for (size_t k = 0; k < 256; ++k) {
      const float v = balanced(uint8_t(k), gains[c]);
      // levels_strength blends between the balanced value and the stretched one. Example: black
      // 10, white 240 and v 125 give 115 / 230 * 255 = 127.5 at full strength.
      t[c][k] = level_to_byte(((v - black[c]) / range * 255.0f - v) * s.levels_strength + v);
    }
  }
  return t;
}

void AutoLevelsKernel::process_row(uint32_t, Row src, RowMut dst) const {
  // Rounded down to whole pixels, so any partial triplet in dst is left untouched.
  const size_t n = std::min(src.size(), dst.size()) / 3 * 3;
  const Tables& t = *t_;
  for (size_t i = 0; i < n; i += 3) {
    dst[i] = t[0][src[i]];
    dst[i + 1] = t[1][src[i + 1]];
    dst[i + 2] = t[2][src[i + 2]];
  }
}

}  // namespace

const Filter& auto_levels_filter() {
  static const DefinedFilter f("auto_levels", make_schema, build);
  return f;
}

}  // namespace bw
