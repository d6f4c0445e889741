// risograph: stencil printing with two or three bright inks on warm paper. Each colour is split
// into ink coverages through the ink and paper model, each ink lands as a flat tint or as a grain
// of dots whose average tone equals its coverage, and the ink layers sit slightly out of register.

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <vector>

#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/inks.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"
#include "core/sample.hpp"
#include "core/tone.hpp"

namespace bw {
namespace {

FilterSchema make_schema() {
  const SliderOpts pct{.unit = ParamUnit::Percent};
  return FilterSchema{
      .id = "risograph",
      .version = 1,
      .name = "rsgName",
      .hint = "rsgHint",
      .groups =
          {{"print",
            "rsgGroup",
            {
                select("palette", "rsgPalette",
                       {{"pink_blue", "rsgPalPinkBlue"},
                        {"red_aqua", "rsgPalRedAqua"},
                        {"yellow_pink_blue", "rsgPalYellowPinkBlue"},
                        {"green_orange", "rsgPalGreenOrange"}},
                       "pink_blue")
                    .with_hint("rsgPaletteHint"),
                slider("density", "rsgDensity", 50, 150, 1, 100, pct).with_hint("rsgDensityHint"),
                slider("grain", "rsgGrain", 0, 100, 1, 60, pct).with_hint("rsgGrainHint"),
                slider("dot", "rsgDot", 0.03, 0.5, 0.01, 0.08, pct).with_hint("rsgDotHint"),
                slider("misreg", "rsgMisreg", 0, 100, 1, 40, pct).with_hint("rsgMisregHint"),
            }}},
  };
}

// The paper colour. Coverages are solved against it, and each pixel starts from it before the inks
// are multiplied in.
constexpr Rgb8 kPaper{243, 239, 229};
constexpr Rgb8 kPink{255, 72, 176}, kBlue{0, 120, 191}, kRed{241, 80, 96}, kAqua{94, 200, 229},
    kYellow{255, 232, 0}, kGreen{0, 169, 92}, kOrange{255, 108, 47};

// The inks of each palette, in option order.
const std::array<std::vector<Rgb8>, 4> kPalettes = {{
    {kPink, kBlue},
    {kRed, kAqua},
    {kYellow, kPink, kBlue},
    {kGreen, kOrange},
}};

// In the same order as kPalettes, so a matched index selects both the option and its inks.
constexpr std::array<std::string_view, 4> kPaletteIds = {"pink_blue", "red_aqua",
                                                         "yellow_pink_blue", "green_orange"};

// Misregistration direction of ink k, and its screen angle (cos, sin): 15, 75 and 45 degrees.
constexpr std::array<std::array<float, 2>, 3> kShiftDir = {
    {{0.0f, 0.0f}, {0.8f, -0.6f}, {-0.5f, 0.87f}}};
constexpr std::array<std::array<float, 2>, 3> kScreen = {
    {{0.9659258f, 0.25881904f}, {0.25881904f, 0.9659258f}, {0.70710677f, 0.70710677f}}};

// One transmittance per ink, computed against the paper, in palette order.
std::vector<Transmittance> palette_inks(size_t palette) {
  std::vector<Transmittance> out;
  for (const Rgb8& ink : kPalettes[palette]) out.push_back(ink_transmittance(ink, kPaper));
  return out;
}

// The separation of palette p, built the first time a render uses it.
const SeparationTable& separation(size_t palette) {
  // One once_flag and one table per palette, so concurrent renders build each separation exactly
  // once and then share it.
  static std::array<std::once_flag, 4> once;
  static std::array<SeparationTable, 4> tables;
  std::call_once(once[palette], [palette] {
    const std::vector<Transmittance> inks = palette_inks(palette);
    const std::array<float, 3> paper{ink_linear(kPaper[0]), ink_linear(kPaper[1]),
                                     ink_linear(kPaper[2])};
    tables[palette] = SeparationTable::build(
        inks.size(), [&](float rs, float gs, float bs, std::span<float> out) {
          // The target colour is linear light divided by the paper's, so coverages are solved
          // relative to bare paper.
          const std::array<float, 3> target{srgb_to_linear(rs) / paper[0],
                                            srgb_to_linear(gs) / paper[1],
                                            srgb_to_linear(bs) / paper[2]};
          // The solved coverages, one per ink, are written into the table's slot for this colour.
          const std::vector<float> cov = solve_coverages(inks, target);
          std::copy(cov.begin(), cov.end(), out.begin());
        });
  });
  return tables[palette];
}

// Grain noise of ink k at grain position (u, v) already rotated to the ink's screen angle.
float grain_noise(float u, float v, uint32_t k) {
  return (value_noise(u, v, 101 + 17 * k) +
          0.5f * value_noise(2.03f * u + 0.5f, 2.03f * v + 0.5f, 108 + 17 * k)) /
         1.5f;
}

// Turns a grain noise value into its rank among noise values (4097 entries over -1..1), so a
// coverage used as the threshold prints on that share of the pixels.
const std::vector<float>& grain_rank() {
  // Built once: the noise is sampled at 65,536 scattered points, sorted, and read as a cumulative
  // distribution.
  static const std::vector<float> table = [] {
    constexpr size_t kSamples = 65536;
    std::vector<float> samples(kSamples);
    for (size_t i = 0; i < kSamples; ++i) {
      // A 256 × 256 lattice with steps that do not repeat the noise period evenly, offset from
      // whole coordinates.
      const float x = float(i % 256) * 0.37f + 0.11f;
      const float y = float(i / 256) * 0.43f + 0.29f;
      // The samples are rotated to ink 0's screen angle, and ink 0's noise is used for the table
      // shared by every ink.
      const float u = x * kScreen[0][0] - y * kScreen[0][1];
      const float v = y * kScreen[0][0] + x * kScreen[0][1];
      samples[i] = grain_noise(u, v, 0);
    }
    std::sort(samples.begin(), samples.end());
    std::vector<float> rank(4097);
    for (size_t j = 0; j < rank.size(); ++j) {
      // Level j runs from -1 at j = 0 to +1 at j = 4096, in steps of 1/2048.
      const float level = float(j) * 2.0f * (1.0f / 4096.0f) - 1.0f;
      // The share of samples below each level, so rank[j] rises from about 0 to about 1.
      const auto below = std::lower_bound(samples.begin(), samples.end(), level) - samples.begin();
      rank[j] = float(below) / float(kSamples);
    }
    return rank;
  }();
  return table;
}

class RisographOp final : public FilterOp {
 public:
  std::vector<Transmittance> inks;
  size_t palette = 0;
  std::array<float, 3> paper{};
  float density = 1, grain = 0, dot = 0, misreg = 0;

