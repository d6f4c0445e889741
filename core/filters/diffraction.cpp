// Diffraction spikes: for each pair of opposite rays the blurred light-source map is turned so the
// ray runs along the rows, smeared both ways (a long tail and a short core, per colour channel so
// red can reach farther than blue), turned back and accumulated into one map per channel.

#include <tbb/enumerable_thread_specific.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <vector>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/lanes.hpp"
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

// Bilinear read of a map of C interleaved channels at cell coordinates (x, y). The map holds the
// columns [first_x, first_x + w) of rows [first_y, first_y + rows) only; cells outside those read
// as 0.
template <size_t C>
std::array<float, C> sample_zero(std::span<const float> m, size_t w, int64_t first_x,
                                 int64_t first_y, size_t rows, float x, float y) {
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const float fx = x - fx0, fy = y - fy0;
  const int64_t x0 = int64_t(sat_i32(fx0)) - first_x, y0 = int64_t(sat_i32(fy0)) - first_y;
  const int64_t h = int64_t(rows);
  static constexpr std::array<float, C> kZero{};
  const float *p00, *p10, *p01, *p11;
  if (x0 >= 0 && y0 >= 0 && x0 + 1 < int64_t(w) && y0 + 1 < h) {
    // All four taps inside: no per-tap checks.
    p00 = m.data() + (size_t(y0) * w + size_t(x0)) * C;
    p10 = p00 + C;
    p01 = p00 + w * C;
    p11 = p01 + C;
  } else {
    const auto at = [&](int64_t cx, int64_t cy) {
      if (cx < 0 || cy < 0 || cx >= int64_t(w) || cy >= h) return kZero.data();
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

// The row of cell y, floored and saturated as sample_zero takes it.
inline int64_t cell_row(float y) { return int64_t(sat_i32(std::floor(y))); }

// The smallest i in [0, n] for which pred(i) holds, searched from `guess`; pred must be false up
// to some index and true from there on.
template <typename P>
size_t first_true(size_t n, double guess, P&& pred) {
  if (n == 0 || pred(0)) return 0;
  if (!pred(n - 1)) return n;
  size_t i = guess > 0.0 ? size_t(std::min(guess, double(n))) : 0;
  while (i > 0 && pred(i - 1)) --i;
  while (i < n && !pred(i)) ++i;
  return i;
}

// The ray of one turned row, red, green and blue interleaved into out (3 n floats): for each
// channel the row smeared by exp_smear with its tail decay and with its core decay, mixed
// 0.39999998 : 0.6. The three tails run in the lanes of one vector and the three cores in another,
// each lane the single-precision steps of exp_smear; fwd holds 8 n floats of forward sums.
void smear_ray(std::span<const float> in, const std::array<float, 3>& k_tail,
               const std::array<float, 3>& k_core, float* fwd, float* out) {
  const v4f kt{k_tail[0], k_tail[1], k_tail[2], k_tail[2]};
  const v4f kc{k_core[0], k_core[1], k_core[2], k_core[2]};
  const v4f ct = (splat4(1.0f) - kt) / (splat4(1.0f) + kt);
  const v4f cc = (splat4(1.0f) - kc) / (splat4(1.0f) + kc);
  const float* v = in.data();
  const size_t n = in.size();
  v4f ft = splat4(0.0f), fc = splat4(0.0f);
  for (size_t i = 0; i < n; ++i) {
    const v4f x = splat4(v[i]);
    ft = ft * kt + x;
    fc = fc * kc + x;
    store4(fwd + i * 8, ft);
    store4(fwd + i * 8 + 4, fc);
  }
  v4f bt = splat4(0.0f), bc = splat4(0.0f);
  for (size_t i = n; i-- > 0;) {
    const v4f x = splat4(v[i]);
    bt = bt * kt + x;
    bc = bc * kc + x;
    const v4f tail = (load4(fwd + i * 8) + bt - x) * ct;
    const v4f core = (load4(fwd + i * 8 + 4) + bc - x) * cc;
    const v4f ray = tail * splat4(0.39999998f) + core * splat4(0.6f);
    out[i * 3] = ray[0];
    out[i * 3 + 1] = ray[1];
    out[i * 3 + 2] = ray[2];
  }
}

// Rows of the turned map a task turns, smears and turns back at once, and the columns of one
// tile of its turn.
constexpr size_t kBand = 32;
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
  DiffractionKernel(LowResGrid grid, Map rays) : grid_(std::move(grid)), rays_(std::move(rays)) {}

  void process_row(uint32_t y, Row src, RowMut dst) const override {
    const auto& lin = srgb_to_linear_table();
    const GridTap row = grid_.row_tap(y);
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      const uint8_t* s = src.data() + x * 3;
      uint8_t* d = dst.data() + x * 3;
      std::array<float, 3> v;
      {
        // The grid's bilinear read, of all three channels of a cell at once.
        const GridTap& col = grid_.taps[x];
        const float* r0 = rays_.data() + row.i0 * grid_.grid_w * 3;
        const float* r1 = rays_.data() + row.i1 * grid_.grid_w * 3;
        for (size_t c = 0; c < 3; ++c) {
          const float p00 = r0[col.i0 * 3 + c], p10 = r0[col.i1 * 3 + c];
          const float p01 = r1[col.i0 * 3 + c], p11 = r1[col.i1 * 3 + c];
          const float a = p00 + (p10 - p00) * col.t;
          const float b = p01 + (p11 - p01) * col.t;
          v[c] = a + (b - a) * row.t;
        }
      }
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
  Map rays_;  // linear light added, three channels a cell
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

  // The longest (red) tail beyond the cells whose light the region finds as the whole render
  // does: those whose light map's box and blur, and the bilinear reads of the turn and the turn
  // back, lie in whole cells. A region lacks only the light farther away: four e-foldings, and
  // one more for each factor e of the boost, so a boosted light's ray has faded as far as an
  // unboosted one's.
  uint32_t margin(float s) const override {
    if (!(strength_ > 0.0f)) return 0;
    const uint32_t c = cell(s);
    const float folds = 4.0f + light_stops(sources_) * 0.6931472f;
    const uint64_t tail = sat_u32(std::ceil((dispersion_ * 0.25f + 1.0f) * (length_ * s) * folds));
    const uint64_t r = sat_u32(std::ceil(s * sources_.size));
    const size_t reach =
        light_box_radius(sources_, s, c) + line_blur_radius((thickness_ * s) / float(c)) + 3;
    const uint64_t m = std::max(c + r + tail, lattice_margin(reach, c) + tail);
    return uint32_t(std::min<uint64_t>(m, UINT32_MAX));
  }

  bool active() const override { return strength_ > 0.0f; }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    if (!(strength_ > 0.0f)) return make_kernel<CopyKernel>();
    const float s = ctx.long_edge;
    const uint32_t c = cell(s);
    LowResGrid grid =
        LowResGrid::at_origin(src.width(), src.height(), c, ctx.origin_x, ctx.origin_y);
    if (auto mem = check_grid_memory(grid, 8); !mem) return std::unexpected(mem.error());
    const size_t gw = grid.grid_w, gh = grid.grid_h;
    // The picture's cells within the whole frame's grid: the map turns about the frame grid's
    // centre, so a region's rays take the whole render's cells and weights.
    const size_t fx = grid.first_col(), fy = grid.first_row();
    const auto frame_cells = [&](float frame, size_t at_least) {
      const uint64_t px = sat_u32(round_half_away(frame));
      return std::max(size_t((px + c - 1) / c), at_least);
    };
    const size_t fw = frame_cells(ctx.frame_width, fx + gw);
    const size_t fh = frame_cells(ctx.frame_height, fy + gh);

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

    // The light the rays add, red, green and blue interleaved so a cell is one write.
    Map rays(gw * gh * 3);
    std::array<float, 3> k_tail{}, k_core{};
    for (size_t ch = 0; ch < 3; ++ch) {
      k_tail[ch] = std::exp(-1.0f / tails[ch]);
      k_core[ch] = std::exp(-1.0f / (tails[ch] * 0.15f));
    }
    const float half_w = float(fw) / 2.0f, half_h = float(fh) / 2.0f;
    // The frame's map turned by theta, with a border of one cell, so each row runs along the ray.
    const auto turned_size = [&](float co, float sn) {
      const size_t wr =
          size_t(sat_u32(std::ceil(std::fabs(co) * float(fw) + std::fabs(sn) * float(fh)))) + 2;
      const size_t hr =
          size_t(sat_u32(std::ceil(std::fabs(sn) * float(fw) + std::fabs(co) * float(fh)))) + 2;
      return std::pair<size_t, size_t>{wr, hr};
    };
    // The part of the turned buffer that can hold light of the picture's map: the bounds of the
    // map's cells (and the neighbours a bilinear read blends in) turned, with two cells to spare.
    // The rest reads only zeros, so a whole frame keeps its whole buffer and a region turns,
    // smears and reads back only its part.
    struct Window {
      size_t c0, c1, r0, r1;
    };
    const auto window = [&](float co, float sn, size_t wr, size_t hr) {
      const double x0 = double(fx) - 0.5 - half_w, x1 = double(fx + gw) + 0.5 - half_w;
      const double y0 = double(fy) - 0.5 - half_h, y1 = double(fy + gh) + 0.5 - half_h;
      double lo_c = INFINITY, hi_c = -INFINITY, lo_r = INFINITY, hi_r = -INFINITY;
      for (const double x : {x0, x1}) {
        for (const double y : {y0, y1}) {
          const double tc = double(co) * x + double(sn) * y + double(wr) / 2.0 - 0.5;
          const double tr = double(co) * y - double(sn) * x + double(hr) / 2.0 - 0.5;
          lo_c = std::min(lo_c, tc), hi_c = std::max(hi_c, tc);
          lo_r = std::min(lo_r, tr), hi_r = std::max(hi_r, tr);
        }
      }
      const auto at = [](double v, size_t n) { return size_t(std::clamp(v, 0.0, double(n))); };
      return Window{at(std::floor(lo_c) - 2.0, wr), at(std::ceil(hi_c) + 3.0, wr),
                    at(std::floor(lo_r) - 2.0, hr), at(std::ceil(hi_r) + 3.0, hr)};
    };
    // Each task's scratch, kept for every strip it takes: the turned rows, the forward sums of one
    // row's smears and the smeared strip with its three channels interleaved so one read takes
    // all three.
    struct Run {
      size_t at, row, c0, c1;  // grid cells [c0, c1) of `row`, the first at index `at`
    };
    struct Scratch {
      std::vector<float> turned, fwd, ray;
      std::vector<Run> runs;
    };
    tbb::enumerable_thread_specific<Scratch> scratch;
    for (uint32_t j = 0; j < dirs; ++j) {
      const float theta = float(j) * 3.1415927f / float(dirs) + rotation_;
      const float co = std::cos(theta), sn = std::sin(theta);
      const auto [wr, hr] = turned_size(co, sn);
      const Window win = window(co, sn, wr, hr);
      const size_t ww = win.c1 - win.c0;
      const float half_wr = float(wr) / 2.0f, half_hr = float(hr) / 2.0f;
      // Where grid cell (col, row) reads the turned map, in the whole turned buffer's cells.
      const auto turned_x = [&](size_t row, size_t col) {
        const float dy = float(row + fy) + 0.5f - half_h;
        const float dx = float(col + fx) + 0.5f - half_w;
        return dy * sn + dx * co + half_wr - 0.5f;
      };
      const auto turned_y = [&](size_t row, size_t col) {
        const float dy = float(row + fy) + 0.5f - half_h;
        const float dx = float(col + fx) + 0.5f - half_w;
        return dy * co - dx * sn + half_hr - 0.5f;
      };
      // The turned map is never whole: each task turns and smears a strip of its rows, then turns
      // back every grid cell whose upper tap falls in the strip (the first strip also takes the
      // cells above the map, the last those below). Along a grid row that tap moves monotonically,
      // so each row's cells of a strip are one run of columns.
      const size_t strips = (win.r1 - win.r0 + kBand - 1) / kBand;
      parallel_for_each_index(strips, [&](size_t strip) {
        Scratch& sc = scratch.local();
        const size_t r0 = win.r0 + strip * kBand;
        const size_t rows = std::min(kBand + 1, win.r1 - r0);  // with the lower taps of its last
        sc.turned.resize(rows * ww);
        sc.ray.resize(rows * ww * 3);
        sc.fwd.resize(ww * 8);
        for_each_tile(rows, ww, [&](size_t i, size_t col) {
          const float dy = float(r0 + i) + 0.5f - half_hr;
          const float dx = float(win.c0 + col) + 0.5f - half_wr;
          sc.turned[i * ww + col] = sample_zero<1>(map, gw, int64_t(fx), int64_t(fy), gh,
                                                   co * dx - sn * dy + half_w - 0.5f,
                                                   sn * dx + co * dy + half_h - 0.5f)[0];
        });
        for (size_t i = 0; i < rows; ++i) {
          smear_ray(std::span<const float>(sc.turned).subspan(i * ww, ww), k_tail, k_core,
                    sc.fwd.data(), sc.ray.data() + i * ww * 3);
        }
        const int64_t lo = strip == 0 ? INT64_MIN : int64_t(r0);
        const int64_t hi = strip + 1 == strips ? INT64_MAX : int64_t(r0 + kBand);
        sc.runs.clear();
        for (size_t row = 0; row < gh && gw > 0; ++row) {
          const int64_t left = cell_row(turned_y(row, 0));
          const int64_t right = cell_row(turned_y(row, gw - 1));
          if (std::max(left, right) < lo || std::min(left, right) >= hi) continue;
          const auto at_least = [&](int64_t bound) {
            return [&, bound](size_t col) { return cell_row(turned_y(row, col)) >= bound; };
          };
          const auto below = [&](int64_t bound) {
            return [&, bound](size_t col) { return cell_row(turned_y(row, col)) < bound; };
          };
          // The tap row moves almost linearly along the grid row: start each search where the
          // line puts the bound.
          const double y0 = turned_y(row, 0);
          const double slope = gw > 1 ? (turned_y(row, gw - 1) - y0) / double(gw - 1) : 0.0;
          const auto guess = [&](int64_t bound) {
            if (slope == 0.0 || bound == INT64_MIN || bound == INT64_MAX)
              return 0.0;  // the ends settle it
            return (double(bound) - y0) / slope;
          };
          const bool rising = left <= right;
          const size_t c0 = rising ? first_true(gw, guess(lo), at_least(lo))
                                   : first_true(gw, guess(hi), below(hi));
          const size_t c1 = rising ? first_true(gw, guess(hi), at_least(hi))
                                   : first_true(gw, guess(lo), below(lo));
          if (c0 < c1) sc.runs.push_back({row * gw + c0, row, c0, c1});
        }
        // The runs lie on as many rows of the grid maps, so the next ones are fetched ahead.
        constexpr size_t kAhead = 2;
        for (size_t n = 0; n < sc.runs.size(); ++n) {
          if (n + kAhead < sc.runs.size()) {
            const Run& next = sc.runs[n + kAhead];
            for (size_t off = 0; off < (next.c1 - next.c0) * 3; off += 16) {
              __builtin_prefetch(rays.data() + next.at * 3 + off, 1);
            }
          }
          const Run& run = sc.runs[n];
          for (size_t col = run.c0; col < run.c1; ++col) {
            const auto v = sample_zero<3>(sc.ray, ww, int64_t(win.c0), int64_t(r0), rows,
                                          turned_x(run.row, col), turned_y(run.row, col));
            float* at = rays.data() + (run.row * gw + col) * 3;
            if (j == 0) {
              // The maps start at zero; a plain store spares reading their fresh pages.
              for (size_t ch = 0; ch < 3; ++ch) at[ch] = 0.0f + share * v[ch];
            } else {
              for (size_t ch = 0; ch < 3; ++ch) at[ch] += share * v[ch];
            }
          }
        }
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

OpResult build(ParamReader& p) {
  const auto pct = [&](std::string_view id) { return percent_f32(p.number(id)); };
  return std::make_unique<DiffractionOp>(LightSourceSettings::from_params(p),
                                         parse_count(p.choice("count")),
                                         hue_radians(p.number("rotation")), pct("length"),
                                         pct("thickness"), pct("strength"), pct("dispersion"));
}

}  // namespace

const Filter& diffraction_filter() {
  static const DefinedFilter f("diffraction", make_schema, build);
  return f;
}

}  // namespace bw
