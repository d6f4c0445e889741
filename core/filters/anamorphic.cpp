// Anamorphic streaks: the light-source map is smeared along its rows with a long tail and a short
// core, blurred down its columns, optionally joined by an oval glow, and added, tinted, to the
// linear source colour. All spatial work runs on a grid of cells up to 8 x 32 pixels on the frame's
// lattice.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/lights.hpp"
#include "core/lowres.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "anamorphic",
      .version = 2,
      .name = "anaName",
      .hint = "anaHint",
      .groups =
          {
              {"sources", "lgtGroup", light_source_params()},
              {"streak",
               "anaGroupStreak",
               {
                   slider("length", "anaLength", 1, 100, 1, 15, pct).with_hint("anaLengthHint"),
                   slider("thickness", "anaThickness", 0.05, 1, 0.05, 0.15, pct)
                       .with_hint("anaThicknessHint"),
                   slider("core", "anaCore", 0, 100, 1, 65, pct).with_hint("anaCoreHint"),
                   slider("glow", "anaGlow", 0, 100, 1, 30, pct).with_hint("anaGlowHint"),
                   slider("strength", "anaStrength", 0, 100, 1, 30, pct)
                       .with_hint("anaStrengthHint"),
                   hue("hue", "anaHue", 228,
                       {{"anaChipBlue", 228},
                        {"anaChipCyan", 190},
                        {"anaChipViolet", 260},
                        {"anaChipAmber", 35}})
                       .with_hint("anaHueHint"),
                   slider("saturation", "anaSat", 0, 100, 1, 95, pct).with_hint("anaSatHint"),
               }},
          },
  };
}

// The streak colour: the hue at the given saturation (mixed with white), scaled to luminance 1 so
// the streak's brightness does not depend on its colour.
std::array<float, 3> streak_tint(float hue_deg, float saturation) {
  float h = std::fmod(hue_deg, 360.0f);
  if (h < 0.0f) h += 360.0f;
  h /= 60.0f;
  const float s = clampf(saturation, 0.0f, 1.0f);
  float h2 = std::fmod(h, 2.0f);
  if (h2 < 0.0f) h2 += 2.0f;
  const float x = s * (1.0f - std::fabs(h2 - 1.0f));
  std::array<float, 3> c;
  switch (sat_i32(h)) {
    case 0:
      c = {s, x, 0.0f};
      break;
    case 1:
      c = {x, s, 0.0f};
      break;
    case 2:
      c = {0.0f, s, x};
      break;
    case 3:
      c = {0.0f, x, s};
      break;
    case 4:
      c = {x, 0.0f, s};
      break;
    default:
      c = {s, 0.0f, x};
      break;
  }
  for (float& v : c) v += 1.0f - s;
  const float l = 0.2126f * c[0] + 0.7152f * c[1] + 0.0722f * c[2];
  const float inv = std::max(l, 0.001f);
  for (float& v : c) v /= inv;
  return c;
}

class AnamorphicKernel final : public RowKernel {
 public:
  AnamorphicKernel(LowResGrid grid, Map streak, std::array<float, 3> tint)
      : grid_(std::move(grid)), streak_(std::move(streak)), tint_(tint) {}

  void process_row(uint32_t y, Row src, RowMut dst) const override {
    const auto& lin = srgb_to_linear_table();
    const GridTap row = grid_.row_tap(y);
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      const uint8_t* s = src.data() + x * 3;
      uint8_t* d = dst.data() + x * 3;
      const float light = grid_.sample(streak_, x, row);
      if (!(light > 0.0f)) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        continue;
      }
      for (size_t c = 0; c < 3; ++c) d[c] = linear_to_srgb8(lin[s[c]] + tint_[c] * light);
    }
  }

 private:
  LowResGrid grid_;
  Map streak_;  // linear light added per cell, before the tint
  std::array<float, 3> tint_;
};

class AnamorphicOp final : public LightSourceOp {
 public:
  AnamorphicOp(LightSourceSettings sources, float length, float thickness, float core, float glow,
               float strength, std::array<float, 3> tint)
      : LightSourceOp(sources),
        length_(length),
        thickness_(thickness),
        core_(core),
        glow_(glow),
        strength_(strength),
        tint_(tint) {}

  // Cells a tenth of an eighth of the tail long (at most 8 px) and a quarter of the thickness
  // tall (at most 32 px).
  uint32_t cell_x(float s) const {
    return std::clamp(sat_u32(std::floor(0.1f * length_ * s * 0.125f)), 1u, 8u);
  }
  uint32_t cell_y(float s) const {
    return std::clamp(sat_u32(std::floor(s * thickness_ * 0.25f)), 1u, 32u);
  }

  uint32_t margin(float long_edge) const override {
    const auto [mx, my] = margin_xy(long_edge);
    return std::max(mx, my);
  }

