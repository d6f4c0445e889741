// Lens flare: the brightest lights are found once in the whole picture (positions kept as shares
// of its long edge), and each gets a glow, a thin rainbow ring and a chain of eight ghosts on the
// line through the frame centre, drawn analytically and added in linear light.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/lights.hpp"
#include "core/lowres.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "lens_flare",
      .version = 1,
      .name = "flrName",
      .hint = "flrHint",
      .groups =
          {
              {"sources", "lgtGroup", light_source_params()},
              {"flare",
               "flrGroup",
               {
                   slider("lights", "flrLights", 1, 5, 1, 1).with_hint("flrLightsHint"),
                   slider("strength", "flrStrength", 0, 100, 1, 50, pct)
                       .with_hint("flrStrengthHint"),
                   slider("ghost_size", "flrSize", 25, 300, 5, 100, pct).with_hint("flrSizeHint"),
                   select("blades", "flrBlades",
                          {{"round", "flrBladesRound"},
                           {"5", "flrBlades5"},
                           {"6", "flrBlades6"},
                           {"7", "flrBlades7"},
                           {"8", "flrBlades8"}},
                          "6")
                       .with_hint("flrBladesHint"),
                   slider("dispersion", "flrDispersion", 0, 100, 1, 40, pct)
                       .with_hint("flrDispersionHint"),
                   slider("ring", "flrRing", 0, 100, 1, 0, pct).with_hint("flrRingHint"),
                   slider("glow", "flrGlow", 0, 100, 1, 25, pct).with_hint("flrGlowHint"),
               }},
          },
  };
}

// One found light.
struct FlareLight {
  float x = 0, y = 0;         // centre as a share of the analysed picture's long edge
  float power = 0;            // total light-map weight in units of the long edge squared
  float r = 1, g = 1, b = 1;  // linear colour, largest channel 1
};

// The brightest separate lights of a picture, at most n, brightest first.
std::vector<FlareLight> detect_lights(const LightSourceSettings& settings, const Image& img,
                                      uint64_t n) {
  const float m = float(std::max(img.width(), img.height()));
  const uint32_t cell = std::max(sat_u32(std::ceil(m / 512.0f)), 1u);
  const float u = float(cell) / m;
  const LowResGrid grid = LowResGrid::create(img.width(), img.height(), cell);
  const Map light = light_map(settings, img, grid, m);
  const std::array<Map, 3> rgb = downsample_linear_rgb(grid, img);
  const size_t gw = grid.grid_w, gh = grid.grid_h;

  // Local maxima: above 0 and not below any neighbour inside the grid.
  struct Candidate {
    float v;
    size_t index;
  };
  std::vector<Candidate> candidates;
  for (size_t y = 0; y < gh; ++y) {
    for (size_t x = 0; x < gw; ++x) {
      const float v = light[y * gw + x];
      if (!(v > 0.0f)) continue;
      bool peak = true;
      for (int dy = -1; dy <= 1 && peak; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const int64_t nx = int64_t(x) + dx, ny = int64_t(y) + dy;
          if (nx < 0 || ny < 0 || nx >= int64_t(gw) || ny >= int64_t(gh)) continue;
          if (!(light[size_t(ny) * gw + size_t(nx)] <= v)) {
            peak = false;
            break;
          }
        }
      }
      if (peak) candidates.push_back({v, y * gw + x});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.v > b.v; });

  const float min_dist = 0.04f * m / float(cell);
  int64_t reach = sat_i32(round_half_away(settings.size * m / float(cell)));
  if (reach < 2) reach = 1;

  struct Found {
    float total;
    FlareLight light;
  };
  std::vector<Found> found;
  std::vector<std::pair<float, float>> accepted;
  for (const Candidate& c : candidates) {
    if (found.size() >= 4 * n) break;
    const int64_t cx = int64_t(c.index % gw), cy = int64_t(c.index / gw);
    const bool near = std::any_of(accepted.begin(), accepted.end(), [&](const auto& p) {
      return std::hypot(p.first - float(cx), p.second - float(cy)) < min_dist;
    });
    if (near) continue;
    accepted.emplace_back(float(cx), float(cy));
    float total = 0, sx = 0, sy = 0, sr = 0, sg = 0, sb = 0;
    const int64_t x0 = std::max<int64_t>(cx - reach, 0), x1 = std::min<int64_t>(cx + reach, gw - 1);
    const int64_t y0 = std::max<int64_t>(cy - reach, 0), y1 = std::min<int64_t>(cy + reach, gh - 1);
    for (int64_t y = y0; y <= y1; ++y) {
      for (int64_t x = x0; x <= x1; ++x) {
        const size_t i = size_t(y) * gw + size_t(x);
        const float l = light[i];
        if (!(l > 0.0f)) continue;
        total += l;
        sx += (float(x) + 0.5f) * l;
        sy += (float(y) + 0.5f) * l;
        sr += l * rgb[0][i];
        sg += l * rgb[1][i];
        sb += l * rgb[2][i];
      }
    }
    if (!(total > 0.0f)) continue;
    const float top = std::max({sr, sg, sb, 0.0f, 1e-6f});
    found.push_back({total,
                     {.x = (sx / total) * u,
                      .y = (sy / total) * u,
                      .power = total * u * u,
                      .r = sr / top,
                      .g = sg / top,
                      .b = sb / top}});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.total > b.total; });
  std::vector<FlareLight> lights;
  for (size_t i = 0; i < found.size() && i < n; ++i) lights.push_back(found[i].light);
  return lights;
}

