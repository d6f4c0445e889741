// Film halation: light from the whole picture, with near-clipped pixels boosted, is blurred at a
// core and a tail width on a low-resolution grid anchored to the frame's lattice, weighted per
// channel and added in linear light, optionally divided back so flat areas keep their brightness.

#include <cmath>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/lowres.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

// Headroom is in stops, with the default 3 becoming a boost of 2^3 = 8 in build. The radius runs
// from 0.1 to 2 percent of the long edge, and red gets ten times the green and blue gain by
// default.
FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "halation_film",
      .version = 3,
      .name = "filmName",
      .hint = "filmHint",
      .groups =
          {
              {"light",
               "filmGroupLight",
               {slider("headroom", "filmHeadroom", 0, 6, 0.1, 3, {.unit = ParamUnit::Stops})
                    .with_hint("filmHeadroomHint")}},
              {"halo",
               "filmGroupHalo",
               {
                   slider("radius", "filmRadius", 0.1, 2, 0.1, 0.5, pct)
                       .with_hint("filmRadiusHint"),
                   slider("tail", "filmTail", 0, 100, 1, 50, pct).with_hint("filmTailHint"),
                   slider("strength", "filmStrength", 0, 100, 1, 50, pct)
                       .with_hint("filmStrengthHint"),
               }},
              {"layers",
               "filmGroupLayers",
               {
                   slider("gain_r", "filmGainR", 0, 100, 1, 100, pct).with_hint("filmLayersHint"),
                   slider("gain_g", "filmGainG", 0, 100, 1, 10, pct).with_hint("filmLayersHint"),
                   slider("gain_b", "filmGainB", 0, 100, 1, 10, pct).with_hint("filmLayersHint"),
               }},
              {"output",
               "filmGroupOutput",
               {checkbox("normalize", "filmNormalize", true).with_hint("filmNormalizeHint")}},
          },
  };
}

class HalationFilmKernel final : public RowKernel {
 public:
  HalationFilmKernel(LowResGrid grid, std::array<Map, 3> halo, std::array<float, 3> norm)
      : grid_(std::move(grid)), halo_(std::move(halo)), norm_(norm) {}

  void process_row(uint32_t y, Row src, RowMut dst) const override {
    // The row's grid tap is computed once and reused for every pixel of the row.
    const GridTap row = grid_.row_tap(y);
    const bool copy_ok = norm_[0] == 1.0f && norm_[1] == 1.0f && norm_[2] == 1.0f;
    const auto& lin = srgb_to_linear_table();
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      const uint8_t* s = src.data() + x * 3;
      uint8_t* d = dst.data() + x * 3;
      float h[3];
      for (int c = 0; c < 3; ++c) h[c] = grid_.sample(halo_[c], x, row);
      // With no glow and no divisor the input bytes are copied, so untouched pixels are not sent
      // through linear light and back.
      if (copy_ok && h[0] == 0.0f && h[1] == 0.0f && h[2] == 0.0f) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        continue;
      }
      // The glow is added to the linear source, then divided by the per-channel norm, which is 1
      // unless normalize is set.
      for (int c = 0; c < 3; ++c) d[c] = linear_to_srgb8((lin[s[c]] + h[c]) / norm_[c]);
    }
  }

 private:
  LowResGrid grid_;
  std::array<Map, 3> halo_;    // glow added to each linear channel
  std::array<float, 3> norm_;  // divisor per channel
};

class HalationFilmOp final : public FilterOp {
 public:
  HalationFilmOp(float white, float radius, float tail, float strength, std::array<float, 3> gains,
                 bool normalize)
      : white_(white),
        radius_(radius),
        tail_(tail),
        strength_(strength),
        gains_(gains),
        normalize_(normalize) {}

