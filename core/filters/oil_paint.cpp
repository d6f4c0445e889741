// oil_paint: a weighted four-quadrant Kuwahara filter on the stored 8-bit values. Each output
// pixel mixes the mean colours of the four squares meeting at it, favouring the squares whose
// luma varies least, so patches go flat while edges stay. Bands build summed-area tables of column
// tiles, so a pixel costs the same whatever the radius.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/filter.hpp"
#include "core/image.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  return FilterSchema{
      .id = "oil_paint",
      .version = 1,
      .name = "oilName",
      .hint = "oilHint",
      .groups =
          {{"brush",
            "oilGroup",
            {
                slider("radius", "oilRadius", 0.05, 1.5, 0.05, 0.4, {.unit = ParamUnit::Percent})
                    .with_hint("oilRadiusHint"),
                slider("sharpness", "oilSharpness", 1, 16, 1, 8).with_hint("oilSharpnessHint"),
            }}},
  };
}

// The stroke radius in pixels for a frame of this long edge, at least one.
inline uint64_t radius_px(float radius_frac, float long_edge) {
  return std::max<uint64_t>(sat_cast<uint64_t>(std::round(long_edge * radius_frac)), 1);
}

// Sums of R, G, B, luma and luma squared over a rectangle of a tile.
using Sums = std::array<uint64_t, 5>;

// Reads the source around each band and writes filtered RGB rows. It holds only the radius in
// pixels and the sharpness exponent, so bands can run independently.
class OilPaintKernel final : public Kernel {
 public:
  OilPaintKernel(uint64_t radius, int32_t sharpness) : radius_(radius), sharpness_(sharpness) {}

  // A band rereads the radius in rows above and below it, so bands grow to twice the radius, with
  // 64 rows as the floor.
  uint32_t rows_per_band() const override {
    const uint32_t twice = uint32_t(radius_) * 2u;
    return twice > 64 ? twice : 64;
  }
  void process_band(uint32_t y0, const Image& src, RowMut dst) const override;

 private:
  uint64_t radius_;
  int32_t sharpness_;
};

class OilPaintOp final : public FilterOp {
 public:
  float radius_frac = 0.004f;
  int32_t sharpness = 8;

  // The radius plus one pixel: how far a quadrant square can read from the pixel it serves.
  uint32_t reach(float long_edge) const {
    return sat_cast<uint32_t>(double(radius_px(radius_frac, long_edge)) + 1.0);
  }
  uint32_t margin(float long_edge) const override { return reach(long_edge); }
  std::pair<uint32_t, uint32_t> margin_xy(float long_edge) const override {
    return {reach(long_edge), reach(long_edge)};
  }
  // Grows the region by the reach on every side, so the squares of edge pixels read real
  // neighbours.
  RectF expand_rect(RectF r, float long_edge, float, float) const override {
    const double m = reach(long_edge);
    return {r.x0 - m, r.y0 - m, r.x1 + m, r.y1 + m};
  }

  KernelResult prepare(const Image&, const RenderContext& ctx) const override {
    return make_kernel<OilPaintKernel>(radius_px(radius_frac, ctx.long_edge), sharpness);
  }
};

