// mosaic: the frame laid out in tiles on a lattice fixed to the whole frame: squares, pointy-top
// hexagons or jittered Voronoi panes. Each tile takes the linear-light mean of the pixels it
// covers, a hashed brightness of its own, and dark grout along its seams.

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

// Replaces the picture with flat tiles on a lattice measured in frame pixels, so a region render
// lands on the same tiles as the whole frame. prepare finds the tiles under the source's four
// corners and sizes a padded window of TileSums from them. It then sums linear light per tile:
// rows are scanned in parallel into run lists, and one thread adds those into the window. The
// kernel finds each output pixel's tile again and divides that tile's sums by its count. It
// multiplies the result by a hashed per-tile brightness, read through a reference to the op, and
// blends toward a grout colour near the tile's edge.
FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "mosaic",
      .version = 1,
      .name = "mosName",
      .hint = "mosHint",
      .groups = {{"tiles",
                  "mosGroup",
                  {
                      select("shape", "mosShape",
                             {{"square", "mosSquare"}, {"hex", "mosHex"}, {"glass", "mosGlass"}},
                             "square")
                          .with_hint("mosShapeHint"),
                      slider("size", "mosSize", 0.3, 8, 0.1, 1.5, pct).with_hint("mosSizeHint"),
                      slider("grout", "mosGrout", 0, 100, 1, 30, pct).with_hint("mosGroutHint"),
                      slider("jitter", "mosJitter", 0, 100, 1, 20, pct).with_hint("mosJitterHint"),
                  }}},
  };
}

enum class TileShape : uint8_t { Square = 0, Hex = 1, Glass = 2 };

// i and j are the lattice's own indices: cell column and row for square and glass, axial q and r
// for hex.
struct TileHit {
  int32_t i = 0, j = 0;
  float edge = 0;  // distance in pixels to the nearest tile boundary
};

// The tile holding frame point (px, py) on a lattice of pitch c.
TileHit locate_tile(float c, TileShape shape, float px, float py) {
  // Every branch returns an edge value that is positive inside the tile and shrinks toward its
  // boundary.
  switch (shape) {
    case TileShape::Square: {
      // Example with c = 10 and the point (23, 7): tile (2, 0), u = 3, v = 7, and edge = min(3, 7,
      // 7, 3) = 3.
      const float fi = std::floor(px / c), fj = std::floor(py / c);
      const float u = px - c * fi, v = py - c * fj;
      return {sat_i32(fi), sat_i32(fj), std::min({u, c - u, v, c - v})};
    }
    case TileShape::Hex: {
      // s is the hexagon's circumradius, chosen so that neighbouring centres lie c apart (√3·s =
      // c); q and r are pointy-top axial coordinates in units of s.
      const float s = c / 1.7320508f;
      const float q = (0.57735026f * px - py / 3.0f) / s;
      const float r = (0.6666667f * py) / s;
      const float t = -q - r;
      // Cube rounding: the coordinate with the largest rounding error is rebuilt from the other
      // two so that q + r + t stays 0. When t was worst, the rounded q and r are kept as they are.
      float rq = std::round(q), rr = std::round(r);
      const float rt = std::round(t);
      const float dq = std::fabs(rq - q), dr = std::fabs(rr - r), dt = std::fabs(rt - t);
      if (dq > dr && dq > dt) {
        rq = -rr - rt;
      } else if (dr >= dt) {
        rr = -rq - rt;
      }
      // The centre of the chosen hexagon, in frame pixels.
      const float cx = 1.7320508f * s * (rq + rr / 2.0f), cy = 1.5f * s * rr;
      const float dx = std::fabs(px - cx), dy = std::fabs(py - cy);
      // The apothem 0.5c minus the hexagon distance, using the side normals at 0° and ±60°, gives
      // the distance to the nearest side.
      return {sat_i32(rq), sat_i32(rr), 0.5f * c - std::max(dx, 0.8660254f * dy + 0.5f * dx)};
    }
    case TileShape::Glass:
    default: {
      // Glass places one seed per square cell, jittered within the middle 70% of that cell by a
      // hash of the cell index. It scans the 3 × 3 neighbouring cells for the nearest and
      // second-nearest seeds.
      const int32_t ci = sat_i32(std::floor(px / c)), cj = sat_i32(std::floor(py / c));
      float d1 = 3.4028235e38f, d2 = 3.4028235e38f;
      float s1x = 0, s1y = 0, s2x = 0, s2y = 0;
      int32_t ta = ci, tb = cj;
      for (int32_t dj = -1; dj <= 1; ++dj) {
        for (int32_t di = -1; di <= 1; ++di) {
          // The sum is done in unsigned arithmetic so that the neighbour index wraps instead of
          // overflowing at the int32 limits.
          const int32_t a = int32_t(uint32_t(ci) + uint32_t(di));
          const int32_t b = int32_t(uint32_t(cj) + uint32_t(dj));
          const uint32_t h = lowbias32((uint32_t(a) * 0x9e3779b9u) ^ lowbias32(uint32_t(b)));
          // The low 16 bits of the hash place the seed in x, and the high 16 bits place it in y.
          const float sx = (float(a) + 0.15f + 0.7f * float(h & 0xffffu) / 65535.0f) * c;
          const float sy = (float(b) + 0.15f + 0.7f * float(h >> 16) / 65535.0f) * c;
          const float ex = px - sx, ey = py - sy;
          const float d = ex * ex + ey * ey;
          if (d < d1) {
            d2 = d1, s2x = s1x, s2y = s1y;
            d1 = d, s1x = sx, s1y = sy, ta = a, tb = b;
          } else if (d < d2) {
            d2 = d, s2x = sx, s2y = sy;
          }
        }
      }
      const float gx = s2x - s1x, gy = s2y - s1y;
      const float sep = std::max(std::sqrt(gx * gx + gy * gy), 1e-6f);
      // The squared distances differ by twice the projection onto the seed gap, so (d2 − d1) /
      // (2·sep) is the exact distance to the bisector between the two nearest seeds.
      return {ta, tb, (d2 - d1) / (2.0f * sep)};
    }
  }
}

