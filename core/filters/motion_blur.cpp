// Motion blur: each pixel is averaged in linear light over a path, a straight segment (linear), a
// ray through a centre (zoom) or an arc about it (spin), so bright lights leave trails. One sample
// per 1.5 pixels of path, at most 128, jittered per pixel by a hash of its frame position so that
// region renders match the whole frame.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/lanes.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/sample.hpp"

namespace bw {
namespace {

// Blurs each pixel along a motion path chosen by build: linear, zoom or spin, or Identity when
// amount is zero. The op returns a copy kernel for Identity and the band kernel otherwise. For
// each pixel, the kernel picks a sample count from the path length in pixels and fills arrays of
// source columns and rows. Spin rotates one vector step by step, while linear and zoom are
// computed four lanes at a time. The sampled bytes are then averaged through the sRGB-to-linear
// table. expand_rect bounds how far the samples for a requested rectangle can reach.
FilterSchema make_schema() {
  const SliderOpts offset{.unit = ParamUnit::Percent, .is_signed = true};
  return FilterSchema{
      .id = "motion_blur",
      .version = 1,
      .name = "mblName",
      .hint = "mblHint",
      .groups = {{"blur",
                  "mblGroup",
                  {
                      select("mode", "mblMode", {{"radial", "mblRadial"}, {"linear", "mblLinear"}},
                             "radial")
                          .with_hint("mblModeHint"),
                      select("kind", "mblKind", {{"zoom", "mblZoom"}, {"spin", "mblSpin"}}, "zoom")
                          .with_hint("mblKindHint")
                          .visible_when("mode", "radial"),
                      slider("amount", "mblAmount", 0, 100, 1, 30, {.unit = ParamUnit::Percent})
                          .with_hint("mblAmountHint"),
                      slider("angle", "mblAngle", 0, 180, 1, 0, {.unit = ParamUnit::Degrees})
                          .with_hint("mblAngleHint")
                          .visible_when("mode", "linear"),
                      slider("center_x", "mblCenterX", -50, 50, 1, 0, offset)
                          .with_hint("mblCenterHint")
                          .visible_when("mode", "radial"),
                      slider("center_y", "mblCenterY", -50, 50, 1, 0, offset)
                          .with_hint("mblCenterHint")
                          .visible_when("mode", "radial"),
                  }}},
  };
}

// Identity is kept when amount is too small to be a nonzero float (below 2^-150).
enum class MotionBlurPath : uint32_t { Identity = 0, Linear = 1, Zoom = 2, Spin = 3 };

// This cap bounds the work per pixel and sizes the stack arrays in process_band.
constexpr uint32_t kMaxSamples = 128;

struct MotionBlurParams {
  MotionBlurPath path = MotionBlurPath::Identity;
  // Linear: direction and length as a share of the long edge. Zoom: relative change of scale in
  // `radial_strength`. Spin: the arc angle in radians in `radial_strength`.
  float dir_x = 0, dir_y = 0, length = 0;
  float radial_strength = 0;
  float center_x = 0, center_y = 0;  // offset of the radial centre, a share of width / height
};

// Clamps positions into [0, hi] (NaN gives 0) and truncates them.
inline v4i clamp_trunc4(v4f v, float hi) {
  // Comparisons with NaN are false, so NaN becomes 0 at the first select. The clamped values are
  // non-negative, so truncation equals floor.
  v = v > splat4(0.0f) ? v : splat4(0.0f);
  v = v < splat4(hi) ? v : splat4(hi);
  return __builtin_convertvector(v, v4i);
}

class MotionBlurKernel final : public Kernel {
 public:
  // center_x and center_y of 0 put the centre in the middle of the frame, and ±0.5 puts it on an
  // edge.
  MotionBlurKernel(const MotionBlurParams& p, const RenderContext& ctx)
      : p_(p),
        center_px_x_(ctx.frame_width * (p.center_x + 0.5f)),
        center_px_y_(ctx.frame_height * (p.center_y + 0.5f)),
        length_px_(p.path == MotionBlurPath::Linear ? ctx.long_edge * p.length : 0.0f),
        origin_x_(ctx.origin_x),
        origin_y_(ctx.origin_y) {}

  uint32_t rows_per_band() const override { return 16; }

