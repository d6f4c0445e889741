// Little planet: the picture is read as a panorama wrapped into a disc. The angle around the frame
// centre picks the source column and the distance from it the source row; in planet mode the
// bottom of the picture lands in the middle, in tunnel mode the top. Inverse mapping with 2 x 2
// supersampling and bilinear reads of the stored 8-bit values.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string_view>

#include "core/filter.hpp"
#include "core/registry.hpp"
#include "core/sample.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  return FilterSchema{
      .id = "little_planet",
      .version = 1,
      .name = "lplName",
      .hint = "lplHint",
      .groups = {{"planet",
                  "lplGroup",
                  {
                      select("mode", "lplMode", {{"planet", "lplPlanet"}, {"tunnel", "lplTunnel"}},
                             "planet")
                          .with_hint("lplModeHint"),
                      slider("size", "lplSize", 10, 200, 1, 60, {.unit = ParamUnit::Percent})
                          .with_hint("lplSizeHint"),
                      slider("rotate", "lplRotate", 0, 360, 1, 0,
                             {.unit = ParamUnit::Degrees, .wrap = true})
                          .with_hint("lplRotateHint"),
                      checkbox("mirror", "lplMirror", true).with_hint("lplMirrorHint"),
                  }}},
  };
}

constexpr float kTwoPi = 6.2831855f;
constexpr float kTwoOverPi = 0.63661975f;

// Angle in turns, wrapped into [0, 1).
float turns(float angle) { return wrap_unit(angle / kTwoPi); }

// Folds the turn so the picture runs out to the far side and back.
float mirrored(float a) { return 1.0f - std::fabs(2.0f * a - 1.0f); }

struct PlanetParams {
  float size_frac;  // ground disc size, a share of half the short side
  float rotate;     // radians
  bool tunnel;
  bool mirror;
};

class LittlePlanetKernel final : public Kernel {
 public:
  LittlePlanetKernel(const PlanetParams& p, const RenderContext& ctx)
      : p_(p),
        origin_x_(ctx.origin_x),
        origin_y_(ctx.origin_y),
        frame_cx_(ctx.frame_width * 0.5f),
        frame_cy_(ctx.frame_height * 0.5f),
        half_min_(std::min(ctx.frame_width, ctx.frame_height) * 0.5f),
        frame_w_(ctx.frame_width),
        frame_h_(ctx.frame_height) {}

  uint32_t rows_per_band() const override { return 16; }

  void process_band(uint32_t y0, const Image& src, RowMut dst) const override {
    const auto map = [this](float fx, float fy) {
      const float dx = fx - frame_cx_, dy = fy - frame_cy_;
      float a = turns(std::atan2(dy, dx) + p_.rotate);
      if (p_.mirror) a = mirrored(a);
      float t = std::atan(std::sqrt(dx * dx + dy * dy) / half_min_ / p_.size_frac) * kTwoOverPi;
      if (!p_.tunnel) t = 1.0f - t;
      return SamplePos{a * frame_w_ - origin_x_ - 0.5f, t * frame_h_ - origin_y_ - 0.5f};
    };
    supersample_band(y0, src, dst, origin_x_, origin_y_, map);
  }

 private:
  PlanetParams p_;
  float origin_x_, origin_y_, frame_cx_, frame_cy_, half_min_, frame_w_, frame_h_;
};

class LittlePlanetOp final : public FilterOp {
 public:
  explicit LittlePlanetOp(const PlanetParams& p) : p_(p) {}

  // Bounding box of the source rows (from the radial range) and columns (from the angular range).
  RectF expand_rect(RectF r, float, float frame_width, float frame_height) const override {
    const float W = frame_width, H = frame_height;
    const float cx = W / 2, cy = H / 2, hm = std::min(W, H) / 2;
    const auto x0 = float(r.x0), y0 = float(r.y0), x1 = float(r.x1), y1 = float(r.y1);

    const float nx = std::clamp(cx, x0, x1) - cx, ny = std::clamp(cy, y0, y1) - cy;
    const float dmin = std::sqrt(nx * nx + ny * ny);
    const std::array<std::array<float, 2>, 4> corners{{{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}};
    float dmax = 0;
    for (const auto& c : corners) {
      const float dx = c[0] - cx, dy = c[1] - cy;
      dmax = std::max(dmax, std::sqrt(dx * dx + dy * dy));
    }
    float tn = std::atan(dmin / hm / p_.size_frac) * kTwoOverPi;
    float tf = std::atan(dmax / hm / p_.size_frac) * kTwoOverPi;
    if (!p_.tunnel) {
      tn = 1.0f - tn;
      tf = 1.0f - tf;
    }
    const float ymin = std::min(tn, tf) * H, ymax = std::max(tn, tf) * H;

    float xmin = 0, xmax = W;
    if (!(x0 <= cx && cx <= x1 && y0 <= cy && cy <= y1)) {
      constexpr float kPi = std::numbers::pi_v<float>;
      std::array<float, 4> theta;
      for (size_t k = 0; k < 4; ++k) theta[k] = std::atan2(corners[k][1] - cy, corners[k][0] - cx);
      float dlo = 0, dhi = 0;
      for (size_t k = 0; k < 4; ++k) {
        float d = std::fmod(theta[k] - theta[0] + kPi, kTwoPi);
        if (d < 0) d += kTwoPi;
        d -= kPi;
        if (k == 0 || d < dlo) dlo = d;
        if (k == 0 || d > dhi) dhi = d;
      }
      const float amin = theta[0] + dlo, amax = theta[0] + dhi;
      xmin = std::numeric_limits<float>::max();
      xmax = std::numeric_limits<float>::lowest();
      for (uint32_t g = 0; g <= 64; ++g) {
        float u = turns(float(g) * (amax - amin) * (1.0f / 64.0f) + amin + p_.rotate);
        if (p_.mirror) u = mirrored(u);
        xmin = std::min(xmin, u * W);
        xmax = std::max(xmax, u * W);
      }
      // Without the mirror the range may cross the seam where the left and right edges meet.
      if (!p_.mirror &&
          std::floor((amin + p_.rotate) / kTwoPi) != std::floor((amax + p_.rotate) / kTwoPi)) {
        xmin = 0;
        xmax = W;
      }
    }
    const float pad = std::max(xmax - xmin, ymax - ymin) * 0.02f + 2.0f;
    return {double(xmin - pad), double(ymin - pad), double(xmax + pad), double(ymax + pad)};
  }

  KernelResult prepare(const Image&, const RenderContext& ctx) const override {
    return make_kernel<LittlePlanetKernel>(p_, ctx);
  }

 private:
  PlanetParams p_;
};

OpResult build(ParamReader& p) {
  PlanetParams params{
      .size_frac = float(std::clamp(p.number("size") / 100.0, 0.05, 5.0)),
      .rotate = float(p.number("rotate")) * 0.017453292f,
      .tunnel = p.choice("mode") == std::string_view("tunnel"),
      .mirror = p.flag("mirror"),
  };
  return std::make_unique<LittlePlanetOp>(params);
}

}  // namespace

const Filter& little_planet_filter() {
  static const DefinedFilter f("little_planet", make_schema, build);
  return f;
}

}  // namespace bw
