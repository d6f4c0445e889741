// light_leak: warm tongues of light entering from one frame edge (or both side edges), broken
// into rays and blotches and added in linear light as an exposure that saturates towards white.
// Placement is drawn from the variant seed and every coordinate is a share of the whole frame's
// long edge, so regions and scaled renders show the same leak.

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/draw.hpp"
#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

// Two groups of controls, plus dice ranges that randomise every control except the hue chips; the
// strength range 35..90 keeps a diced leak visible.
FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "light_leak",
      .version = 1,
      .name = "lekName",
      .hint = "lekHint",
      .groups =
          {
              {"shape",
               "lekShapeGroup",
               {select("side", "lekSide",
                       {{"left", "lekLeft"},
                        {"right", "lekRight"},
                        {"top", "lekTop"},
                        {"bottom", "lekBottom"},
                        {"both", "lekBoth"}},
                       "left")
                    .with_hint("lekSideHint"),
                slider("variant", "lekVariant", 1, 100, 1, 1).with_hint("lekVariantHint"),
                slider("depth", "lekDepth", 5, 60, 1, 25, pct).with_hint("lekDepthHint"),
                slider("streaks", "lekStreaks", 0, 100, 1, 40, pct).with_hint("lekStreaksHint")}},
              {"light",
               "lekLightGroup",
               {hue("hue", "lekHue", 20,
                    {{"chipRed", 5}, {"chipOrange", 30}, {"chipYellow", 50}, {"chipMagenta", 330}}),
                slider("strength", "lekStrength", 0, 100, 1, 60, pct)
                    .with_hint("lekStrengthHint")}},
          },
      .presets = {},
      // The hue range runs from 330 through 0 to 55.
      .dice = {dice_param("side"), dice_range("variant", 1, 100), dice_range("depth", 12, 45),
               dice_range("streaks", 0, 85), dice_range("hue", 330, 55),
               dice_range("strength", 35, 90)},
  };
}

enum class LeakSide : uint8_t { Left = 0, Right = 1, Top = 2, Bottom = 3 };

// One Gaussian bump of light along the edge; tongue_profile merges a leak's bumps.
struct LeakTongue {
  float center = 0;  // along the edge, 0..1
  float width = 0;   // Gaussian standard deviation, same unit
  float intensity = 0;
};

// The tongues of one edge, and the seed that also picks its ray and blotch noise in process_row.
struct LeakSource {
  std::vector<LeakTongue> tongues;
  uint32_t seed = 0;
  LeakSide side = LeakSide::Left;
};

// Filled by build and read only by prepare and the kernel, which keeps a reference to it.
class LightLeakOp final : public FilterOp {
 public:
  std::vector<LeakSource> leaks;
  float depth = 0;
  float streaks = 0;
  Rgbf color;  // linear, each channel at least 0.04 so a strong leak burns to white
  float gain = 0;

  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;
};

LeakSource draw_leak(uint32_t seed, LeakSide side) {
  LeakSource leak{.seed = seed, .side = side};
  // x % 2 is 0 or 1, so a leak always has 2 or 3 tongues; draw 0 picks the count.
  const uint32_t count = 2 + sat_u32(2.0f * seed_draw(seed, 0)) % 2;
  // Tongue i takes draws 3i+1..3i+3, so no two tongues share a draw; the first tongue is always at
  // full intensity. A draw of 0.5 gives centre 0.5 and width 0.15.
  for (uint32_t i = 0; i < count; ++i) {
    leak.tongues.push_back({
        .center = seed_draw(seed, 3 * i + 1) * 0.8f + 0.1f,
        .width = seed_draw(seed, 3 * i + 2) * 0.18f + 0.06f,
        .intensity = i == 0 ? 1.0f : seed_draw(seed, 3 * i + 3) * 0.6f + 0.4f,
    });
  }
  return leak;
}

