// Diffraction spikes: for each pair of opposite rays the blurred light-source map is turned so the
// ray runs along the rows, smeared both ways (a long tail and a short core, per colour channel so
// red can reach farther than blue), turned back and accumulated into one map per channel.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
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
      .id = "diffraction",
      .version = 1,
      .name = "difName",
      .hint = "difHint",
      .groups =
          {
              {"sources", "lgtGroup", light_source_params()},
              {"rays",
               "difGroup",
               {
                   select("count", "difCount",
                          {{"4", "difCount4"}, {"6", "difCount6"}, {"8", "difCount8"}}, "6")
                       .with_hint("difCountHint"),
                   slider("rotation", "difRotation", 0, 180, 1, 15,
                          {.unit = ParamUnit::Degrees, .wrap = true})
                       .with_hint("difRotationHint"),
                   slider("length", "difLength", 1, 50, 1, 8, pct).with_hint("difLengthHint"),
                   slider("thickness", "difThickness", 0.05, 0.5, 0.05, 0.1, pct)
                       .with_hint("difThicknessHint"),
                   slider("strength", "difStrength", 0, 100, 1, 30, pct)
                       .with_hint("difStrengthHint"),
                   slider("dispersion", "difDispersion", 0, 100, 1, 30, pct)
                       .with_hint("difDispersionHint"),
               }},
          },
  };
}

// Bilinear read of a w x h map of C interleaved channels at cell coordinates (x, y); cells
// outside the map read as 0.
template <size_t C>
std::array<float, C> sample_zero(std::span<const float> m, size_t w, size_t h, float x, float y) {
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const float fx = x - fx0, fy = y - fy0;
  const int64_t x0 = int64_t(sat_i32(fx0)), y0 = int64_t(sat_i32(fy0));
  static constexpr std::array<float, C> kZero{};
  const float *p00, *p10, *p01, *p11;
  if (x0 >= 0 && y0 >= 0 && x0 + 1 < int64_t(w) && y0 + 1 < int64_t(h)) {
    // All four taps inside: no per-tap checks.
    p00 = m.data() + (size_t(y0) * w + size_t(x0)) * C;
    p10 = p00 + C;
    p01 = p00 + w * C;
    p11 = p01 + C;
  } else {
    const auto at = [&](int64_t cx, int64_t cy) {
      if (cx < 0 || cy < 0 || cx >= int64_t(w) || cy >= int64_t(h)) return kZero.data();
      return m.data() + (size_t(cy) * w + size_t(cx)) * C;
    };
    p00 = at(x0, y0);
    p10 = at(x0 + 1, y0);
    p01 = at(x0, y0 + 1);
    p11 = at(x0 + 1, y0 + 1);
  }
  std::array<float, C> v;
  for (size_t c = 0; c < C; ++c) {
    const float top = p00[c] + (p10[c] - p00[c]) * fx;
    const float bottom = p01[c] + (p11[c] - p01[c]) * fx;
    v[c] = top + (bottom - top) * fy;
  }
  return v;
}

// Rows a task turns or turns back at once, and the columns of one of its tiles.
constexpr size_t kBand = 16;
constexpr size_t kTileCols = 64;

// Calls f(i, col) for every row i < rows and column col < cols, a tile of kTileCols columns of
// all the rows at a time.
template <typename F>
void for_each_tile(size_t rows, size_t cols, F&& f) {
  for (size_t c0 = 0; c0 < cols; c0 += kTileCols) {
    const size_t c1 = std::min(cols, c0 + kTileCols);
    for (size_t i = 0; i < rows; ++i) {
      for (size_t col = c0; col < c1; ++col) f(i, col);
    }
  }
}

class DiffractionKernel final : public RowKernel {
 public:
  DiffractionKernel(LowResGrid grid, std::array<Map, 3> rays)
      : grid_(std::move(grid)), rays_(std::move(rays)) {}

