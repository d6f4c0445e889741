// bleach_bypass: the silver left in the film multiplies the colour image. A silver factor (the
// luminance raised to a contrast exponent around mid-grey) scales the channels after they have
// been pulled toward their luminance, and a soft shoulder in stops rolls the result into white.
// Both curves are baked into tables sampled on a square-root scale, dense in the shadows.

#include <algorithm>
#include <array>
#include <cmath>

#include "core/draw.hpp"
#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "bleach_bypass",
      .version = 2,
      .name = "bbName",
      .hint = "bbHint",
      .groups = {{"bleach",
                  "bbGroup",
                  {
                      slider("silver", "bbSilver", 0, 100, 1, 70, pct).with_hint("bbSilverHint"),
                      slider("color", "bbColor", 0, 100, 1, 45, pct).with_hint("bbColorHint"),
                      slider("exposure", "bbExposure", -2, 2, 0.1, 0,
                             {.unit = ParamUnit::Stops, .is_signed = true})
                          .with_hint("bbExposureHint"),
                  }}},
  };
}

constexpr size_t kSteps = 4096;
using Table = std::array<float, kSteps + 1>;

// Reads a table whose entry i stands for (i / 4096)^2 * top.
inline float read_sqrt_table(const Table& t, float v, float top) {
  const float u = std::min(std::sqrt(std::max(v, 0.0f) / top), 1.0f) * float(kSteps);
  const size_t k = std::min<size_t>(sat_u32(std::floor(u)), kSteps - 1);
  return t[k] + (t[k + 1] - t[k]) * (u - float(k));
}

class BleachOp final : public FilterOp {
 public:
  Table silver_table{};  // silver factor of a linear luminance
  float silver_max = 1;
  Table print_table{};  // output level (0..255, unrounded) of a linear channel value
  float print_max = 1;
  float color_share = 0;

  void map_pixels(Row src, RowMut dst) const override {
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      const Rgbf c = srgb8_to_linear(&src[x * 3]);
      const float y = (0.2126f * c.r + 0.7152f * c.g) + 0.0722f * c.b;
      const float silver = read_sqrt_table(silver_table, y, silver_max);
      const float ch[3] = {c.r, c.g, c.b};
      for (size_t i = 0; i < 3; ++i) {
        float a = (ch[i] - y) * color_share + y;
        a = std::max(a, 0.0f) * silver;
        dst[x * 3 + i] = sat_u8(read_sqrt_table(print_table, a, print_max) + 0.5f);
      }
    }
  }

  KernelResult prepare(const Image&, const RenderContext&) const override {
    return make_kernel<PixelKernel>(*this);
  }
};

OpResult build(ParamReader& p) {
  auto op = std::make_unique<BleachOp>();
  const float silver = float(p.number("silver") / 100.0);
  const float gain = std::exp2(float(p.number("exposure")));
  const float power = 0.8f * silver;
  const float shoulder = silver * 0.33f + 0.02f;
  constexpr float kWhite = 2.473931f;  // stops from mid-grey to white

  op->silver_max = 1.0f;
  for (size_t i = 0; i <= kSteps; ++i) {
    const float m = float(i) * 0x1p-12f;
    const float v = m * m * op->silver_max;
    op->silver_table[i] = v > 0.0f ? std::pow(v / 0.18f, power) * gain : 0.0f;
  }

  // The largest silver factor (at white) with one per cent headroom.
  op->print_max = std::pow(5.5555553f, power) * gain * 1.01f;
  const auto& enc = linear_to_srgb_table();
  for (size_t i = 0; i <= kSteps; ++i) {
    const float m = float(i) * 0x1p-12f;
    const float b = m * m * op->print_max;
    float level = 0.0f;
    if (b > 0.0f) {
      const float stops = soft_min(std::log2(b / 0.18f), kWhite, shoulder);
      const float lin = 0.18f * std::exp2(stops);
      if (lin >= 1.0f) {
        level = 255.0f;
      } else if (lin > 0.0f) {
        const float x = lin * 8192.0f;
        const size_t j = sat_u32(std::floor(x));
        level = enc[j] + (enc[j + 1] - enc[j]) * (x - float(j));
      }
    }
    op->print_table[i] = level;
  }
  op->color_share = float(p.number("color") / 100.0);
  return op;
}

}  // namespace

const Filter& bleach_bypass_filter() {
  static const DefinedFilter f("bleach_bypass", make_schema, build);
  return f;
}

}  // namespace bw
