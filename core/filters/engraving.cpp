// engraving: the picture redrawn in parallel lines of one ink on light paper, the tone of an area
// setting the width of its lines. Engraving bends one set of lines with the brightness; hatching
// adds a perpendicular set in the darker half of the tones. Brightness comes from a blurred
// low-resolution luma map on the frame's cell lattice; ink and paper mix in linear light.

#include <algorithm>
#include <array>
#include <cmath>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/lowres.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  return FilterSchema{
      .id = "engraving",
      .version = 1,
      .name = "engName",
      .hint = "engHint",
      .groups =
          {{"lines",
            "engGroup",
            {
                select("style", "engStyle",
                       {{"engraving", "engEngraving"}, {"crosshatch", "engCrosshatch"}},
                       "engraving")
                    .with_hint("engStyleHint"),
                slider("pitch", "engPitch", 0.2, 2, 0.05, 0.5, {.unit = ParamUnit::Percent})
                    .with_hint("engPitchHint"),
                slider("angle", "engAngle", 0, 180, 1, 45, {.unit = ParamUnit::Degrees})
                    .with_hint("engAngleHint"),
                slider("bend", "engBend", 0, 100, 1, 50, {.unit = ParamUnit::Percent})
                    .with_hint("engBendHint")
                    .visible_when("style", "engraving"),
                select("ink", "engInk",
                       {{"black", "engInkBlack"}, {"sepia", "engInkSepia"}, {"blue", "engInkBlue"}},
                       "black")
                    .with_hint("engInkHint"),
            }}},
  };
}

constexpr std::array<uint8_t, 3> kPaper{245, 241, 230};

std::array<uint8_t, 3> ink_colour(std::string_view id) {
  if (id == "sepia") return {86, 52, 30};
  if (id == "blue") return {24, 46, 96};
  return {24, 24, 30};
}

class EngravingOp final : public FilterOp {
 public:
  float pitch = 0.005f;  // line spacing, share of the long edge
  float angle = 0;       // radians
  float bend = 0;        // phase shift per unit of brightness; 0 for hatching
  Rgbf ink, paper;
  bool crosshatch = false;

  float sigma(float long_edge) const { return pitch * 0.35f * long_edge; }
  uint32_t cell(float long_edge) const { return grid_cell(sigma(long_edge) * 0.25f); }

  uint32_t margin(float long_edge) const override {
    const float sg = sigma(long_edge);
    const uint32_t c = cell(long_edge);
    const uint64_t m = uint64_t(sat_u32(std::ceil(3.0f * sg))) + c + 1;
    // The blur's taps (when it runs), read back bilinearly from whole cells.
    const uint64_t blur = sg / float(c) > 0.3f ? uint64_t(blur_radius(sg / float(c))) : 0;
    return uint32_t(std::min<uint64_t>(std::max(m, lattice_margin(blur, c)), UINT32_MAX));
  }
  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;
};

class EngravingKernel final : public RowKernel {
 public:
  EngravingKernel(const EngravingOp& op, LowResGrid grid, Map luma, float spacing,
                  const RenderContext& ctx)
      : op_(op),
        grid_(std::move(grid)),
        luma_(std::move(luma)),
        spacing_(spacing),
        origin_x_(ctx.origin_x),
        origin_y_(ctx.origin_y) {
    dir1_ = {std::sin(op.angle), -std::cos(op.angle)};
    const float perp = op.angle + 1.5707964f;
    dir2_ = {std::sin(perp), -std::cos(perp)};
    const float q = clampf((spacing_ - 2.0f) * 0.5f, 0.0f, 1.0f);
    fade_ = q * q * (3.0f - 2.0f * q);
  }

  void process_row(uint32_t y, Row src, RowMut dst) const override;

 private:
  // Share of the pixel covered by lines of coverage c at phase t (in line periods); on spacings
  // of 2 pixels or less the lines give way to the flat tone.
  float line(float c, float t) const {
    if (c <= 0.002f) return 0.0f;
    if (c >= 0.998f) return 1.0f;
    const float v = clampf(
        c * 0.5f * spacing_ - std::fabs(t - round_half_away(t)) * spacing_ + 0.5f, 0.0f, 1.0f);
    return (v - c) * fade_ + c;
  }

  const EngravingOp& op_;
  LowResGrid grid_;
  Map luma_;
  float spacing_, origin_x_, origin_y_;
  std::array<float, 2> dir1_{}, dir2_{};
  float fade_ = 0;
};

KernelResult EngravingOp::prepare(const Image& src, const RenderContext& ctx) const {
  const float s = ctx.long_edge;
  const float sg = sigma(s);
  const uint32_t c = cell(s);
  LowResGrid grid = LowResGrid::at_origin(src.width(), src.height(), c, ctx.origin_x, ctx.origin_y);
  if (auto mem = check_grid_memory(grid, 3); !mem) return std::unexpected(mem.error());
  Map luma = downsample_luma601(grid, src);
  if (sg / float(c) > 0.3f) gaussian_blur(luma, grid.grid_w, grid.grid_h, sg / float(c));
  const float spacing = std::max(s * pitch, 0.5f);
  return make_kernel<EngravingKernel>(*this, std::move(grid), std::move(luma), spacing, ctx);
}

void EngravingKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const GridTap row = grid_.row_tap(y);
  const size_t n = std::min({src.size(), dst.size(), grid_.taps.size() * 3}) / 3;
  const float py = float(y) + origin_y_ + 0.5f;
  const std::array<float, 3> ink{op_.ink.r, op_.ink.g, op_.ink.b};
  const std::array<float, 3> paper{op_.paper.r, op_.paper.g, op_.paper.b};
  for (size_t x = 0; x < n; ++x) {
    const float l = clampf(grid_.sample(luma_, x, row), 0.0f, 1.0f);
    const float d = 1.0f - l;
    const float px = float(x) + origin_x_ + 0.5f;
    float o = 0.0f;
    if (!op_.crosshatch) {
      const float t = (px * dir1_[0] + py * dir1_[1]) / spacing_ + (l - 0.5f) * op_.bend;
      o = line(d, t);
    } else {
      const float t1 = (px * dir1_[0] + py * dir1_[1]) / spacing_;
      const float t2 = (px * dir2_[0] + py * dir2_[1]) / spacing_ + 0.5f;
      const float l1 = line(std::min(d, 0.5f), t1);
      const float l2 = line(d > 0.5f ? 2.0f * d - 1.0f : 0.0f, t2);
      o = 1.0f - (1.0f - l1) * (1.0f - l2);
    }
    for (size_t ch = 0; ch < 3; ++ch) {
      dst[x * 3 + ch] = linear_to_srgb8(paper[ch] + (ink[ch] - paper[ch]) * o);
    }
  }
}

OpResult build(ParamReader& p) {
  auto op = std::make_unique<EngravingOp>();
  op->crosshatch = p.choice("style") == "crosshatch";
  op->pitch = float(std::clamp(p.number("pitch") / 100.0, 0.001, 0.05));
  op->angle = hue_radians(p.number("angle"));
  op->bend = op->crosshatch ? 0.0f : float(std::clamp(p.number("bend") / 100.0, 0.0, 1.0));
  const auto ink = ink_colour(p.choice("ink"));
  op->ink = srgb8_to_linear(ink.data());
  op->paper = srgb8_to_linear(kPaper.data());
  return op;
}

}  // namespace

const Filter& engraving_filter() {
  static const DefinedFilter f("engraving", make_schema, build);
  return f;
}

}  // namespace bw
