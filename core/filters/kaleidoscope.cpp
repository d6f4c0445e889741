// Kaleidoscope: the angle of every output point around the frame centre is folded into one wedge,
// mirrored in every other wedge, and that wedge is read, rotated and scaled, around a chosen spot
// of the picture. Source points beyond the frame are reflected back, so the picture continues as
// its own mirror image. Inverse mapping with 2 x 2 supersampling and bilinear reads of the stored
// 8-bit values.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>

#include "core/filter.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/sample.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts spot{.unit = ParamUnit::Percent, .is_signed = true};
  return FilterSchema{
      .id = "kaleidoscope",
      .version = 1,
      .name = "kalName",
      .hint = "kalHint",
      .groups =
          {{"mirrors",
            "kalGroup",
            {
                slider("segments", "kalSegments", 2, 16, 1, 6).with_hint("kalSegmentsHint"),
                slider("rotate", "kalRotate", 0, 360, 1, 0,
                       {.unit = ParamUnit::Degrees, .wrap = true})
                    .with_hint("kalRotateHint"),
                slider("zoom", "kalZoom", 25, 400, 1, 100, {.unit = ParamUnit::Percent})
                    .with_hint("kalZoomHint"),
                slider("center_x", "kalCenterX", -50, 50, 1, 0, spot).with_hint("kalCenterHint"),
                slider("center_y", "kalCenterY", -50, 50, 1, 0, spot).with_hint("kalCenterHint"),
            }}},
  };
}

struct KaleidoscopeParams {
  float spot_x, spot_y;  // offset of the source spot from the middle, a share of width / height
  float half_angle;      // half the angle of one mirrored pair of wedges, radians
  float rotate;          // radians
  float zoom;
};

// Reflects a coordinate into [0, size]: the plane is tiled with mirror images of the frame.
float reflect(float v, float size) {
  const float period = 2.0f * size;
  v = std::fmod(v, period);
  if (v < 0) v += std::fabs(period);
  if (v > size) v = period - v;
  return v;
}

class KaleidoscopeKernel final : public Kernel {
 public:
  KaleidoscopeKernel(const KaleidoscopeParams& p, const RenderContext& ctx)
      : frame_cx_(ctx.frame_width * 0.5f),
        frame_cy_(ctx.frame_height * 0.5f),
        source_cx_((p.spot_x + 0.5f) * ctx.frame_width),
        source_cy_((p.spot_y + 0.5f) * ctx.frame_height),
        frame_w_(ctx.frame_width),
        frame_h_(ctx.frame_height),
        half_angle_(p.half_angle),
        rotate_(p.rotate),
        zoom_(p.zoom),
        origin_x_(ctx.origin_x),
        origin_y_(ctx.origin_y) {}

  uint32_t rows_per_band() const override { return 16; }

  void process_band(uint32_t y0, const Image& src, RowMut dst) const override {
    const float w2 = 2.0f * half_angle_;
    const auto map = [&](float fx, float fy) {
      const float dx = fx - frame_cx_, dy = fy - frame_cy_;
      // Fold the angle into one wedge; odd wedges are mirror images of even ones.
      float a = std::fmod(std::atan2(dy, dx), w2);
      if (a < 0) a += std::fabs(w2);
      if (a > half_angle_) a = w2 - a;
      const float rho = std::sqrt(dx * dx + dy * dy) / zoom_;
      const float phi = a + rotate_;
      const float X = reflect(source_cx_ + rho * std::cos(phi), frame_w_);
      const float Y = reflect(source_cy_ + rho * std::sin(phi), frame_h_);
      return SamplePos{X - origin_x_ - 0.5f, Y - origin_y_ - 0.5f};
    };
    supersample_band(y0, src, dst, origin_x_, origin_y_, map);
  }

 private:
  float frame_cx_, frame_cy_, source_cx_, source_cy_, frame_w_, frame_h_;
  float half_angle_, rotate_, zoom_, origin_x_, origin_y_;
};