  void process_band(uint32_t y0, const Image& src, RowMut dst) const override {
    const uint32_t w = src.width(), h = src.height();
    const size_t stride = src.stride();
    const uint8_t* base = src.bytes().data();
    const float* lin = srgb_to_linear_table().data();
    const size_t rows = dst.size() / stride;
    const float max_x = float(w - 1), max_y = float(h - 1);
    // Columns and rows of one pixel's samples, and the fractions k / n for the current n.
    alignas(16) int32_t cols[kMaxSamples];
    alignas(16) int32_t rows_at[kMaxSamples];
    alignas(16) float frac[kMaxSamples];
    // The fraction table is refilled only when n changes: once per band for linear, where n is
    // constant, and more often for zoom and spin, where n grows with the distance from the centre.
    uint32_t frac_n = 0;

    for (size_t i = 0; i < rows; ++i) {
      const auto y = uint32_t(y0 + i);
      const float Y = (float(y) + origin_y_) + 0.5f;
      const float dy = Y - center_px_y_;
      // The seed uses the frame row rather than the band row, so the jitter is the same in a
      // region render as in a whole-frame render.
      const uint32_t row_seed = lowbias32(sat_u32(Y));
      const uint8_t* own = base + size_t(y) * stride;
      uint8_t* out = dst.data() + i * stride;
      for (uint32_t x = 0; x < w; ++x) {
        const float X = (float(x) + origin_x_) + 0.5f;
        const float dx = X - center_px_x_;
        // r is the path length in pixels: the fixed length for linear, and distance times strength
        // for zoom (the ray span) or for spin (the arc length).
        const float r = p_.path == MotionBlurPath::Linear
                            ? length_px_
                            : std::sqrt(dx * dx + dy * dy) * p_.radial_strength;
        // Example: r = 30 gives 20 samples, r = 300 gives 200, which is capped at 128, and r ≤ 1.5
        // gives fewer than 2 samples, so the pixel is copied.
        const uint32_t m = sat_u32(std::ceil(r / 1.5f));
        if (m < 2) {
          std::memcpy(out + size_t(x) * 3, own + size_t(x) * 3, 3);
          continue;
        }
        const uint32_t n = std::min(m, kMaxSamples);
        const float nf = float(n);
        if (n != frac_n) {
          // The fill writes four lanes at a time; since n ≤ 128, k + 3 stays at or below 127 and
          // inside the array.
          for (uint32_t k = 0; k < n; k += 4) {
            const v4f kk = {float(k), float(k + 1), float(k + 2), float(k + 3)};
            store4(frac + k, kk / splat4(nf));
          }
          frac_n = n;
        }
        // The samples cover half a length either side, shifted by less than one step.
        const uint32_t hash = lowbias32(sat_u32(X) * 0x9E3779B9u ^ row_seed);
        // j0 lies in [−0.5, −0.5 + 1/n); with n = 4 and a hash at half range, the fractions are
        // −0.375, −0.125, 0.125 and 0.375.
        const float j0 = (float(hash) * 0x1p-32f) / nf - 0.5f;

        if (p_.path == MotionBlurPath::Spin) {
          const float a0 = j0 * p_.radial_strength;
          const float c0 = std::cos(a0), s0 = std::sin(a0);
          // The offset from the centre is turned to the start angle, and each later sample is
          // turned by step through the rotation recurrence, so no trigonometry runs inside the
          // loop.
          float F = dx * c0 - dy * s0;
          float G = c0 * dy + dx * s0;
          const float step = p_.radial_strength / nf;
          const float cs = std::cos(step), ss = std::sin(step);
          for (uint32_t k = 0; k < n; ++k) {
            const float px = center_px_x_ + F, py = center_px_y_ + G;
            cols[k] = int32_t(clamp_pos(px - origin_x_, w));
            rows_at[k] = int32_t(clamp_pos(py - origin_y_, h));
            // Fn is taken from the old F and G before G is updated.
            const float Fn = cs * F - ss * G;
            G = G * cs + F * ss;
            F = Fn;
          }
        } else {
          // Linear: point = dir * B + P with B = (k / n + j0) * length.
          // Zoom: point = d * B + centre with B = (k / n + j0) * strength + 1.
          const bool linear = p_.path == MotionBlurPath::Linear;
          const v4f j = splat4(j0);
          const v4f scale = splat4(linear ? length_px_ : p_.radial_strength);
          const v4f ax = splat4(linear ? p_.dir_x : dx), ay = splat4(linear ? p_.dir_y : dy);
          const v4f bx = splat4(linear ? X : center_px_x_), by = splat4(linear ? Y : center_px_y_);
          const v4f ox = splat4(origin_x_), oy = splat4(origin_y_);
          for (uint32_t k = 0; k < n; k += 4) {
            v4f B = (load4(frac + k) + j) * scale;
            // For zoom, B is a scale on the offset from the centre, where 1 is the pixel itself;
            // at full strength the scale runs from 0.8 to 1.2.
            if (!linear) B = B + splat4(1.0f);
            const v4f px = ax * B + bx;
            const v4f py = B * ay + by;
            // Frame positions become source positions and are clamped to the last column and row,
            // so samples beyond the border repeat the edge pixels.
            const v4i sx = clamp_trunc4(px - ox, max_x);
            const v4i sy = clamp_trunc4(py - oy, max_y);
            std::memcpy(cols + k, &sx, sizeof sx);
            std::memcpy(rows_at + k, &sy, sizeof sy);
          }
        }

        float sr = 0, sg = 0, sb = 0;
        // The average is taken in linear light, so bright pixels outweigh dark ones and leave
        // visible trails.
        for (uint32_t k = 0; k < n; ++k) {
          const uint8_t* s =
              base + size_t(uint32_t(rows_at[k])) * stride + size_t(uint32_t(cols[k])) * 3;
          sr += lin[s[0]];
          sg += lin[s[1]];
          sb += lin[s[2]];
        }
        const float inv = 1.0f / nf;
        out[size_t(x) * 3] = linear_to_srgb8(sr * inv);
        out[size_t(x) * 3 + 1] = linear_to_srgb8(sg * inv);
        out[size_t(x) * 3 + 2] = linear_to_srgb8(sb * inv);
      }
    }
  }