  uint32_t margin(float long_edge) const override {
    // The largest ink shift plus one pixel. A misreg of 0.4 on a 3000-pixel edge gives ceil(4.8) +
    // 1 = 6.
    return sat_u32(std::ceil(misreg * 0.004f * long_edge) + 1.0f);
  }
  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;
};

class RisographKernel final : public Kernel {
 public:
  // The shared separation and rank tables are fetched once per kernel. The dot size is floored at
  // 0.001 pixels, so a dot of 0 cannot divide by zero.
  RisographKernel(const RisographOp& op, const RenderContext& ctx)
      : op_(op),
        table_(separation(op.palette)),
        rank_(grain_rank()),
        origin_x_(ctx.origin_x),
        origin_y_(ctx.origin_y),
        inv_cell_(1.0f / std::max(ctx.long_edge * op.dot, 0.001f)) {
    // Pixel length of the shift. With m = 4.8, ink 1 moves by (round(3.84), round(-2.88)) = (4,
    // -3), while ink 0 never moves.
    const float m = op.misreg * 0.004f * ctx.long_edge;
    // Only as many inks as there are shift directions get offsets, and the loop in process_band
    // runs over offsets.
    for (size_t k = 0; k < std::min<size_t>(op.inks.size(), 3); ++k) {
      offsets_.push_back({sat_cast<int64_t>(round_half_away(kShiftDir[k][0] * m)),
                          sat_cast<int64_t>(round_half_away(kShiftDir[k][1] * m))});
    }
  }

  uint32_t rows_per_band() const override { return 16; }
  void process_band(uint32_t y0, const Image& src, RowMut dst) const override;