// Per-tile sums of linear light in units of 1/65535, on a window of the lattice.
struct TileSums {
  // The window covers tiles i0 .. i0 + width − 1 and j0 .. j0 + height − 1; entries are stored
  // row-major.
  uint64_t width = 0, height = 0;
  int32_t i0 = 0, j0 = 0;
  struct Entry {
    uint64_t sum_r = 0, sum_g = 0, sum_b = 0, count = 0;
  };
  std::vector<Entry> entries;

  // The entry index of tile (i, j), or -1 outside the window.
  int64_t index(int32_t i, int32_t j) const {
    // The 64-bit differences keep indices near the int32 limits from overflowing.
    const int64_t di = int64_t(i) - i0, dj = int64_t(j) - j0;
    if (di < 0 || dj < 0 || uint64_t(di) >= width || uint64_t(dj) >= height) return -1;
    return dj * int64_t(width) + di;
  }
};

// The forward declaration lets the kernel hold a reference to the op, which it reads for jitter,
// so the op has to outlive the kernel.
class MosaicOp;

class MosaicKernel final : public RowKernel {
 public:
  MosaicKernel(TileSums sums, float pitch, TileShape shape, const MosaicOp& op, float grout_half,
               float origin_x, float origin_y)
      : sums_(std::move(sums)),
        pitch_(pitch),
        shape_(shape),
        op_(op),
        grout_half_(grout_half),
        origin_x_(origin_x),
        origin_y_(origin_y) {}
  void process_row(uint32_t y, Row src, RowMut dst) const override;

 private:
  TileSums sums_;
  float pitch_;
  TileShape shape_;
  const MosaicOp& op_;
  float grout_half_;
  float origin_x_, origin_y_;
};

class MosaicOp final : public FilterOp {
 public:
  float size = 0, grout = 0, jitter = 0;
  TileShape shape = TileShape::Square;