// The part of [0, size] that the reflected range [lo, hi] covers.
std::pair<float, float> reflected_range(float lo, float hi, float size) {
  if (hi - lo >= 2.0f * size) return {0.0f, size};
  const float a = reflect(lo, size), b = reflect(hi, size);
  float rlo = std::min(a, b), rhi = std::max(a, b);
  // Every multiple of the size inside the range is a fold and reaches 0 or the far edge.
  for (float k = std::ceil(lo / size); k * size < hi; k += 1.0f) {
    const float v = reflect(k * size, size);
    rlo = std::min(rlo, v);
    rhi = std::max(rhi, v);
  }
  return {rlo, rhi};
}

class KaleidoscopeOp final : public FilterOp {
 public:
  explicit KaleidoscopeOp(const KaleidoscopeParams& p) : p_(p) {}

  // Bounds the source area by arcs of the wedge at the nearest and farthest radius, plus an
  // allowance for their bulge between samples, then reflects it into the frame.
  RectF expand_rect(RectF r, float, float frame_width, float frame_height) const override {
    const float W = frame_width, H = frame_height;
    const float cx = W / 2, cy = H / 2;
    const float sxc = (p_.spot_x + 0.5f) * W, syc = (p_.spot_y + 0.5f) * H;
    const auto x0 = float(r.x0), y0 = float(r.y0), x1 = float(r.x1), y1 = float(r.y1);

    const float nx = std::clamp(cx, x0, x1) - cx, ny = std::clamp(cy, y0, y1) - cy;
    const float dmin = std::sqrt(nx * nx + ny * ny);
    float dmax = 0;
    for (const float px : {x0, x1}) {
      for (const float py : {y0, y1}) {
        const float dx = px - cx, dy = py - cy;
        dmax = std::max(dmax, std::sqrt(dx * dx + dy * dy));
      }
    }
    const float rmin = std::max(dmin - 1.0f, 0.0f) / p_.zoom;
    const float rmax = (dmax + 1.0f) / p_.zoom;

    float xmin = std::numeric_limits<float>::max(), ymin = xmin;
    float xmax = std::numeric_limits<float>::lowest(), ymax = xmax;
    for (uint32_t i = 0; i <= 24; ++i) {
      const float angle = float(i) * p_.half_angle / 24.0f + p_.rotate;
      const float c = std::cos(angle), s = std::sin(angle);
      for (const float rad : {rmin, rmax}) {
        const float px = sxc + rad * c, py = syc + rad * s;
        xmin = std::min(xmin, px);
        xmax = std::max(xmax, px);
        ymin = std::min(ymin, py);
        ymax = std::max(ymax, py);
      }
    }
    const float pad =
        (rmax - rmin) * 0.02f + (1.0f - std::cos(p_.half_angle / 48.0f)) * rmax + 2.0f;
    const auto [xl, xh] = reflected_range(xmin - pad, xmax + pad, W);
    const auto [yl, yh] = reflected_range(ymin - pad, ymax + pad, H);
    return {double(xl - 2.0f), double(yl - 2.0f), double(xh + 2.0f), double(yh + 2.0f)};
  }

  KernelResult prepare(const Image&, const RenderContext& ctx) const override {
    return make_kernel<KaleidoscopeKernel>(p_, ctx);
  }

 private:
  KaleidoscopeParams p_;
};

OpResult build(ParamReader& p) {
  const double segments = std::clamp(round_half_away(p.number("segments")), 2.0, 64.0);
  KaleidoscopeParams params{
      .spot_x = float(std::clamp(p.number("center_x") / 100.0, -0.5, 0.5)),
      .spot_y = float(std::clamp(p.number("center_y") / 100.0, -0.5, 0.5)),
      .half_angle = std::numbers::pi_v<float> / float(segments),
      .rotate = float(p.number("rotate")) * 0.017453292f,
      .zoom = float(std::clamp(p.number("zoom") / 100.0, 0.05, 20.0)),
  };
  return std::make_unique<KaleidoscopeOp>(params);
}

}  // namespace

const Filter& kaleidoscope_filter() {
  static const DefinedFilter f("kaleidoscope", make_schema, build);
  return f;
}

}  // namespace bw