 private:
  const RisographOp& op_;
  const SeparationTable& table_;
  const std::vector<float>& rank_;
  std::vector<std::array<int64_t, 2>> offsets_;
  float origin_x_, origin_y_, inv_cell_;
};

KernelResult RisographOp::prepare(const Image&, const RenderContext& ctx) const {
  return make_kernel<RisographKernel>(*this, ctx);
}

void RisographKernel::process_band(uint32_t y0, const Image& src, RowMut dst) const {
  for_each_band_pixel(y0, src, dst, [&](uint32_t x, uint32_t y, uint8_t* out) {
    // Pixel-centre frame coordinates in dot cells, so the grain lines up across region renders.
    const float gx = (float(x) + origin_x_ + 0.5f) * inv_cell_;
    const float gy = (float(y) + origin_y_ + 0.5f) * inv_cell_;
    std::array<float, 3> colour = op_.paper;
    for (size_t k = 0; k < offsets_.size(); ++k) {
      // Reading at the pixel minus the offset draws this ink's layer shifted by the offset,
      // clamped at the image edges.
      const uint8_t* px = clamped_pixel(src, x - offsets_[k][0], y - offsets_[k][1]);
      // Density scales coverage, and the clamp keeps it a valid share.
      const float c = clampf(table_.coverage(px, k) * op_.density, 0.0f, 1.0f);
      const Transmittance& t = op_.inks[k];
      std::array<float, 3> layer{};
      // A flat tint: a mix of bare paper, 1, and full ink, t, by coverage.
      for (size_t ch = 0; ch < 3; ++ch) layer[ch] = (1.0f - c) + c * t[ch];
      if (op_.grain > 0.0f) {
        const float u = gx * kScreen[k][0] - gy * kScreen[k][1];
        const float v = gx * kScreen[k][1] + gy * kScreen[k][0];
        const float g = grain_noise(u, v, uint32_t(k));
        // Maps noise from -1..1 to a position in the 4097-entry rank table.
        const float p = clampf((g + 1.0f) * 0.5f, 0.0f, 1.0f) * 4096.0f;
        // Capping at 4095 keeps hi + 1 inside the table, even at noise +1.
        const size_t hi = std::min<size_t>(size_t(p), 4095);
        const float theta = rank_[hi] + (p - float(hi)) * (rank_[hi + 1] - rank_[hi]);
        // The rank table gives the noise's percentile, so a coverage of 0.3 inks about 30% of the
        // pixels.
        const bool inked = c > theta;
        for (size_t ch = 0; ch < 3; ++ch) {
          const float d = inked ? t[ch] : 1.0f;
          // Grain moves the layer from the flat tint toward the all-or-nothing dot; a grain of 1
          // prints pure dots.
          layer[ch] = layer[ch] + op_.grain * (d - layer[ch]);
        }
      }
      // The ink layers multiply like transparent films laid over the paper.
      for (size_t ch = 0; ch < 3; ++ch) colour[ch] *= layer[ch];
    }
    for (size_t ch = 0; ch < 3; ++ch) out[ch] = linear_to_srgb8(colour[ch]);
  });
}

OpResult build(ParamReader& p) {
  auto op = std::make_unique<RisographOp>();
  const std::string_view choice = p.choice("palette");
  const auto it = std::find(kPaletteIds.begin(), kPaletteIds.end(), choice);
  // An unknown palette choice falls back to the first palette.
  op->palette = it == kPaletteIds.end() ? 0 : size_t(it - kPaletteIds.begin());
  op->inks = palette_inks(op->palette);
  const auto& lin = srgb_to_linear_table();
  // The linear paper colour from the byte table seeds every output pixel.
  op->paper = {lin[kPaper[0]], lin[kPaper[1]], lin[kPaper[2]]};
  op->density = percent_f32(p.number("density"));
  op->grain = percent_f32(p.number("grain"));
  op->dot = percent_f32(p.number("dot"));
  op->misreg = percent_f32(p.number("misreg"));
  return op;
}

}  // namespace

const Filter& risograph_filter() {
  static const DefinedFilter f("risograph", make_schema, build);
  return f;
}

}  // namespace bw