// One ghost of the chain from the frame centre through the light.
struct Ghost {
  float t;     // place on the line: 0 the centre, 1 the light
  float size;  // radius as a share of the long edge
  float r, g, b;
  float brightness;
  bool ring;
};

constexpr std::array<Ghost, 8> kGhosts{{
    {0.35f, 0.01f, 0.45f, 1.0f, 0.55f, 0.9f, false},
    {-0.18f, 0.006f, 1.0f, 0.75f, 0.35f, 0.5f, false},
    {-0.42f, 0.022f, 0.95f, 0.45f, 1.0f, 0.45f, false},
    {-0.7f, 0.04f, 0.45f, 0.65f, 1.0f, 0.35f, true},
    {-0.95f, 0.016f, 0.4f, 1.0f, 0.85f, 0.6f, false},
    {-1.3f, 0.065f, 0.7f, 0.55f, 1.0f, 0.18f, false},
    {0.62f, 0.028f, 1.0f, 0.6f, 0.3f, 0.3f, true},
    {-1.65f, 0.03f, 1.0f, 0.55f, 0.25f, 0.4f, false},
}};

enum class Kind : uint32_t { Ghost = 0, Ring = 1, Glow = 2 };

struct FlareElement {
  Kind kind = Kind::Ghost;
  uint32_t blades = 0;  // ghost: blade count, 0 for round
  float width = 0;      // ring: width; glow: radius (pixels)
  float x = 0, y = 0;   // centre in frame pixels
  std::array<float, 3> radius{};
  std::array<float, 3> amp{};
  float x0 = 0, x1 = 0, y0 = 0, y1 = 0;  // nothing is drawn outside this box
};

// A ring's exp(-q^2) is exactly 0 in single precision once q^2 passes about 104; beyond this many
// widths from its radius a ring adds nothing.
constexpr float kRingReach = 11.0f;

// Half an output level where the sRGB curve is steepest (slope 12.92 at black), in linear light.
constexpr float kHalfLevel = 0.5f / (255.0f * 12.92f);

// How many radii a glow of this peak reaches before it falls under half a level: the falloff
// peak / (1 + q^2)^2 crosses it at q^2 = sqrt(peak / kHalfLevel) - 1. A clipped light's boosted
// power makes the peak large, and a box cut while the glow still shows leaves a square edge.
// Never less than 8 radii, the reach of a faint glow.
float glow_reach(float peak) {
  const float q2 = std::sqrt(std::max(peak, 0.0f) / kHalfLevel) - 1.0f;
  return std::max(8.0f, std::sqrt(std::max(q2, 0.0f)));
}