  // Two pitches plus two pixels: every tile touching the output lies inside the source.
  uint32_t margin(float long_edge) const override {
    // The result saturates so that adding 2 cannot wrap; for example, size 0.015 on a 4000-pixel
    // long edge gives 120 + 2 = 122.
    const uint32_t m = sat_u32(std::ceil(2.0f * size * long_edge));
    return m >= UINT32_MAX - 2 ? UINT32_MAX : m + 2;
  }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    // The pitch is kept at one pixel or more.
    const float c = std::max(size * ctx.long_edge, 1.0f);
    const float ox = ctx.origin_x, oy = ctx.origin_y;
    const float w = float(src.width()), h = float(src.height());
    int32_t imin = INT32_MAX, imax = INT32_MIN, jmin = INT32_MAX, jmax = INT32_MIN;
    for (const auto& [px, py] : {std::pair{ox, oy}, {ox + w, oy}, {ox, oy + h}, {ox + w, oy + h}}) {
      const TileHit t = locate_tile(c, shape, px, py);
      imin = std::min(imin, t.i), imax = std::max(imax, t.i);
      jmin = std::min(jmin, t.j), jmax = std::max(jmax, t.j);
    }
    // On the hex lattice, the axial i of a fixed x shifts by half a unit per row, so the corner
    // tiles understate the i range by up to half the row span; two extra tiles on each side cover
    // the rest.
    const int64_t p = shape == TileShape::Hex ? (int64_t(jmax) - jmin) / 2 + 2 : 2;
    TileSums sums;
    sums.i0 = int32_t(std::clamp<int64_t>(int64_t(imin) - p, INT32_MIN, INT32_MAX));
    // The window spans imin − p .. imax + p across and jmin − 2 .. jmax + 2 down.
    sums.width = uint64_t(int64_t(imax) + 1 + 2 * p - imin);
    sums.j0 = int32_t(std::clamp<int64_t>(int64_t(jmin) - 2, INT32_MIN, INT32_MAX));
    sums.height = uint64_t(int64_t(jmax) - jmin + 5);
    const uint64_t n_entries = sums.width * sums.height;
    // The byte count is checked before resize, and a failed allocation is reported with the number
    // of bytes requested.
    if (n_entries > SIZE_MAX / sizeof(TileSums::Entry)) {
      return std::unexpected(CoreError::out_of_memory(UINT64_MAX));
    }
    try {
      sums.entries.resize(size_t(n_entries));
    } catch (const std::bad_alloc&) {
      return std::unexpected(CoreError::out_of_memory(n_entries * sizeof(TileSums::Entry)));
    }

    std::array<uint64_t, 256> lin16;
    const auto& table = srgb_to_linear_table();
    // Linear light is stored as 16-bit fixed point, so the sums are exact integers and do not
    // depend on the order rows are added in.
    for (size_t k = 0; k < 256; ++k) lin16[k] = uint64_t(std::round(65535.0f * table[k]));

    // Each row lists its runs of same-tile pixels; only this thread writes the grid.
    struct Item {
      int64_t index;
      TileSums::Entry sums;
    };
    // Each parallel task writes only its own rows[y], and runs of same-tile pixels in a row
    // collapse into one item.
    std::vector<std::vector<Item>> rows(src.height());
    parallel_for_each_index(src.height(), [&](size_t y) {
      const Row row = src.row(uint32_t(y));
      const float py = float(y) + oy + 0.5f;
      auto& items = rows[y];
      for (uint32_t x = 0; x < src.width(); ++x) {
        const TileHit t = locate_tile(c, shape, float(x) + ox + 0.5f, py);
        const int64_t idx = sums.index(t.i, t.j);
        // Pixels whose tile falls outside the window are not summed.
        if (idx < 0) continue;
        if (items.empty() || items.back().index != idx) items.push_back({idx, {}});
        auto& e = items.back().sums;
        e.sum_r += lin16[row[x * 3]];
        e.sum_g += lin16[row[x * 3 + 1]];
        e.sum_b += lin16[row[x * 3 + 2]];
        e.count += 1;
      }
    });
    for (auto& items : rows) {
      for (const Item& it : items) {
        auto& e = sums.entries[size_t(it.index)];
        e.sum_r += it.sums.sum_r;
        e.sum_g += it.sums.sum_g;
        e.sum_b += it.sums.sum_b;
        e.count += it.sums.count;
      }
      // Swapping with an empty vector frees each row's runs as soon as they are merged.
      std::vector<Item>().swap(items);
    }
    // This is the grout band on each side of a seam, so a seam is c·grout·0.15 wide in total; c =
    // 60 with grout 0.3 gives 1.35 px per side.
    const float grout_half = c * (grout * 0.15f) * 0.5f;
    return make_kernel<MosaicKernel>(std::move(sums), c, shape, *this, grout_half, ox, oy);
  }
};

void MosaicKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3;
  const auto& table = srgb_to_linear_table();
  const bool glass = shape_ == TileShape::Glass;
  // The grout colour is a fixed set of dark sRGB levels converted to linear; glass uses lower
  // levels.
  const float grout[3] = {table[glass ? 18 : 46], table[glass ? 18 : 44], table[glass ? 20 : 42]};
  const float py = float(y) + origin_y_ + 0.5f;
  for (size_t x = 0; x < n; ++x) {
    const TileHit t = locate_tile(pitch_, shape_, float(x) + origin_x_ + 0.5f, py);
    const int64_t idx = sums_.index(t.i, t.j);
    // Pixels whose tile lies outside the window pass through unchanged.
    if (idx < 0) {
      std::copy_n(&src[x * 3], 3, &dst[x * 3]);
      continue;
    }
    const auto& e = sums_.entries[size_t(idx)];
    // The count is raised to at least 1, so a tile with no summed pixels gives 0 instead of
    // dividing by zero; the factor of 65535 undoes the fixed-point scale.
    const float count = float(std::max<uint64_t>(e.count, 1)) * 65535.0f;
    const uint32_t h =
        lowbias32(lowbias32(uint32_t(t.j) ^ 0x2c1b3c6du) ^ (uint32_t(t.i) * 0x85ebca6bu));
    // bright lies in [1 − 0.15·jitter, 1 + 0.15·jitter); jitter 0.2 gives ±3%.
    const float bright = (float(h) * 0x1p-32f - 0.5f) * (op_.jitter * 0.3f) + 1.0f;
    // f is a one-pixel ramp: 1 when edge ≤ grout_half − 0.5 and 0 when edge ≥ grout_half + 0.5.
    // With grout_half at 0, no pixel gets any grout.
    const float f = grout_half_ == 0.0f ? 0.0f : clampf(grout_half_ - t.edge + 0.5f, 0.0f, 1.0f);
    const uint64_t sum[3] = {e.sum_r, e.sum_g, e.sum_b};
    for (size_t ch = 0; ch < 3; ++ch) {
      const float m = float(sum[ch]) / count * bright;
      // The blend toward grout is done in linear light.
      dst[x * 3 + ch] = linear_to_srgb8((grout[ch] - m) * f + m);
    }
  }
}

OpResult build(ParamReader& p) {
  auto op = std::make_unique<MosaicOp>();
  // size is a share of the long edge, clamped to 0.001 .. 0.2.
  op->size = float(std::clamp(p.number("size") / 100.0, 0.001, 0.2));
  op->grout = float(std::clamp(p.number("grout") / 100.0, 0.0, 1.0));
  op->jitter = float(std::clamp(p.number("jitter") / 100.0, 0.0, 1.0));
  const std::string_view shape = p.choice("shape");
  // Any other choice falls back to square.
  op->shape = shape == "glass" ? TileShape::Glass
              : shape == "hex" ? TileShape::Hex
                               : TileShape::Square;
  return op;
}

}  // namespace

const Filter& mosaic_filter() {
  static const DefinedFilter f("mosaic", make_schema, build);
  return f;
}

}  // namespace bw
