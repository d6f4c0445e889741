// color_reduction: the picture redrawn with few colours: a palette taken from the frame by a
// weighted median cut, even levels per channel, or a fixed palette of an old machine. An ordered
// 8x8 Bayer pattern in frame coordinates mixes neighbouring colours in dots sized as a share of
// the long edge; dots below a pixel are averaged from subsamples so a reduced preview shows the
// blend the full-size file shows. Works on the 8-bit encoded values.

#include "core/filters/color_reduction.hpp"

#include <tbb/task_arena.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/filter.hpp"
#include "core/numeric.hpp"
#include "core/parallel.hpp"
#include "core/registry.hpp"
#include "core/tone.hpp"

namespace bw {

namespace {

// The palette select decides whether the colours slider or the levels slider is shown, and neither
// is read for the fixed palettes. The dot size is a percentage of the long edge.
FilterSchema make_schema() {
  const SliderOpts none{};
  return FilterSchema{
      .id = "color_reduction",
      .version = 1,
      .name = "palName",
      .hint = "palHint",
      .groups =
          {
              {"palette",
               "palGroup",
               {
                   select("palette", "palPalette",
                          {{"adaptive", "palAdaptive"},
                           {"levels", "palLevelsOption"},
                           {"one_bit", "palOneBit"},
                           {"game_boy", "palGameBoy"},
                           {"cga", "palCga"},
                           {"ega", "palEga"},
                           {"pico8", "palPico8"}},
                          "adaptive")
                       .with_hint("palPaletteHint"),
                   slider("colors", "palColors", 2, 256, 1, 16, none)
                       .with_hint("palColorsHint")
                       .visible_when("palette", "adaptive"),
                   slider("levels", "palLevels", 2, 16, 1, 4, none)
                       .with_hint("palLevelsHint")
                       .visible_when("palette", "levels"),
               }},
              {"dither",
               "palGroupDither",
               {
                   slider("dither", "palDither", 0, 100, 1, 50, {.unit = ParamUnit::Percent})
                       .with_hint("palDitherHint"),
                   slider("dot", "palDot", 0.02, 0.5, 0.01, 0.1, {.unit = ParamUnit::Percent})
                       .with_hint("palDotHint"),
               }},
          },
  };
}

// Listed in the same order as kFixedIds, so entry i here and id i there name the same palette, and
// fixed_quantizer(i) builds from entry i.
const std::array<std::vector<Rgb8>, 5> kFixed = {{
    {{0, 0, 0}, {255, 255, 255}},
    {{15, 56, 15}, {48, 98, 48}, {139, 172, 15}, {155, 188, 15}},
    {{0, 0, 0}, {85, 255, 255}, {255, 85, 255}, {255, 255, 255}},
    {{0, 0, 0},
     {0, 0, 170},
     {0, 170, 0},
     {0, 170, 170},
     {170, 0, 0},
     {170, 0, 170},
     {170, 85, 0},
     {170, 170, 170},
     {85, 85, 85},
     {85, 85, 255},
     {85, 255, 85},
     {85, 255, 255},
     {255, 85, 85},
     {255, 85, 255},
     {255, 255, 85},
     {255, 255, 255}},
    {{0, 0, 0},
     {29, 43, 83},
     {126, 37, 83},
     {0, 135, 81},
     {171, 82, 54},
     {95, 87, 79},
     {194, 195, 199},
     {255, 241, 232},
     {255, 0, 77},
     {255, 163, 0},
     {255, 236, 39},
     {0, 228, 54},
     {41, 173, 255},
     {131, 118, 156},
     {255, 119, 168},
     {255, 204, 170}},
}};

// A choice's position in this list becomes Source::fixed in build.
constexpr std::array<std::string_view, 5> kFixedIds = {"one_bit", "game_boy", "cga", "ega",
                                                       "pico8"};

// Ordered dither matrix, read by threshold at (row cell & 7, column cell & 7), so the pattern
// repeats every 8 cells in both directions.
constexpr std::array<std::array<uint8_t, 8>, 8> kBayer = {{
    {0, 32, 8, 40, 2, 34, 10, 42},
    {48, 16, 56, 24, 50, 18, 58, 26},
    {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22},
    {3, 35, 11, 43, 1, 33, 9, 41},
    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},
    {63, 31, 55, 23, 61, 29, 53, 21},
}};

// Only the field that belongs to kind is read: colors for Adaptive, levels for Levels, fixed for
// Fixed. The defaults select the first fixed palette, which build keeps for any choice it does not
// recognise.
struct Source {
  enum class Kind { Adaptive, Levels, Fixed } kind = Kind::Fixed;
  uint64_t colors = 0;
  uint32_t levels = 0;
  size_t fixed = 0;
};

class ColorReductionOp final : public FilterOp {
 public:
  // Palette learned by analyze from the whole input; prepare uses it instead of taking one from
  // the image it is given.
  std::shared_ptr<const PaletteQuantizer> learned;
  Source source;
  float dither = 0;
  float dot = 0;