// The columns [lo, hi) of a row at vertical distance dy from a centre where the distance to the
// centre lies within [r_in, r_out]: up to two runs, left and right (one when they meet). Each run
// is widened by a pixel so rounding never drops a column the formulas would draw.
struct Runs {
  int64_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
};
Runs annulus_runs(float cx, float dy, float r_in, float r_out) {
  Runs runs;
  const double dy2 = double(dy) * dy;
  const double out2 = double(r_out) * r_out - dy2;
  if (out2 < 0.0) return runs;  // empty
  const double outer = std::sqrt(out2) + 1.0;
  const double in2 = double(r_in) * r_in - dy2;
  const double inner = r_in > 0.0f && in2 > 0.0 ? std::sqrt(in2) - 1.0 : -1.0;
  const auto lo = [](double v) { return sat_cast<int64_t>(std::floor(v)); };
  const auto hi = [](double v) { return sat_cast<int64_t>(std::ceil(v) + 1.0); };
  if (inner <= 0.0) {
    runs.a0 = lo(cx - outer);
    runs.a1 = hi(cx + outer);
  } else {
    runs.a0 = lo(cx - outer);
    runs.a1 = hi(cx - inner);
    runs.b0 = lo(cx + inner);
    runs.b1 = hi(cx + outer);
  }
  return runs;
}

class LensFlareKernel final : public RowKernel {
 public:
  LensFlareKernel(std::vector<FlareElement> elements, float origin_x, float origin_y)
      : elements_(std::move(elements)), origin_x_(origin_x), origin_y_(origin_y) {}

  void process_row(uint32_t y, Row src, RowMut dst) const override {
    const size_t w = std::min(src.size(), dst.size()) / 3;
    std::copy_n(src.begin(), w * 3, dst.begin());
    const float yc = float(y) + origin_y_ + 0.5f;
    std::vector<std::array<float, 3>> acc;
    for (const FlareElement& e : elements_) {
      if (!(e.y0 <= yc && yc <= e.y1)) continue;
      if (acc.empty()) acc.assign(w, {0.0f, 0.0f, 0.0f});
      draw(e, yc, w, acc);
    }
    if (acc.empty()) return;
    const auto& lin = srgb_to_linear_table();
    for (size_t x = 0; x < w; ++x) {
      const auto& a = acc[x];
      if (!(a[0] > 0.0f || a[1] > 0.0f || a[2] > 0.0f)) continue;
      for (size_t c = 0; c < 3; ++c) {
        dst[x * 3 + c] = linear_to_srgb8(lin[src[x * 3 + c]] + std::max(a[c], 0.0f));
      }
    }
  }

 private:
  void draw(const FlareElement& e, float yc, size_t w,
            std::vector<std::array<float, 3>>& acc) const {
    const int64_t box0 = int64_t(sat_u32(std::floor(e.x0 - origin_x_)));
    const int64_t box1 = std::min<int64_t>(sat_u32(std::ceil(e.x1 - origin_x_)), int64_t(w));
    const float dy = yc - e.y;
    // Columns where the element's formula can be non-zero; the rest would add exactly 0.
    Runs runs;
    const float cx = e.x - origin_x_ - 0.5f;  // column whose centre is the element's centre
    const float rmax = std::max({e.radius[0], e.radius[1], e.radius[2], 0.0f});
    const float rmin = std::min({e.radius[0], e.radius[1], e.radius[2]});
    switch (e.kind) {
      case Kind::Glow:
        runs = {box0, box1, 0, 0};
        break;
      case Kind::Ring:
        runs = annulus_runs(cx, dy, rmin - kRingReach * e.width, rmax + kRingReach * e.width);
        break;
      case Kind::Ghost: {
        // A ghost adds nothing where its rim is done: d' >= (f + 0.06) r, and d' >= f d since
        // the polygon's angular factor never drops below cos(pi / n) (a little slack for rounding).
        const float f = e.blades >= 3 ? std::cos(3.1415927f / float(e.blades)) : 1.0f;
        runs = annulus_runs(cx, dy, 0.0f, rmax * ((f + 0.06f) / f) * 1.001f);
        break;
      }
    }
    const auto run = [&](int64_t a, int64_t b) {
      const size_t from = size_t(std::max(a, box0)), to = size_t(std::max(std::min(b, box1), box0));
      for (size_t x = from; x < to; ++x)
        add(e, float(int64_t(x)) + origin_x_ + 0.5f - e.x, dy, acc[x]);
    };
    run(runs.a0, runs.a1);
    if (runs.b1 > runs.b0) run(std::max(runs.b0, runs.a1), runs.b1);
  }

