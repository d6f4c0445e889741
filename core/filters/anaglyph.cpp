// anaglyph: a red-cyan stereo picture from a single shot. Each row gets an invented depth (a
// tilted ground plane or the whole frame behind the screen); the red channel carries a view
// shifted one way and green and blue a view shifted the other way. The colour modes work on the
// stored 8-bit values, except Dubois, which mixes in linear light.

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  return FilterSchema{
      .id = "anaglyph",
      .version = 1,
      .name = "aglName",
      .hint = "aglHint",
      .groups = {{"stereo",
                  "aglGroup",
                  {
                      slider("separation", "aglSeparation", 0, 3, 0.05, 0.6,
                             {.unit = ParamUnit::Percent})
                          .with_hint("aglSeparationHint"),
                      select("depth", "aglDepth",
                             {{"ground", "aglDepthGround"}, {"flat", "aglDepthFlat"}}, "ground")
                          .with_hint("aglDepthHint"),
                      slider("horizon", "aglHorizon", 0, 100, 1, 50, {.unit = ParamUnit::Percent})
                          .with_hint("aglHorizonHint")
                          .visible_when("depth", "ground"),
                      select("colors", "aglColors",
                             {{"color", "aglColor"},
                              {"half", "aglHalf"},
                              {"gray", "aglGray"},
                              {"dubois", "aglDubois"}},
                             "color")
                          .with_hint("aglColorsHint"),
                  }}},
  };
}

enum class AnaglyphColors : uint8_t { Color = 0, Half = 1, Gray = 2, Dubois = 3 };

// Red-cyan Dubois matrices: rows are output R, G, B; columns left R G B, then right R G B.
constexpr float kDubois[3][6] = {
    {0.456f, 0.500f, 0.176f, -0.043f, -0.088f, -0.002f},
    {-0.040f, -0.038f, -0.016f, 0.378f, 0.734f, -0.018f},
    {-0.015f, -0.021f, -0.005f, -0.072f, -0.113f, 1.226f},
};

struct Rgb3 {
  float c[3];
};

// Luma with 0.299 / 0.587 / 0.114 weights, applied here to the interpolated 8-bit values in the
// half and gray modes.
inline float luma(const Rgb3& s) { return 0.299f * s.c[0] + 0.587f * s.c[1] + 0.114f * s.c[2]; }

class AnaglyphKernel final : public RowKernel {
 public:
  // Set only for ground depth; when empty, the whole frame gets the same flat disparity.
  std::optional<float> horizon;
  // Full disparity in pixels at the frame edge farthest from the horizon, or everywhere in flat
  // mode.
  float shift_px = 0;
  float origin_y = 0;
  float frame_height = 1;
  AnaglyphColors colors = AnaglyphColors::Color;

  void process_row(uint32_t y, Row src, RowMut dst) const override;
};

class AnaglyphOp final : public FilterOp {
 public:
  std::optional<float> horizon;
  float separation_frac = 0;
  AnaglyphColors colors = AnaglyphColors::Color;

  // Half the largest shift plus two pixels, horizontally only.
  uint32_t reach(float long_edge) const {
    if (separation_frac <= 0.0f) return 0;
    const uint32_t m = sat_u32(std::ceil(long_edge * separation_frac * 0.5f));
    // The two extra pixels cover the floor of the offset and the neighbour read for interpolation.
    // Values near UINT32_MAX saturate instead of wrapping.
    return m >= UINT32_MAX - 2 ? UINT32_MAX : m + 2;
  }
  uint32_t margin(float long_edge) const override { return reach(long_edge); }
  std::pair<uint32_t, uint32_t> margin_xy(float long_edge) const override {
    return {reach(long_edge), 0};
  }
  // Only the horizontal extent grows, because views shift along rows only.
  RectF expand_rect(RectF r, float long_edge, float, float) const override {
    const double m = reach(long_edge);
    return {r.x0 - m, r.y0, r.x1 + m, r.y1};
  }

  KernelResult prepare(const Image&, const RenderContext& ctx) const override {
    auto k = std::make_unique<AnaglyphKernel>();
    k->horizon = horizon;
    k->shift_px = separation_frac * ctx.long_edge;
    k->origin_y = ctx.origin_y;
    // At least 1, so the row position divides safely.
    k->frame_height = std::max(ctx.frame_height, 1.0f);
    k->colors = colors;
    return std::unique_ptr<RowKernel>(std::move(k));
  }
};

void AnaglyphKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3;
  if (n == 0) return;
  float d;
  if (horizon) {
    const float h = *horizon;
    const float v = (float(y) + origin_y + 0.5f) / frame_height;
    // Disparity is zero on the horizon row and grows linearly to plus or minus shift_px at
    // whichever frame edge is farther away. Example: h 0.5 and shift 10 give d = 10 on the bottom
    // row (v = 1) and -10 on the top row (v = 0).
    d = (v - h) * shift_px / std::max(std::max(h, 1.0f - h), 0.001f);
  } else {
    // Flat mode puts every row at the full negative disparity.
    d = -shift_px;
  }
  // Each view moves by half the disparity in opposite directions. The offset splits into a whole
  // step and a fraction for linear interpolation; for example, -2.3 gives k = -3 and f = 0.7.
  const float o_left = -0.5f * d, o_right = 0.5f * d;
  const float fl_left = std::floor(o_left), fl_right = std::floor(o_right);
  const int64_t k_left = sat_cast<int64_t>(fl_left), k_right = sat_cast<int64_t>(fl_right);
  const float f_left = o_left - fl_left, f_right = o_right - fl_right;
  const int64_t last = int64_t(n) - 1;
  // Reads past either end of the row repeat the edge pixel.
  const auto col = [&](int64_t x) { return size_t(std::clamp<int64_t>(x, 0, last)) * 3; };
  const bool linear = colors == AnaglyphColors::Dubois;
  const auto& lin = srgb_to_linear_table();
  const auto sample = [&](int64_t x, int64_t k, float f) {
    const size_t a = col(x + k), b = col(x + k + 1);
    Rgb3 s;
    for (size_t c = 0; c < 3; ++c) {
      // Dubois interpolates decoded linear values from the table; the other modes interpolate the
      // raw bytes.
      const float va = linear ? lin[src[a + c]] : float(src[a + c]);
      const float vb = linear ? lin[src[b + c]] : float(src[b + c]);
      s.c[c] = va + (vb - va) * f;
    }
    return s;
  };
  for (size_t x = 0; x < n; ++x) {
    const Rgb3 l = sample(int64_t(x), k_left, f_left);
    const Rgb3 r = sample(int64_t(x), k_right, f_right);
    uint8_t* out = &dst[x * 3];
    if (linear) {
      for (size_t c = 0; c < 3; ++c) {
        const float* m = kDubois[c];
        // Each output channel is its Dubois row applied to the left then right RGB, then encoded
        // back to sRGB.
        const float v = m[0] * l.c[0] + m[1] * l.c[1] + m[2] * l.c[2] + m[3] * r.c[0] +
                        m[4] * r.c[1] + m[5] * r.c[2];
        out[c] = linear_to_srgb8(v);
      }
      continue;
    }
    float o[3];
    switch (colors) {
      case AnaglyphColors::Half:
        // Half colour sends the left view's gray into red and keeps the right view's green and
        // blue.
        o[0] = luma(l), o[1] = r.c[1], o[2] = r.c[2];
        break;
      case AnaglyphColors::Gray:
        o[0] = luma(l), o[1] = o[2] = luma(r);
        break;
      default:
        o[0] = l.c[0], o[1] = r.c[1], o[2] = r.c[2];
        break;
    }
    // Adding 0.5 after the clamp rounds to the nearest byte.
    for (size_t c = 0; c < 3; ++c) out[c] = sat_u8(clampf(o[c] + 0.5f, 0.0f, 255.0f));
  }
}

OpResult build(ParamReader& p) {
  auto op = std::make_unique<AnaglyphOp>();
  if (p.choice("depth") == "ground") {
    // Horizon as a fraction of the frame height, measured from the top.
    op->horizon = float(p.number("horizon") / 100.0);
  }
  // The 0..3 percent slider becomes a share of the long edge from 0 to 0.03.
  op->separation_frac = float(p.number("separation") / 100.0);
  const std::string_view c = p.choice("colors");
  op->colors = c == "half"     ? AnaglyphColors::Half
               : c == "gray"   ? AnaglyphColors::Gray
               : c == "dubois" ? AnaglyphColors::Dubois
                               : AnaglyphColors::Color;
  return op;
}

}  // namespace

const Filter& anaglyph_filter() {
  static const DefinedFilter f("anaglyph", make_schema, build);
  return f;
}

}  // namespace bw