  // Only the adaptive palette depends on picture content, so it is the only source that asks for
  // an analysis pass.
  bool needs_analysis() const override { return source.kind == Source::Kind::Adaptive; }
  std::expected<void, CoreError> analyze(const Image& input) override {
    if (source.kind == Source::Kind::Adaptive) {
      // Replaces any earlier learned palette; kernels that already share the old one through their
      // shared pointer keep it alive.
      learned = std::make_shared<const PaletteQuantizer>(
          build_quantizer(extract_palette(input, source.colors)));
    }
    return {};
  }
  KernelResult prepare(const Image& src, const RenderContext& ctx) const override;
};

class ColorReductionKernel final : public RowKernel {
 public:
  // Palette mapping; `owned` keeps a learned or freshly built quantizer alive for the render.
  const PaletteQuantizer* quantizer = nullptr;
  std::shared_ptr<const PaletteQuantizer> owned;
  float step = 0, max_index = 0;  // levels mapping, when there is no quantizer
  // Samples per side within one pixel. n×n thresholds are quantised and their colours averaged,
  // which happens only when a dot is smaller than a pixel.
  uint32_t subsamples = 1;
  // Scales the matrix offset. Zero turns dithering off, and larger values push pixels further
  // before they are quantised.
  float amplitude = 0;
  // Offset of this render's pixels within the full frame, so the pattern lines up between a region
  // render and the full render.
  float origin_x = 0, origin_y = 0;
  float cell = 1;  // pixels per matrix element

  void process_row(uint32_t y, Row src, RowMut dst) const override;

 private:
  // With no quantizer, each channel snaps to the nearest evenly spaced level; otherwise the
  // colour's 6-bit cell indexes the precomputed nearest table. With 4 levels (step 85), 100/85 ≈
  // 1.18 rounds to level 1, which is 85, and 300 after dithering clamps to level 3, which is 255.
  Rgb8 quantise(float r, float g, float b) const {
    if (quantizer == nullptr) {
      const auto level = [this](float v) {
        const float k = clampf(round_half_away(v / step), 0.0f, max_index);
        return sat_u8(clampf(k * step + 0.5f, 0.0f, 255.0f));
      };
      return {level(r), level(g), level(b)};
    }
    // Values can leave 0..255 once the threshold is added, so they are clamped before the low two
    // bits are dropped, giving 64 cells per channel.
    const auto cell6 = [](float v) { return uint32_t(sat_u8(clampf(v, 0.0f, 255.0f))) >> 2; };
    // Same packing as build_quantizer's table: (200, 100, 50) gives cells 50, 25, 12 and index
    // 50·4096 + 25·64 + 12 = 206412.
    const uint32_t at = cell6(r) * 4096 + cell6(g) * 64 + cell6(b);
    return quantizer->colours[quantizer->nearest_table[at]];
  }