  static void add(const FlareElement& e, float dx, float dy, std::array<float, 3>& acc) {
    const float d = std::hypot(dx, dy);
    switch (e.kind) {
      case Kind::Ring:
        for (size_t c = 0; c < 3; ++c) {
          const float q = (d - e.radius[c]) / e.width;
          acc[c] += e.amp[c] * std::exp(-(q * q));
        }
        break;
      case Kind::Glow: {
        const float q = d / e.width;
        const float f = 1.0f + q * q;
        for (size_t c = 0; c < 3; ++c) acc[c] += e.amp[c] / (f * f);
        break;
      }
      case Kind::Ghost: {
        float dd = d, f = 1.0f;
        if (e.blades >= 3) {
          const float n = float(e.blades);
          const float a = std::atan2(dy, dx) - 0.3f;
          const float s = 6.2831855f / n;
          dd = d * std::cos(s * -0.5f + (a - std::floor(a / s) * s));
          f = std::cos(3.1415927f / n);
        }
        for (size_t c = 0; c < 3; ++c) {
          const float edge = f * e.radius[c];
          const float soft = e.radius[c] * 0.12f * 0.5f;
          const float lo = edge - soft, hi = soft + edge;
          float k;
          if (lo < hi) {
            const float q = clampf((dd - lo) / (hi - lo), 0.0f, 1.0f);
            k = q * q * (3.0f - 2.0f * q);
          } else {
            k = dd >= lo ? 1.0f : 0.0f;
          }
          if (!(1.0f - k > 0.0f)) continue;
          const float m = std::min(dd / edge, 1.0f);
          const float m2 = m * m;
          const float m6 = m2 * (m2 * m2);
          acc[c] += (m6 * 0.25f + 0.75f) * (1.0f - k) * e.amp[c];
        }
        break;
      }
    }
  }

  std::vector<FlareElement> elements_;
  float origin_x_, origin_y_;
};

struct FlareParams {
  uint64_t max_lights = 1;
  float strength = 0;    // ghost brightness
  float ghost_size = 1;  // scale of ghosts, glow and ring
  uint32_t blades = 0;   // 0 for round
  float dispersion = 0;
  float ring = 0;
  float glow = 0;
};

class LensFlareOp final : public LightSourceOp {
 public:
  LensFlareOp(LightSourceSettings sources, FlareParams p) : LightSourceOp(sources), p_(p) {}