  // Vertically every blur's taps, read back bilinearly from whole cells. Along the rows the glow's
  // taps, and the tail beyond the light map's box: the smear reaches farther, and a region lacks
  // only the light farther away. Five e-foldings, and one more for each factor e of the boost, so
  // a boosted light's streak has faded as far as an unboosted one's.
  std::pair<uint32_t, uint32_t> margin_xy(float s) const override {
    if (!(strength_ > 0.0f)) return {0, 0};
    const bool g = glow_ > 0.0f;
    const uint32_t cx = cell_x(s), cy = cell_y(s);
    const uint64_t r = sat_u32(std::ceil(sources_.size * s));
    const float folds = 5.0f + light_stops(sources_) * 0.6931472f;
    const uint64_t smear = sat_u32(std::ceil(folds * length_ * s));
    const uint64_t tail_x = std::max<uint64_t>(smear, sat_u32(std::ceil((g ? 0.036f : 0.0f) * s)));
    const uint64_t tail_y = sat_u32(std::ceil(std::max(thickness_, g ? 0.004f : 0.0f) * 3.0f * s));
    const size_t box_x = light_box_radius(sources_, s, cx),
                 box_y = light_box_radius(sources_, s, cy);
    const size_t glow_x = g ? line_blur_radius(0.012f * s / float(cx)) : 0;
    const size_t glow_y = g ? line_blur_radius(0.004f * s / float(cy)) : 0;
    const size_t streak_y = line_blur_radius((thickness_ * s) / float(cy));
    const uint64_t mx = std::max(
        {cx + r + tail_x, lattice_margin(box_x + glow_x, cx), lattice_margin(box_x, cx) + smear});
    const uint64_t my =
        std::max(cy + r + tail_y, lattice_margin(box_y + std::max(glow_y, streak_y), cy));
    const auto sum = [](uint64_t v) { return uint32_t(std::min<uint64_t>(v, UINT32_MAX)); };
    return {sum(mx), sum(my)};
  }

  bool active() const override { return strength_ > 0.0f; }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    if (!(strength_ > 0.0f)) return make_kernel<CopyKernel>();
    const float s = ctx.long_edge;
    const uint32_t cx = cell_x(s), cy = cell_y(s);
    LowResGrid grid =
        LowResGrid::at_origin_xy(src.width(), src.height(), cx, cy, ctx.origin_x, ctx.origin_y);
    if (auto mem = check_grid_memory(grid, 2); !mem) return std::unexpected(mem.error());
    const size_t gw = grid.grid_w, gh = grid.grid_h;

    Map map = light_map(sources_, src, grid, s);
    Map glow_map;
    if (glow_ > 0.0f) {
      glow_map = map;
      gaussian_blur_h(glow_map, gw, 0.012f * s / float(cx));
      gaussian_blur_v(glow_map, gw, gh, 0.004f * s / float(cy));
    }
    gaussian_blur_v(map, gw, gh, (thickness_ * s) / float(cy));

    const float k_long = std::exp(-float(cx) / (s * length_));
    const float k_short = std::exp(float(cx) / (s * length_ * -0.1f));
    parallel_for_each_range(gh, [&](size_t first, size_t end) {
      std::vector<float> light(gw), short_tail(gw);
      for (size_t y = first; y < end; ++y) {
        const std::span<float> row(map.data() + y * gw, gw);
        std::copy(row.begin(), row.end(), light.begin());
        exp_smear_n<2>(light, {short_tail.data(), row.data()}, {k_short, k_long});
        for (size_t x = 0; x < gw; ++x) {
          row[x] = (row[x] * (1.0f - core_) + short_tail[x] * core_) * (1.0f - glow_) * strength_;
        }
      }
    });
    if (glow_ > 0.0f) {
      const float w = strength_ * glow_;
      parallel_for_each_index(gh, [&](size_t y) {
        for (size_t i = y * gw; i < (y + 1) * gw; ++i) map[i] += w * glow_map[i];
      });
    }
    return make_kernel<AnamorphicKernel>(std::move(grid), std::move(map), tint_);
  }

 private:
  float length_;     // e-folding distance of the tail, share of the long edge
  float thickness_;  // vertical sigma, share of the long edge
  float core_;       // share of the streak in the short core
  float glow_;       // share of the light in the oval glow
  float strength_;   // share of a light that goes into its streak
  std::array<float, 3> tint_;
};

OpResult build(ParamReader& p) {
  const auto pct = [&](std::string_view id) { return percent_f32(p.number(id)); };
  return std::make_unique<AnamorphicOp>(LightSourceSettings::from_params(p), pct("length"),
                                        pct("thickness"), pct("core"), pct("glow"), pct("strength"),
                                        streak_tint(float(p.number("hue")), pct("saturation")));
}

}  // namespace

const Filter& anamorphic_filter() {
  static const DefinedFilter f("anamorphic", make_schema, build);
  return f;
}

}  // namespace bw