  // Positions are in frame pixels, and dividing by cell makes each matrix element cover cell×cell
  // pixels. floor keeps negative positions in step, and & 7 wraps them into the matrix.
  float threshold(float row_pos, float col_pos) const {
    const int64_t a = sat_cast<int64_t>(std::floor(row_pos / cell));
    const int64_t b = sat_cast<int64_t>(std::floor(col_pos / cell));
    // One offset is returned per position, and callers add it to all three channels alike.
    return ((float(kBayer[size_t(a & 7)][size_t(b & 7)]) + 0.5f) / 64.0f - 0.5f) * amplitude;
  }
};

// Picks the mapping, sizes the dither dots from the render's long edge, and scales the dither to
// the spacing of the output colours.
KernelResult ColorReductionOp::prepare(const Image& src, const RenderContext& ctx) const {
  auto k = std::make_unique<ColorReductionKernel>();
  switch (source.kind) {
    case Source::Kind::Adaptive:
      // Without an earlier analysis the palette comes from src alone, so a region render would get
      // the colours of that region only.
      k->owned = learned ? learned
                         : std::make_shared<const PaletteQuantizer>(
                               build_quantizer(extract_palette(src, source.colors)));
      k->quantizer = k->owned.get();
      break;
    case Source::Kind::Levels: {
      // Raised to at least 2 because step divides by n − 1. n = 4 gives step 85 and the outputs 0,
      // 85, 170 and 255.
      const uint32_t n = std::max(source.levels, 2u);
      k->max_index = float(n - 1);
      k->step = 255.0f / float(n - 1);
      break;
    }
    case Source::Kind::Fixed:
      // Fixed quantizers live for the process, so a plain pointer is kept and owned stays empty.
      k->quantizer = &fixed_quantizer(source.fixed);
      break;
  }
  // Dot size in pixels at this render's size, so dots take the same share of the frame in a
  // preview as in the full file.
  const float c = dot * ctx.long_edge;
  // Dots of a pixel or more are rounded to whole pixels: c = 2.4 gives cell 2.
  if (c >= 1.0f) {
    k->cell = round_half_away(c);
    k->subsamples = 1;
  } else {
    // Smaller dots keep their fractional size, floored at 0.001 so 1/cell stays finite. Subsamples
    // are about one per dot along each side, capped at 4: c = 0.6 gives ceil(1.67) = 2, and c =
    // 0.3 gives 4.
    k->cell = std::max(c, 0.001f);
    k->subsamples = std::min(sat_u32(std::ceil(1.0f / k->cell)), 4u);
  }
  // The dither swings by a share of the distance between neighbouring output colours: the level
  // step or the palette's dither_scale. A one-colour palette has scale 0, which turns dithering
  // off.
  k->amplitude = (k->quantizer == nullptr ? k->step : k->quantizer->dither_scale) * dither;
  k->origin_x = ctx.origin_x;
  k->origin_y = ctx.origin_y;
  return KernelResult(std::move(k));
}

void ColorReductionKernel::process_row(uint32_t y, Row src, RowMut dst) const {
  const size_t n = std::min(src.size(), dst.size()) / 3;
  for (size_t x = 0; x < n; ++x) {
    const uint8_t* s = src.data() + x * 3;
    uint8_t* d = dst.data() + x * 3;
    const float r = float(s[0]), g = float(s[1]), b = float(s[2]);
    Rgb8 out;
    // Written as a negation so that a NaN amplitude also takes the plain path.
    if (!(amplitude > 0.0f)) {
      out = quantise(r, g, b);
    } else if (subsamples == 1) {
      // A single threshold, taken at the pixel centre in frame coordinates.
      const float t = threshold(float(y) + origin_y + 0.5f, float(x) + origin_x + 0.5f);
      out = quantise(r + t, g + t, b + t);
    } else {
      // Subsamples sit at (i + 0.5)/ss inside the pixel. With 2 per side, at offsets 0.25 and
      // 0.75, four quantised colours are averaged, so a preview shows the blend of dots it cannot
      // draw.
      const float ss = float(subsamples);
      std::array<float, 3> sum{};
      for (uint32_t i = 0; i < subsamples; ++i) {
        const float row_pos = (float(i) + 0.5f) / ss + float(y) + origin_y;
        for (uint32_t j = 0; j < subsamples; ++j) {
          const float col_pos = (float(j) + 0.5f) / ss + float(x) + origin_x;
          const float t = threshold(row_pos, col_pos);
          const Rgb8 q = quantise(r + t, g + t, b + t);
          for (size_t ch = 0; ch < 3; ++ch) sum[ch] += float(q[ch]);
        }
      }
      // The mean of palette colours can itself lie outside the palette, which is how sub-pixel
      // dots show their blend.
      const float inv = 1.0f / float(subsamples * subsamples);
      for (size_t ch = 0; ch < 3; ++ch)
        out[ch] = sat_u8(clampf(sum[ch] * inv + 0.5f, 0.0f, 255.0f));
    }
    d[0] = out[0];
    d[1] = out[1];
    d[2] = out[2];
  }
}

// Counts are rounded and saturated into the field's type.
OpResult build(ParamReader& p) {
  auto op = std::make_unique<ColorReductionOp>();
  const std::string_view choice = p.choice("palette");
  if (choice == "adaptive") {
    op->source.kind = Source::Kind::Adaptive;
    op->source.colors = sat_cast<uint64_t>(round_half_away(p.number("colors")));
  } else if (choice == "levels") {
    op->source.kind = Source::Kind::Levels;
    op->source.levels = sat_cast<uint32_t>(round_half_away(p.number("levels")));
  } else {
    const auto it = std::find(kFixedIds.begin(), kFixedIds.end(), choice);
    // An unrecognised id falls back to the first fixed palette.
    op->source.fixed = it == kFixedIds.end() ? 0 : size_t(it - kFixedIds.begin());
  }
  op->dither = percent_f32(p.number("dither"));
  op->dot = percent_f32(p.number("dot"));
  return op;
}

// Red-weighted RGB distance between a cell centre and a palette colour.
float redmean(float r0, float g0, float b0, const Rgb8& c) {
  // rbar, the mean red of the two colours, moves weight between the red and blue differences, and
  // green always weighs 4.
  const float rbar = (r0 + float(c[0])) / 2.0f;
  const float dr = r0 - float(c[0]), dg = g0 - float(c[1]), db = b0 - float(c[2]);
  return ((255.0f - rbar) / 256.0f + 2.0f) * (db * db) +
         (4.0f * (dg * dg) + (rbar / 256.0f + 2.0f) * (dr * dr));
}

}  // namespace