  // The median, then the lights found with it.
  std::expected<void, CoreError> analyze(const Image& input) override {
    if (auto ok = LightSourceOp::analyze(input); !ok) return ok;
    lights_ = detect_lights(sources_, input, p_.max_lights);
    return {};
  }

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override {
    if (!active()) return make_kernel<CopyKernel>();
    std::vector<FlareLight> own;
    if (!lights_) own = detect_lights(sources_, src, p_.max_lights);
    const std::vector<FlareLight>& lights = lights_ ? *lights_ : own;

    const float s = ctx.long_edge;
    const float cx = ctx.frame_width * 0.5f, cy = ctx.frame_height * 0.5f;
    const float gs = p_.ghost_size, dd = p_.dispersion * 0.06f;
    const auto spread = [&](float r) {
      return std::array<float, 3>{r * (1.0f + dd), r, r * (1.0f - dd)};
    };
    const auto largest = [](const std::array<float, 3>& r) {
      return std::max({r[0], r[1], r[2], 0.0f});
    };
    std::vector<FlareElement> elements;
    for (const FlareLight& l : lights) {
      const float px = l.x * s, py = l.y * s;
      if (p_.glow > 0.0f) {
        const float sigma = 0.006f * gs * s;
        const float q = 0.006f * gs;
        const float a = l.power * (0.6f * p_.glow) / (3.1415927f * (q * q));
        const float box = glow_reach(a * std::max({l.r, l.g, l.b})) * sigma;
        elements.push_back({.kind = Kind::Glow,
                            .width = sigma,
                            .x = px,
                            .y = py,
                            .radius = {0.0f, 0.0f, 0.0f},
                            .amp = {a * l.r, a * l.g, a * l.b},
                            .x0 = px - box,
                            .x1 = px + box,
                            .y0 = py - box,
                            .y1 = py + box});
      }
      if (p_.ring > 0.0f) {
        const auto radius = spread(s * (0.08f * gs));
        const float w = std::max(0.004f * gs * s, 0.5f);
        const float a =
            l.power * (0.75f * p_.ring) / (0.08f * gs * 6.2831855f * 0.004f * gs * 1.7724539f);
        const float box = 3.0f * w + largest(radius);
        elements.push_back({.kind = Kind::Ring,
                            .width = w,
                            .x = px,
                            .y = py,
                            .radius = radius,
                            .amp = {a * l.r, a * l.g, a * l.b},
                            .x0 = px - box,
                            .x1 = px + box,
                            .y0 = py - box,
                            .y1 = py + box});
      }
      if (p_.strength > 0.0f) {
        for (const Ghost& g : kGhosts) {
          const float k = g.size * gs;
          const float rg = k * s;
          const float gx = cx + g.t * (px - cx), gy = cy + g.t * (py - cy);
          const float area =
              g.ring ? k * 0.08f * (k * 6.2831855f) * 1.7724539f : k * 3.1415927f * k;
          const float a = g.brightness * (0.4f * p_.strength) * l.power / area;
          FlareElement e{.x = gx,
                         .y = gy,
                         .radius = spread(rg),
                         .amp = {a * g.r * l.r, a * g.g * l.g, a * g.b * l.b}};
          const float rmax = largest(e.radius);
          float box;
          if (g.ring) {
            e.kind = Kind::Ring;
            e.width = std::max(0.08f * rg, 0.5f);
            box = 3.0f * e.width + rmax;
          } else {
            e.kind = Kind::Ghost;
            e.blades = p_.blades;
            box = 1.12f * rmax;
          }
          e.x0 = gx - box;
          e.x1 = gx + box;
          e.y0 = gy - box;
          e.y1 = gy + box;
          elements.push_back(e);
        }
      }
    }
    const float w = float(src.width()), h = float(src.height());
    std::erase_if(elements, [&](const FlareElement& e) {
      return !(e.x1 >= ctx.origin_x && ctx.origin_x + w >= e.x0 && e.y1 >= ctx.origin_y &&
               ctx.origin_y + h >= e.y0);
    });
    return make_kernel<LensFlareKernel>(std::move(elements), ctx.origin_x, ctx.origin_y);
  }

 private:
  bool active() const override { return p_.strength > 0.0f || p_.glow > 0.0f || p_.ring > 0.0f; }

  FlareParams p_;
  std::optional<std::vector<FlareLight>> lights_;  // empty until analysed
};

uint32_t parse_blades(std::string_view text) {
  uint32_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size() ? v : 0;
}

OpResult build(ParamReader& p) {
  const auto pct = [&](std::string_view id) { return percent_f32(p.number(id)); };
  const double lights = round_half_away(p.number("lights"));
  return std::make_unique<LensFlareOp>(
      LightSourceSettings::from_params(p),
      FlareParams{
          .max_lights = std::max<uint64_t>(sat_cast<uint64_t>(lights), 1),
          .strength = pct("strength"),
          .ghost_size = pct("ghost_size"),
          .blades = parse_blades(p.choice("blades")),
          .dispersion = pct("dispersion"),
          .ring = pct("ring"),
          .glow = pct("glow"),
      });
}

}  // namespace

const Filter& lens_flare_filter() {
  static const DefinedFilter f("lens_flare", make_schema, build);
  return f;
}

}  // namespace bw
