// Tilt-shift miniature: a sharp band along a focus line, blur growing with the distance from it.
// Four progressively blurred low-resolution copies of the picture (linear light), on the frame's
// cell lattice, are blended by a smoothstep of the distance; an optional saturation boost covers
// the whole frame.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/filter.hpp"
#include "core/gamma.hpp"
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
      .id = "tilt_shift",
      .version = 1,
      .name = "tsName",
      .hint = "tsHint",
      .groups =
          {{"focus",
            "tsGroup",
            {
                slider("position", "tsPosition", 0, 100, 1, 55, pct).with_hint("tsPositionHint"),
                slider("angle", "tsAngle", -90, 90, 1, 0,
                       {.unit = ParamUnit::Degrees, .is_signed = true})
                    .with_hint("tsAngleHint"),
                slider("band", "tsBand", 0, 60, 1, 10, pct).with_hint("tsBandHint"),
                slider("transition", "tsTransition", 1, 60, 1, 20, pct)
                    .with_hint("tsTransitionHint"),
                slider("blur", "tsBlur", 0, 3, 0.1, 1, pct).with_hint("tsBlurHint"),
                slider("saturation", "tsSaturation", 0, 100, 1, 20, pct)
                    .with_hint("tsSaturationHint"),
            }}},
  };
}

constexpr size_t kLevels = 4;

// One blurred copy of the picture: linear R, G, B cell maps on its grid.
struct TiltShiftLevel {
  LowResGrid grid;
  std::array<Map, 3> maps;
};

struct Geometry {
  float focus_x = 0, focus_y = 0;    // a point of the focus line, in rendered-picture pixels
  float normal_x = 0, normal_y = 1;  // unit normal of the focus line
  float half_band = 0;               // half the sharp band, pixels
  float transition_px = 1;           // width of the transition, pixels
};

class TiltShiftKernel final : public RowKernel {
 public:
  TiltShiftKernel(std::vector<TiltShiftLevel> levels, Geometry g, float saturation)
      : levels_(std::move(levels)), g_(g), saturation_(saturation) {}

  void process_row(uint32_t y, Row src, RowMut dst) const override {
    const auto& lin = srgb_to_linear_table();
    std::array<GridTap, kLevels> rows{};
    for (size_t k = 0; k < levels_.size(); ++k) rows[k] = levels_[k].grid.row_tap(y);
    const float py = (float(y) + 0.5f) - g_.focus_y;
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      const uint8_t* s = src.data() + x * 3;
      uint8_t* d = dst.data() + x * 3;
      const std::array<float, 3> l{lin[s[0]], lin[s[1]], lin[s[2]]};
      std::array<float, 3> c = l;
      if (!levels_.empty()) {
        const float dist =
            std::fabs(((float(x) + 0.5f) - g_.focus_x) * g_.normal_x + py * g_.normal_y);
        const float u = clampf((dist - g_.half_band) / g_.transition_px, 0.0f, 1.0f);
        const float t = (3.0f - 2.0f * u) * (u * u) * 4.0f;
        if (t > 0.0f) {
          const size_t w = std::min(size_t(t), size_t(3));
          const float f = t - float(w);
          for (size_t ch = 0; ch < 3; ++ch) {
            const float a = w == 0 ? l[ch] : level_sample(w - 1, ch, x, rows[w - 1]);
            const float b = level_sample(w, ch, x, rows[w]);
            c[ch] = a + (b - a) * f;
          }
        }
      }
      if (saturation_ > 0.0f) {
        const float luma = 0.0722f * c[2] + (0.7152f * c[1] + 0.2126f * c[0]);
        for (float& v : c) v = std::max((v - luma) * (1.0f + saturation_) + luma, 0.0f);
      }
      if (c == l) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
      } else {
        for (size_t ch = 0; ch < 3; ++ch) d[ch] = linear_to_srgb8(c[ch]);
      }
    }
  }

 private:
  float level_sample(size_t k, size_t ch, size_t x, const GridTap& row) const {
    return levels_[k].grid.sample(levels_[k].maps[ch], x, row);
  }

  std::vector<TiltShiftLevel> levels_;  // growing blur; empty when the blur is too small
  Geometry g_;
  float saturation_;
};