OpResult build(ParamReader& params) {
  auto op = std::make_unique<LightLeakOp>();
  const uint32_t seed = variant_seed(params.number("variant"));
  const std::string_view side = params.choice("side");
  if (side == "top") {
    op->leaks.push_back(draw_leak(seed, LeakSide::Top));
  } else if (side == "right") {
    op->leaks.push_back(draw_leak(seed, LeakSide::Right));
  } else if (side == "bottom") {
    op->leaks.push_back(draw_leak(seed, LeakSide::Bottom));
  } else if (side == "both") {
    // The right leak is offset by 1000 in seed so the two sides get different tongues and noise;
    // any unknown side falls through to a single left leak.
    op->leaks.push_back(draw_leak(seed, LeakSide::Left));
    op->leaks.push_back(draw_leak(seed + 1000, LeakSide::Right));
  } else {
    op->leaks.push_back(draw_leak(seed, LeakSide::Left));
  }
  const Rgbf c = hue_to_linear(float(params.number("hue")));
  // With no channel at 0, a large exposure drives all three channels towards 1.
  op->color = {std::max(c.r, 0.04f), std::max(c.g, 0.04f), std::max(c.b, 0.04f)};
  // The floor keeps the divisor in process_row above zero.
  op->depth = std::max(percent_f32(params.number("depth")), 0.01f);
  op->streaks = clampf(percent_f32(params.number("streaks")), 0.0f, 1.0f);
  // Strength 60% gives gain 3.6.
  op->gain = clampf(percent_f32(params.number("strength")), 0.0f, 1.0f) * 6.0f;
  return op;
}

// Strength of a leak at position t along its edge: near 1 where a full tongue is centred.
float tongue_profile(const std::vector<LeakTongue>& tongues, float t) {
  // Multiplying the dark shares makes overlapping tongues combine like a screen blend and never
  // exceed 1 while each intensity is at most 1: two tongues of 0.5 at t give 1 - 0.25 = 0.75.
  float dark = 1.0f;
  for (const LeakTongue& g : tongues) {
    const float q = (t - g.center) / g.width;
    dark *= 1.0f - g.intensity * std::exp(-0.5f * (q * q));
  }
  return 1.0f - dark;
}

struct PreparedLeak {
  std::vector<LeakTongue> tongues;
  uint32_t seed = 0;
  LeakSide side = LeakSide::Left;
  bool vertical = false;
  // E.g. a 6000 x 4000 frame: a left leak has along 0.667 and across 1.
  float along = 0;                    // frame extent along the edge, long-edge units
  float across = 0;                   // frame extent into the frame
  // For top and bottom leaks t runs along a row, so the profile depends on the column only and is
  // computed once per column here instead of per pixel.
  std::vector<float> column_profile;  // top and bottom leaks only
};

class LightLeakKernel final : public RowKernel {
 public:
  std::vector<PreparedLeak> leaks;
  const LightLeakOp& op;
  float inv_long_edge = 1;
  float origin_x = 0, origin_y = 0;
  float frame_w = 0, frame_h = 0;

  explicit LightLeakKernel(const LightLeakOp& o) : op(o) {}
  void process_row(uint32_t y, Row src, RowMut dst) const override;
};

KernelResult LightLeakOp::prepare(const Image& src, const RenderContext& ctx) const {
  // Zero strength leaves the picture untouched.
  if (gain <= 0.0f) return make_kernel<CopyKernel>();
  auto k = std::make_unique<LightLeakKernel>(*this);
  // The floor of 1 keeps the inverse finite for an empty frame.
  k->inv_long_edge = 1.0f / std::max(ctx.long_edge, 1.0f);
  k->origin_x = ctx.origin_x;
  k->origin_y = ctx.origin_y;
  k->frame_w = ctx.frame_width * k->inv_long_edge;
  k->frame_h = ctx.frame_height * k->inv_long_edge;
  for (const LeakSource& l : leaks) {
    PreparedLeak p{.tongues = l.tongues, .seed = l.seed, .side = l.side};
    p.vertical = l.side == LeakSide::Left || l.side == LeakSide::Right;
    const float w = std::max(k->frame_w, 1e-6f), h = std::max(k->frame_h, 1e-6f);
    p.along = p.vertical ? h : w;
    p.across = p.vertical ? w : h;
    if (!p.vertical) {
      p.column_profile.resize(src.width());
      for (uint32_t x = 0; x < src.width(); ++x) {
        // Columns are placed by their frame position through origin_x, so a region sees the same
        // tongues as the full render.
        const float xn = (float(x) + ctx.origin_x + 0.5f) * k->inv_long_edge;
        p.column_profile[x] = tongue_profile(p.tongues, xn / k->frame_w);
      }
    }
    k->leaks.push_back(std::move(p));
  }
  return KernelResult(std::move(k));
}

void LightLeakKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3;
  const float yn = (float(y) + origin_y + 0.5f) * inv_long_edge;
  // At most two leaks: the profiles of the side leaks are fixed for the whole row.
  std::array<float, 2> row_profile{};
  for (size_t i = 0; i < leaks.size(); ++i) {
    // Side leaks depend only on y; their entries are 0 for top and bottom leaks and go unused.
    row_profile[i] = leaks[i].vertical ? tongue_profile(leaks[i].tongues, yn / leaks[i].along) : 0;
  }
  const float ray_gain = op.streaks * 0.9f;
  // bound times w * m caps a leak's contribution while both noise values stay at most 1, so below
  // 1e-4 the noise calls are skipped.
  const float bound = (ray_gain + 1.0f) * 1.35f;
  const auto& decode = srgb_to_linear_table();
  for (size_t x = 0; x < n; ++x) {
    const float xn = (float(x) + origin_x + 0.5f) * inv_long_edge;
    float e = 0.0f;
    for (size_t i = 0; i < leaks.size(); ++i) {
      const PreparedLeak& l = leaks[i];
      const float m = l.vertical ? row_profile[i] : l.column_profile[x];
      float t = 0, u = 0;
      // t is the position along the edge and u the distance into the frame, both in long-edge
      // units.
      switch (l.side) {
        case LeakSide::Left:
          t = yn, u = xn;
          break;
        case LeakSide::Right:
          t = yn, u = frame_w - xn;
          break;
        case LeakSide::Top:
          t = xn, u = yn;
          break;
        case LeakSide::Bottom:
          t = xn, u = frame_h - yn;
          break;
      }
      // Weak parts of the profile reach less far: at m = 1 the falloff scale is depth * across, at
      // m = 0 only 35% of it.
      const float v = std::max(u, 0.0f) / (op.depth * l.across * (m * 0.65f + 0.35f));
      // The falloff is exp(-v^1.5): v = 1 gives about 0.37.
      const float w = std::exp(-std::sqrt(v) * v);
      if (bound * (w * m) < 1e-4f) continue;
      // Noise stretched 12 times more along the edge than across it gives rays running into the
      // frame; the second, even noise gives blotches.
      const float r = value_noise(t * 30.0f, u * 2.5f, l.seed * 7 + 1);
      const float b = value_noise(xn * 7.0f, yn * 7.0f, l.seed * 7 + 2);
      e += std::max(b * 0.35f + 1.0f, 0.0f) * (w * m * std::max(r * ray_gain + 1.0f, 0.0f));
    }
    const uint8_t* s = src.data() + x * 3;
    uint8_t* d = dst.data() + x * 3;
    // Also catches NaN, so such pixels copy through.
    if (!(e > 0.0f)) {
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
      continue;
    }
    const float exposure = op.gain * -e;
    const float col[3] = {op.color.r, op.color.g, op.color.b};
    for (size_t c = 0; c < 3; ++c) {
      const float in = decode[s[c]];
      // Exposure saturates: colour 1, gain 3.6 and e = 0.5 give light 1 - e^-1.8, about 0.83.
      const float light = 1.0f - std::exp(col[c] * exposure);
      // Screen blend in linear light: input 0.2 becomes 1 - 0.17 * 0.8, about 0.86.
      d[c] = linear_to_srgb8(1.0f - (1.0f - light) * (1.0f - in));
    }
  }
}

}  // namespace

// Built once on first call and shared by every later caller.
const Filter& light_leak_filter() {
  static const DefinedFilter f("light_leak", make_schema, build);
  return f;
}

}  // namespace bw