  void process_row(uint32_t y, Row src, RowMut dst) const override {
    const auto& lin = srgb_to_linear_table();
    const GridTap row = grid_.row_tap(y);
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      const uint8_t* s = src.data() + x * 3;
      uint8_t* d = dst.data() + x * 3;
      std::array<float, 3> v;
      for (size_t c = 0; c < 3; ++c) v[c] = grid_.sample(rays_[c], x, row);
      if (!(v[0] > 0.0f) && !(v[1] > 0.0f) && !(v[2] > 0.0f)) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        continue;
      }
      for (size_t c = 0; c < 3; ++c) d[c] = linear_to_srgb8(lin[s[c]] + std::max(v[c], 0.0f));
    }
  }

 private:
  LowResGrid grid_;
  std::array<Map, 3> rays_;  // linear light added per channel
};

class DiffractionOp final : public LightSourceOp {
 public:
  DiffractionOp(LightSourceSettings sources, uint32_t count, float rotation, float length,
                float thickness, float strength, float dispersion)
      : LightSourceOp(sources),
        count_(count),
        rotation_(rotation),
        length_(length),
        thickness_(thickness),
        strength_(strength),
        dispersion_(dispersion) {}

  // A quarter of the ray width, but never so small that the map exceeds ~2048 cells a side.
  uint32_t cell(float s) const {
    return std::max(grid_cell(thickness_ * s * 0.25f), sat_u32(std::ceil(s / 2048.0f)));
  }

  // One cell, the light size, and four e-foldings of the longest (red) tail.
  uint32_t margin(float s) const override {
    if (!(strength_ > 0.0f)) return 0;
    const uint64_t tail = sat_u32(std::ceil((dispersion_ * 0.25f + 1.0f) * (length_ * s) * 4.0f));
    const uint64_t r = sat_u32(std::ceil(s * sources_.size));
    return uint32_t(std::min<uint64_t>(cell(s) + r + tail, UINT32_MAX));
  }

  bool active() const override { return strength_ > 0.0f; }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    if (!(strength_ > 0.0f)) return make_kernel<CopyKernel>();
    const float s = ctx.long_edge;
    const uint32_t c = cell(s);
    LowResGrid grid = LowResGrid::create(src.width(), src.height(), c);
    if (auto mem = check_grid_memory(grid, 8); !mem) return std::unexpected(mem.error());
    const size_t gw = grid.grid_w, gh = grid.grid_h;

    Map map = light_map(sources_, src, grid, s);
    const float sigma = (thickness_ * s) / float(c);
    gaussian_blur_h(map, gw, sigma);
    gaussian_blur_v(map, gw, gh, sigma);

    const uint32_t dirs = std::max(count_ / 2, 1u);
    const float share = strength_ / float(dirs);
    const float reach = s * length_;
    const std::array<float, 3> tails{
        std::max((1.0f + dispersion_ * 0.25f) * reach / float(c), 0.5f),
        std::max(reach / float(c), 0.5f),
        std::max((1.0f - dispersion_ * 0.25f) * reach / float(c), 0.5f),
    };