class TiltShiftOp final : public FilterOp {
 public:
  TiltShiftOp(float position, float angle, float band, float transition, float blur,
              float saturation)
      : position_(position),
        angle_(angle),
        band_(band),
        transition_(transition),
        blur_(blur),
        saturation_(saturation) {}

  // The level's blur sigma and cell size, for the largest sigma x.
  static float level_sigma(size_t k, float x) { return (float(k + 1) * x) * 0.25f; }
  static uint32_t level_cell(float sigma) { return grid_cell(0.25f * sigma); }

  // Three sigmas of the strongest level plus one of its cells, and at least every level's blur
  // taps, read back bilinearly from whole cells.
  uint32_t margin(float long_edge) const override {
    const float x = long_edge * blur_;
    if (!(x >= 0.5f)) return 0;
    uint64_t m = uint64_t(sat_u32(std::ceil(3.0f * x))) + grid_cell(x * 0.25f);
    for (size_t k = 0; k < kLevels; ++k) {
      const float sigma = level_sigma(k, x);
      const uint32_t cell = level_cell(sigma);
      m = std::max(m, lattice_margin(uint64_t(blur_radius(sigma / float(cell))), cell));
    }
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
  }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    const float s = ctx.long_edge;
    const float sigma_max = blur_ * s;
    std::vector<TiltShiftLevel> levels;
    if (sigma_max >= 0.5f) {
      levels.resize(kLevels);
      std::array<float, kLevels> sigmas{};
      for (size_t k = 0; k < kLevels; ++k) {
        sigmas[k] = level_sigma(k, sigma_max);
        levels[k].grid = LowResGrid::at_origin(src.width(), src.height(), level_cell(sigmas[k]),
                                               ctx.origin_x, ctx.origin_y);
        if (auto mem = check_grid_memory(levels[k].grid, 3); !mem) {
          return std::unexpected(mem.error());
        }
      }
      // The levels and their channels are independent: all of them go to the pool at once.
      parallel_for_each_index(kLevels, [&](size_t k) {
        TiltShiftLevel& level = levels[k];
        level.maps = downsample_linear_rgb(level.grid, src);
        const float sigma = sigmas[k] / float(level.grid.cell_x);
        parallel_for_each_index(3, [&](size_t c) {
          gaussian_blur(level.maps[c], level.grid.grid_w, level.grid.grid_h, sigma);
        });
      });
    }
    const Geometry g{
        .focus_x = 0.5f * ctx.frame_width - ctx.origin_x,
        .focus_y = position_ * ctx.frame_height - ctx.origin_y,
        .normal_x = -std::sin(angle_),
        .normal_y = std::cos(angle_),
        .half_band = (band_ * s) * 0.5f,
        .transition_px = s * transition_,
    };
    return make_kernel<TiltShiftKernel>(std::move(levels), g, saturation_);
  }

 private:
  float position_;    // focus height, share of the frame height
  float angle_;       // radians
  float band_;        // sharp band, share of the long edge
  float transition_;  // share of the long edge
  float blur_;        // largest sigma, share of the long edge
  float saturation_;  // 0..1
};

OpResult build(ParamReader& p) {
  const auto pct = [&](std::string_view id) { return percent_f32(p.number(id)); };
  return std::make_unique<TiltShiftOp>(pct("position"), hue_radians(p.number("angle")), pct("band"),
                                       std::max(pct("transition"), 0.001f), pct("blur"),
                                       pct("saturation"));
}

}  // namespace

const Filter& tilt_shift_filter() {
  static const DefinedFilter f("tilt_shift", make_schema, build);
  return f;
}

}  // namespace bw