 private:
  MotionBlurParams p_;
  float center_px_x_, center_px_y_, length_px_, origin_x_, origin_y_;
};

class MotionBlurOp final : public FilterOp {
 public:
  explicit MotionBlurOp(const MotionBlurParams& p) : p_(p) {}

  // Bounds the source area by displacing points along the rectangle's edges by the ends of the
  // path (and, for spin, points along the arc).
  RectF expand_rect(RectF r, float long_edge, float frame_width,
                    float frame_height) const override {
    // Identity reads only the requested rectangle.
    if (p_.path == MotionBlurPath::Identity) return r;
    const float cx = frame_width * (p_.center_x + 0.5f);
    const float cy = frame_height * (p_.center_y + 0.5f);
    const auto x0 = float(r.x0), y0 = float(r.y0), x1 = float(r.x1), y1 = float(r.y1);
    float fracs[17];
    size_t nf = 0;
    // Linear and zoom displace points in proportion to f, so the two path ends bound them. The
    // spin arc is not a straight line, so 17 angles are taken across it.
    if (p_.path == MotionBlurPath::Spin) {
      for (uint32_t k = 0; k <= 16; ++k) fracs[nf++] = float(k) * 0.0625f - 0.5f;
    } else {
      fracs[nf++] = -0.5f;
      fracs[nf++] = 0.5f;
    }
    MappedBounds b{x0, y0, x1, y1};
    // This is the same pixel length the kernel uses for linear paths.
    const float len = long_edge * p_.length;
    const auto visit = [&](float px, float py) {
      for (size_t i = 0; i < nf; ++i) {
        const float f = fracs[i];
        float qx, qy;
        switch (p_.path) {
          case MotionBlurPath::Linear:
            qx = px + f * len * p_.dir_x;
            qy = py + f * len * p_.dir_y;
            break;
          case MotionBlurPath::Zoom: {
            const float s = 1.0f + f * p_.radial_strength;
            qx = cx + (px - cx) * s;
            qy = cy + (py - cy) * s;
            break;
          }
          default: {
            const float a = f * p_.radial_strength;
            const float c = std::cos(a), s = std::sin(a);
            const float dx = px - cx, dy = py - cy;
            qx = cx + (c * dx - s * dy);
            qy = cy + (s * dx + c * dy);
            break;
          }
        }
        b.add(qx, qy);
      }
    };
    MappedBounds::walk_edges(x0, y0, x1, y1, 32, visit);
    return b.padded();
  }

  KernelResult prepare(const Image&, const RenderContext& ctx) const override {
    if (p_.path == MotionBlurPath::Identity) return make_kernel<CopyKernel>();
    return make_kernel<MotionBlurKernel>(p_, ctx);
  }

 private:
  MotionBlurParams p_;
};

OpResult build(ParamReader& p) {
  MotionBlurParams params;
  const double sd = std::clamp(p.number("amount") / 100.0, 0.0, 1.0);
  // The amount is clamped to 0..1 first, so values that would round to float zero keep Identity.
  if (sd >= 0x1p-150) {
    const auto sf = float(sd);
    if (p.choice("mode") == std::string_view("linear")) {
      const float theta = float(p.number("angle")) * 0.017453292f;
      params.path = MotionBlurPath::Linear;
      params.dir_x = std::cos(theta);
      // The y component is negated because image rows grow downward, so the angle turns
      // counter-clockwise on screen; at full amount the length reaches 10% of the long edge.
      params.dir_y = -std::sin(theta);
      params.length = sf * 0.1f;
    } else if (p.choice("kind") == std::string_view("spin")) {
      params.path = MotionBlurPath::Spin;
      params.radial_strength = sf * 0.5235988f;  // 30 degrees at full strength
    } else {
      params.path = MotionBlurPath::Zoom;
      // At full strength, zoom samples scale the distance from the centre from 0.8 to 1.2 times.
      params.radial_strength = sf * 0.4f;
    }
  }
  // The centre is read in every mode, but only the radial paths use it.
  params.center_x = float(std::clamp(p.number("center_x") / 100.0, -0.5, 0.5));
  params.center_y = float(std::clamp(p.number("center_y") / 100.0, -0.5, 0.5));
  return std::make_unique<MotionBlurOp>(params);
}

}  // namespace

const Filter& motion_blur_filter() {
  static const DefinedFilter f("motion_blur", make_schema, build);
  return f;
}

}  // namespace bw