// Fills the nearest table by testing every palette colour against each of the 64³ cell centres,
// with red rows in parallel, and then derives the dither scale.
PaletteQuantizer build_quantizer(const std::vector<Rgb8>& colours) {
  PaletteQuantizer q;
  q.colours = colours;
  // 2^18 entries, one per cell, each holding a palette index in one byte.
  q.nearest_table.assign(size_t(1) << 18, 0);
  parallel_for_each_index(64, [&](size_t r6) {
    // Cell r6 holds the values 4·r6 to 4·r6 + 3, so its centre is 4·r6 + 1.5.
    const float rc = 4.0f * float(r6) + 1.5f;
    for (size_t g6 = 0; g6 < 64; ++g6) {
      const float gc = 4.0f * float(g6) + 1.5f;
      for (size_t b6 = 0; b6 < 64; ++b6) {
        const float bc = 4.0f * float(b6) + 1.5f;
        size_t best = 0;
        float best_d = std::numeric_limits<float>::infinity();
        for (size_t i = 0; i < colours.size(); ++i) {
          const float d = redmean(rc, gc, bc, colours[i]);
          // The strict < keeps the earliest colour on a tie, so duplicate palette entries resolve
          // to the first.
          if (d < best_d) {
            best_d = d;
            best = i;
          }
        }
        q.nearest_table[r6 * 4096 + g6 * 64 + b6] = uint8_t(best);
      }
    }
  });

  // Euclidean distance from each colour to its nearest other colour; a lone colour has no
  // neighbour and adds nothing.
  std::vector<float> spacing;
  for (size_t i = 0; i < colours.size(); ++i) {
    float nearest = std::numeric_limits<float>::infinity();
    for (size_t j = 0; j < colours.size(); ++j) {
      if (j == i) continue;
      const float dr = float(colours[i][0]) - float(colours[j][0]);
      const float dg = float(colours[i][1]) - float(colours[j][1]);
      const float db = float(colours[i][2]) - float(colours[j][2]);
      nearest = std::min(nearest, std::sqrt(dr * dr + dg * dg + db * db));
    }
    if (std::isfinite(nearest) && nearest < 3.4028235e38f) spacing.push_back(nearest);
  }
  if (!spacing.empty()) {
    std::sort(spacing.begin(), spacing.end());
    // The median spacing over √3 gives a per-channel step: neighbours (0,0,0) and (60,60,60) lie
    // 103.9 apart, giving 60. An empty list leaves the scale at 0.
    q.dither_scale = spacing[spacing.size() / 2] / 1.7320508f;
  }
  return q;
}