  uint32_t margin(float long_edge) const override {
    // No strength or a radius under a quarter pixel means prepare makes no glow, so no neighbours
    // are read.
    if (strength_ <= 0.0f) return 0;
    const float r = long_edge * radius_;
    if (r < 0.25f) return 0;
    const uint32_t cell = grid_cell(r * 0.25f);
    // Three tail sigmas (3 x 3r = 9r) plus one cell. For a long edge of 4000 and a radius of 0.5
    // percent, r = 20 and m = 180 + cell.
    const uint64_t m = uint64_t(sat_u32(std::ceil(9.0f * r))) + cell;
    // The tail blur's taps, read back bilinearly from whole cells.
    const uint64_t reach = lattice_margin(uint64_t(blur_radius((3.0f * r) / float(cell))), cell);
    // The larger of the two reaches, capped to fit 32 bits.
    return uint32_t(std::min<uint64_t>(std::max(m, reach), UINT32_MAX));
  }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    const float r = ctx.long_edge * radius_;
    const uint32_t cell = grid_cell(r * 0.25f);
    // The grid is anchored to the frame's origin, so a region render reads the same cells as the
    // full render.
    LowResGrid grid =
        LowResGrid::at_origin(src.width(), src.height(), cell, ctx.origin_x, ctx.origin_y);
    // Three maps, one per channel, are checked before any allocation; a failure returns the error
    // without rendering.
    if (auto mem = check_grid_memory(grid, 3); !mem) return std::unexpected(mem.error());

    // Same condition as margin, so no glow is made where no margin was requested.
    const bool glow = r >= 0.25f && strength_ > 0.0f;
    std::array<Map, 3> halo;
    if (glow) {
      std::array<Map, 3> light = downsample_halation_rgb(grid, src, white_);
      // Sigmas are in grid cells, since the blur runs on the low-resolution maps.
      const float core_sigma = r / float(cell), tail_sigma = (3.0f * r) / float(cell);
      // The channels side by side, each blurred at both widths and mixed on the pool.
      parallel_for_each_index(3, [&](size_t c) {
        // The copy for the core blur is taken before the channel's light is moved into the wide
        // map; reversing the order would blur an emptied map.
        Map narrow = light[c];
        gaussian_blur(narrow, grid.grid_w, grid.grid_h, core_sigma);
        Map wide = std::move(light[c]);
        gaussian_blur(wide, grid.grid_w, grid.grid_h, tail_sigma);
        const float weight = gains_[c] * strength_;
        parallel_for_each_range(narrow.size(), [&](size_t first, size_t end) {
          for (size_t i = first; i < end; ++i) {
            // Mixes the two widths by the tail share, then scales by gain x strength; with tail
            // 0.5 each blur contributes half.
            narrow[i] = (narrow[i] * (1.0f - tail_) + wide[i] * tail_) * weight;
          }
        });
        halo[c] = std::move(narrow);
      });
    } else {
      // Maps sized to the grid's cells, so the kernel's sampling has cells to read.
      for (auto& m : halo) m.resize(grid.cells());
    }
    std::array<float, 3> norm{1.0f, 1.0f, 1.0f};
    if (glow && normalize_) {
      // With strength 0.5 and a red gain of 1, red is divided by 1.5; with normalize off every
      // divisor stays 1.
      for (size_t c = 0; c < 3; ++c) norm[c] = strength_ * gains_[c] + 1.0f;
    }
    return make_kernel<HalationFilmKernel>(std::move(grid), std::move(halo), norm);
  }

 private:
  float white_;     // 2^headroom: the boost of a clipped pixel's light
  float radius_;    // core blur radius as a share of the frame's long edge
  float tail_;      // share of the wide blur in the glow
  float strength_;  // 0..1
  std::array<float, 3> gains_;
  bool normalize_;
};

OpResult build(ParamReader& p) {
  const auto pct = [&](std::string_view id) { return percent_f32(p.number(id)); };
  // Stops to a linear factor: 3 stops gives 8.
  const float white = std::exp2(float(p.number("headroom")));
  return std::make_unique<HalationFilmOp>(
      white, pct("radius"), pct("tail"), pct("strength"),
      std::array<float, 3>{pct("gain_r"), pct("gain_g"), pct("gain_b")}, p.flag("normalize"));
}

}  // namespace

// Constructed once, on the first call; later calls return the same filter.
const Filter& halation_film_filter() {
  static const DefinedFilter f("halation_film", make_schema, build);
  return f;
}

}  // namespace bw