    std::array<Map, 3> rays;
    for (Map& m : rays) m.resize(gw * gh);
    std::array<float, 3> k_tail{}, k_core{};
    for (size_t ch = 0; ch < 3; ++ch) {
      k_tail[ch] = std::exp(-1.0f / tails[ch]);
      k_core[ch] = std::exp(-1.0f / (tails[ch] * 0.15f));
    }
    const float half_w = float(gw) / 2.0f, half_h = float(gh) / 2.0f;
    // The map turned by theta, with a border of one cell, so each row runs along the ray.
    const auto turned_size = [&](float co, float sn) {
      const size_t wr =
          size_t(sat_u32(std::ceil(std::fabs(co) * float(gw) + std::fabs(sn) * float(gh)))) + 2;
      const size_t hr =
          size_t(sat_u32(std::ceil(std::fabs(sn) * float(gw) + std::fabs(co) * float(gh)))) + 2;
      return std::pair<size_t, size_t>{wr, hr};
    };
    std::vector<std::array<float, 2>> turns(dirs);  // cos, sin
    size_t most = 0;
    for (uint32_t j = 0; j < dirs; ++j) {
      const float theta = float(j) * 3.1415927f / float(dirs) + rotation_;
      turns[j] = {std::cos(theta), std::sin(theta)};
      const auto [wr, hr] = turned_size(turns[j][0], turns[j][1]);
      most = std::max(most, wr * hr);
    }
    // The turned, smeared map, its three channels interleaved so one read takes all three;
    // reused by every direction.
    Map ray(most * 3);
    for (uint32_t j = 0; j < dirs; ++j) {
      const float co = turns[j][0], sn = turns[j][1];
      const auto [wr, hr] = turned_size(co, sn);
      const float half_wr = float(wr) / 2.0f, half_hr = float(hr) / 2.0f;
      // Bands of turned rows: each band is turned in tiles (so the diagonal reads of the map stay
      // in cache), then each of its rows smeared per channel, all in one task.
      parallel_for_each_index((hr + kBand - 1) / kBand, [&](size_t band) {
        const size_t r0 = band * kBand, rows = std::min(kBand, hr - r0);
        std::vector<float> turned(rows * wr);
        for_each_tile(rows, wr, [&](size_t i, size_t col) {
          const float dy = float(r0 + i) + 0.5f - half_hr;
          const float dx = float(col) + 0.5f - half_wr;
          turned[i * wr + col] = sample_zero<1>(map, gw, gh, co * dx - sn * dy + half_w - 0.5f,
                                                sn * dx + co * dy + half_h - 0.5f)[0];
        });
        // Tails then cores of the three channels.
        std::array<std::vector<float>, 6> smear;
        for (auto& line : smear) line.resize(wr);
        for (size_t i = 0; i < rows; ++i) {
          exp_smear_n<6>(std::span<const float>(turned).subspan(i * wr, wr),
                         {smear[0].data(), smear[1].data(), smear[2].data(), smear[3].data(),
                          smear[4].data(), smear[5].data()},
                         {k_tail[0], k_tail[1], k_tail[2], k_core[0], k_core[1], k_core[2]});
          float* out = ray.data() + (r0 + i) * wr * 3;
          for (size_t x = 0; x < wr; ++x) {
            for (size_t ch = 0; ch < 3; ++ch) {
              out[x * 3 + ch] = smear[ch][x] * 0.39999998f + smear[ch + 3][x] * 0.6f;
            }
          }
        }
      });
      // Turned back onto the grid in tiles as well.
      parallel_for_each_index((gh + kBand - 1) / kBand, [&](size_t band) {
        const size_t r0 = band * kBand;
        for_each_tile(std::min(kBand, gh - r0), gw, [&](size_t i, size_t col) {
          const size_t row = r0 + i;
          const float dy = float(row) + 0.5f - half_h;
          const float dx = float(col) + 0.5f - half_w;
          const auto v = sample_zero<3>(ray, wr, hr, dy * sn + dx * co + half_wr - 0.5f,
                                        dy * co - dx * sn + half_hr - 0.5f);
          for (size_t ch = 0; ch < 3; ++ch) rays[ch][row * gw + col] += share * v[ch];
        });
      });
    }
    return make_kernel<DiffractionKernel>(std::move(grid), std::move(rays));
  }

 private:
  uint32_t count_;    // rays: 4, 6 or 8
  float rotation_;    // radians, angle of the first ray
  float length_;      // e-folding distance of the tail, share of the long edge
  float thickness_;   // ray sigma, share of the long edge
  float strength_;    // share of a light that goes into its rays
  float dispersion_;  // 0..1: how much farther red reaches than blue
};

uint32_t parse_count(std::string_view text) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 6;
}

OpResult build(const FilterSchema& s, const ParamMap& p) {
  const auto pct = [&](std::string_view id) { return percent_f32(param_number(s, p, id)); };
  return std::make_unique<DiffractionOp>(LightSourceSettings::from_params(s, p),
                                         parse_count(param_choice(s, p, "count")),
                                         hue_radians(param_number(s, p, "rotation")), pct("length"),
                                         pct("thickness"), pct("strength"), pct("dispersion"));
}

}  // namespace

const Filter& diffraction_filter() {
  static const DefinedFilter f("diffraction", make_schema, build);
  return f;
}

}  // namespace bw