void OilPaintKernel::process_band(uint32_t y0, const Image& src, RowMut dst) const {
  const uint64_t w = src.width(), hgt = src.height();
  if (w == 0 || dst.empty()) return;
  // The number of rows in this band, since dst holds w RGB pixels per row.
  const uint64_t g = dst.size() / (w * 3);
  const uint64_t h = radius_;
  // Tiles are at least 512 columns wide, and at least four radii, which bounds the table while
  // keeping the 2h-column overlap small beside the tile.
  const uint64_t tile = 4 * h > 512 ? 4 * h : 512;
  // Each quadrant spans h+1 pixels each way because it includes the centre row and column; h = 2
  // gives 9 pixels.
  const float n = float((h + 1) * (h + 1));
  const float sharp = float(sharpness_);
  // The table has one zero row, then g+2h source rows starting h rows above the band.
  const uint64_t rows = g + 2 * h + 1;
  std::vector<Sums> table;
  std::vector<uint32_t> col_of;
  for (uint64_t x0 = 0; x0 < w; x0 += tile) {
    const uint64_t tw = std::min(tile, w - x0);
    const uint64_t cols = tw + 2 * h + 1;
    // After this reset, table[r+1][c+1] holds the sums over rows 0..r and columns 0..c of this
    // tile; row 0 and column 0 stay zero.
    table.assign(rows * cols, Sums{});
    col_of.resize(cols - 1);
    // Maps each table column to an image column, clamped so reads past either edge repeat the edge
    // pixel.
    for (uint64_t c = 0; c + 1 < cols; ++c) {
      col_of[c] =
          uint32_t(std::clamp<int64_t>(int64_t(x0) - int64_t(h) + int64_t(c), 0, int64_t(w) - 1));
    }
    for (uint64_t r = 0; r + 1 < rows; ++r) {
      const int64_t sy =
          std::clamp<int64_t>(int64_t(y0) - int64_t(h) + int64_t(r), 0, int64_t(hgt) - 1);
      const Row row = src.row(uint32_t(sy));
      const Sums* above = &table[r * cols];
      Sums* cur = &table[(r + 1) * cols];
      Sums run{};
      for (uint64_t c = 0; c + 1 < cols; ++c) {
        const uint8_t* p = &row[size_t(col_of[c]) * 3];
        // The weights add to 256, so the shift divides by 256 and the +128 rounds; white gives
        // 255.
        const uint64_t l = (77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8;
        run[0] += p[0], run[1] += p[1], run[2] += p[2], run[3] += l, run[4] += l * l;
        // run is this row's prefix sum; adding the cell above turns it into the two-dimensional
        // prefix sum.
        for (size_t k = 0; k < 5; ++k) cur[c + 1][k] = above[c + 1][k] + run[k];
      }
    }
    // Sums the (h+1)-square whose top-left table cell is (r0, c0), by inclusion and exclusion of
    // four prefix sums.
    const auto quad = [&](uint64_t r0, uint64_t c0) {
      const uint64_t r1 = r0 + h, c1 = c0 + h;
      const Sums& a = table[(r1 + 1) * cols + c1 + 1];
      const Sums& b = table[r0 * cols + c1 + 1];
      const Sums& c = table[(r1 + 1) * cols + c0];
      const Sums& d = table[r0 * cols + c0];
      Sums s;
      for (size_t k = 0; k < 5; ++k) s[k] = a[k] - b[k] - c[k] + d[k];
      return s;
    };
    for (uint64_t i = 0; i < g; ++i) {
      uint8_t* out = &dst[size_t(i * w + x0) * 3];
      for (uint64_t j = 0; j < tw; ++j) {
        // Pixel (i, j) sits at table cell (i+h, j+h). These are its top-left, top-right,
        // bottom-left and bottom-right squares, and each one contains the pixel.
        const std::array<Sums, 4> q = {quad(i, j), quad(i, j + h), quad(i + h, j),
                                       quad(i + h, j + h)};
        std::array<float, 4> var;
        for (size_t k = 0; k < 4; ++k) {
          const float mu = float(q[k][3]) / n;
          const float sq = float(q[k][4]) / n;
          // E[l²] minus mean² can dip just below zero from float rounding, so it is clamped.
          var[k] = std::max(sq - mu * mu, 0.0f);
        }
        const float m = std::min({var[0], var[1], var[2], var[3]}) + 1.0f;
        std::array<float, 4> wt;
        // The flattest square gets weight 1. With variances 0 and 3 at sharpness 8, the other gets
        // (1/4)^8 ≈ 0.000015. The +1 keeps every divisor nonzero and wsum at least 1.
        for (size_t k = 0; k < 4; ++k) wt[k] = std::pow(m / (var[k] + 1.0f), sharp);
        const float wsum = ((wt[0] + wt[1]) + wt[2]) + wt[3];
        for (size_t ch = 0; ch < 3; ++ch) {
          float acc = 0.0f;
          for (size_t k = 0; k < 4; ++k) acc += float(q[k][ch]) * wt[k];
          // Dividing by wsum·n turns the weighted sums into a weighted mean colour; the +0.5
          // rounds before sat_u8 truncates.
          out[j * 3 + ch] = sat_u8(clampf(acc / (wsum * n) + 0.5f, 0.0f, 255.0f));
        }
      }
    }
  }
}

OpResult build(ParamReader& p) {
  auto op = std::make_unique<OilPaintOp>();
  // A percent of the long edge becomes a fraction kept within 0.0001..0.05.
  op->radius_frac = float(std::clamp(p.number("radius") / 100.0, 0.0001, 0.05));
  const double sharp = round_half_away(p.number("sharpness"));
  // Rounded, then kept within 1..32.
  op->sharpness = int32_t(std::clamp(sharp, 1.0, 32.0));
  return op;
}

}  // namespace

const Filter& oil_paint_filter() {
  static const DefinedFilter f("oil_paint", make_schema, build);
  return f;
}

}  // namespace bw