// 4000×3000 is about 11.4 × 2^20 pixels, whose square root 3.38 rounds up to a stride of 4, giving
// 1000×750 samples. Pictures of at most 2^20 pixels, empty ones included, get a stride of 1.
uint32_t palette_stride(uint32_t width, uint32_t height) {
  const double s = std::ceil(std::sqrt(double(width) * double(height) * 0x1p-20));
  return sat_cast<uint32_t>(std::max(s, 1.0));
}

// Samples feed a histogram of 5-bit-per-channel keys with their pixel sums. The box with the
// highest priority is split on its widest axis until there are colors boxes or none can split, and
// each box becomes the mean colour of its pixels.
std::vector<Rgb8> extract_palette(const Image& img, uint64_t colors) {
  constexpr size_t kKeys = 32768;
  std::vector<uint32_t> count(kKeys, 0);
  std::vector<std::array<uint64_t, 3>> sums(kKeys, {0, 0, 0});
  const uint32_t w = img.width(), h = img.height();
  const uint32_t stride = palette_stride(w, h);
  for (uint32_t y = 0; y < h; y += stride) {
    const uint8_t* row = img.row(y).data();
    for (uint32_t x = 0; x < w; x += stride) {
      const uint8_t* p = row + size_t(x) * 3;
      // Packs the top five bits of red, green and blue, red highest: 15 bits, hence 32768 slots.
      const size_t key = size_t(p[0] >> 3) << 10 | size_t(p[1] >> 3) << 5 | size_t(p[2] >> 3);
      ++count[key];
      for (size_t c = 0; c < 3; ++c) sums[key][c] += p[c];
    }
  }

  using Box = std::vector<uint64_t>;
  const auto component = [](uint64_t key, size_t axis) {
    // Axis 0 is red (shift 10), 1 is green (shift 5), 2 is blue (shift 0).
    return uint32_t(key >> (10 - 5 * axis)) & 31;
  };
  std::vector<Box> boxes(1);
  for (size_t k = 0; k < kKeys; ++k) {
    if (count[k] != 0) boxes[0].push_back(k);
  }
  // With no sampled pixels the palette is a single mid-grey.
  if (boxes[0].empty()) return {{128, 128, 128}};

  // Per-axis spread of a box's keys, in 5-bit units.
  const auto ranges = [&](const Box& box) {
    std::array<uint32_t, 3> lo{31, 31, 31}, hi{0, 0, 0};
    for (uint64_t k : box) {
      for (size_t a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], component(k, a));
        hi[a] = std::max(hi[a], component(k, a));
      }
    }
    return std::array<uint32_t, 3>{hi[0] - lo[0], hi[1] - lo[1], hi[2] - lo[2]};
  };

  // A colors value of 0 or 1 never enters the loop and yields one box.
  while (boxes.size() < colors) {
    std::optional<size_t> chosen;
    uint64_t best = 0;
    for (size_t i = 0; i < boxes.size(); ++i) {
      // A one-key box cannot split; once every box is like that, the loop stops with fewer
      // colours.
      if (boxes[i].size() < 2) continue;
      uint64_t total = 0;
      for (uint64_t k : boxes[i]) total += count[k];
      const auto r = ranges(boxes[i]);
      // Pixel count times the widest spread. Only a strictly larger priority replaces the current
      // pick, so ties keep the earlier box.
      const uint64_t priority = total * std::max({r[0], r[1], r[2]});
      if (!chosen || priority > best) {
        chosen = i;
        best = priority;
      }
    }
    if (!chosen) break;
    Box& box = boxes[*chosen];
    const auto r = ranges(box);
    // Blue is taken only when it is strictly wider than red and green, and green only when it is
    // wider than red, so ties favour red, then green.
    const size_t axis = std::max(r[0], r[1]) < r[2] ? 2 : (r[0] < r[1] ? 1 : 0);
    std::sort(box.begin(), box.end(), [&](uint64_t a, uint64_t b) {
      const uint32_t ca = component(a, axis), cb = component(b, axis);
      // Comparing the key as well makes the sort order, and so the palette, independent of the
      // box's prior order.
      return ca != cb ? ca < cb : a < b;
    });
    uint64_t total = 0;
    for (uint64_t k : box) total += count[k];
    size_t median = 0;
    uint64_t running = 0;
    while (median < box.size() && 2 * running < total) running += count[box[median++]];
    size_t split = 0;
    // Splits only where the axis value changes, at the change nearest median, so keys sharing a
    // value stay together. Values 3,3,5,7 with counts 1,1,1,5 give a total of 8 and median 4; the
    // changes are at 2 and 3, and 3 is nearer, giving {3,3,5} and {7}. Distinct keys and a nonzero
    // spread guarantee a change, so split is at least 1.
    for (size_t i = 1; i < box.size(); ++i) {
      if (component(box[i], axis) == component(box[i - 1], axis)) continue;
      const auto dist = [&](size_t v) { return v > median ? v - median : median - v; };
      if (split == 0 || dist(i) < dist(split)) split = i;
    }
    // The upper part becomes a new box at the end, and the lower part stays in place.
    Box tail(box.begin() + std::ptrdiff_t(split), box.end());
    box.resize(split);
    boxes.push_back(std::move(tail));
  }

  std::vector<Rgb8> palette;
  palette.reserve(boxes.size());
  for (const Box& box : boxes) {
    uint64_t n = 0;
    std::array<uint64_t, 3> s{0, 0, 0};
    for (uint64_t k : box) {
      n += count[k];
      for (size_t c = 0; c < 3; ++c) s[c] += sums[k][c];
    }
    n = std::max<uint64_t>(n, 1);
    Rgb8 colour{};
    // The rounded mean of the sampled pixels themselves, not of the 5-bit keys, so colours keep
    // full precision.
    for (size_t c = 0; c < 3; ++c) colour[c] = uint8_t(std::min<uint64_t>((s[c] + n / 2) / n, 255));
    palette.push_back(colour);
  }
  return palette;
}

// Each fixed quantizer is built on first use, once per index even under concurrent calls, and
// lasts for the process.
const PaletteQuantizer& fixed_quantizer(size_t i) {
  static std::array<std::once_flag, 5> once;
  static std::array<PaletteQuantizer, 5> quantizers;
  std::call_once(once[i], [i] {
    // The table fill runs on the pool; isolation keeps this thread from taking up a task that
    // could wait on this very initialisation.
    tbb::this_task_arena::isolate([i] { quantizers[i] = build_quantizer(kFixed[i]); });
  });
  return quantizers[i];
}

const Filter& color_reduction_filter() {
  // Built on the first call; every call returns the same object.
  static const DefinedFilter f("color_reduction", make_schema, build);
  return f;
}

}  // namespace bw
