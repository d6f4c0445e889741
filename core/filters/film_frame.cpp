// film_frame: the picture behind the window of a film frame (a 35 mm strip with sprocket holes and
// edge print, a medium-format frame, or a mounted slide with a soft inner shadow). The frame is
// laid out on the whole frame along its long side and painted over the picture's edges; every
// pixel is computed from its frame position, so a region render matches the whole one. Edges are
// anti-aliased from signed distances and colours mixed in linear light.
//
// The edge print is set in a small stroke font defined below: each glyph is a few polylines on a
// 4 x 6 unit grid, and a pixel's ink follows from its distance to the nearest stroke.

#include "core/filters/film_frame.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/draw.hpp"
#include "core/filter.hpp"
#include "core/gamma.hpp"
#include "core/numeric.hpp"
#include "core/registry.hpp"

namespace bw {

// ---- Edge print glyphs -----------------------------------------------------------------------

namespace {

// Points are in glyph units; layout_edge_text scales them by height / 6 and flips y, so y = 0
// lands on the baseline and y = 6 on the top of the cell.
struct GlyphPoint {
  float x, y;  // glyph grid: x right 0..4, y up 0..6
};
using Polyline = std::vector<GlyphPoint>;
using Glyph = std::vector<Polyline>;

// The stroke font, indexed by code point; characters without polylines draw nothing.
const std::array<Glyph, 128>& edge_font() {
  // Built once by the lambda on the first call to edge_font; C++ runs a function-local static's
  // initialiser only once, even when several threads make that first call together.
  static const std::array<Glyph, 128> font = [] {
    std::array<Glyph, 128> f;
    // clang-format off
    const Polyline octagon = {{1, 6}, {3, 6}, {4, 5}, {4, 1}, {3, 0},
                              {1, 0}, {0, 1}, {0, 5}, {1, 6}};
    // The digit zero and the letter O share the same closed octagon.
    f['0'] = {octagon};
    // Consecutive points in one polyline become joined segments; separate polylines are not
    // joined, so the foot of the 1 is its own stroke.
    f['1'] = {{{1, 5}, {2, 6}, {2, 0}}, {{1, 0}, {3, 0}}};
    f['2'] = {{{0, 5}, {1, 6}, {3, 6}, {4, 5}, {4, 4}, {0, 0}, {4, 0}}};
    f['3'] = {{{0, 5}, {1, 6}, {3, 6}, {4, 5}, {4, 4}, {3, 3}, {4, 2}, {4, 1}, {3, 0}, {1, 0},
               {0, 1}},
              {{1, 3}, {3, 3}}};
    // One path: up the stem, down the diagonal to (0, 2), then across as the crossbar.
    f['4'] = {{{3, 0}, {3, 6}, {0, 2}, {4, 2}}};
    f['5'] = {{{4, 6}, {0, 6}, {0, 3.5f}, {3, 3.5f}, {4, 2.5f}, {4, 1}, {3, 0}, {1, 0}, {0, 1}}};
    f['6'] = {{{4, 5}, {3, 6}, {1, 6}, {0, 5}, {0, 1}, {1, 0}, {3, 0}, {4, 1}, {4, 2}, {3, 3},
               {0, 3}}};
    f['7'] = {{{0, 6}, {4, 6}, {1.5f, 0}}};
    f['8'] = {{{1, 3}, {0, 4}, {0, 5}, {1, 6}, {3, 6}, {4, 5}, {4, 4}, {3, 3}, {1, 3}, {0, 2},
               {0, 1}, {1, 0}, {3, 0}, {4, 1}, {4, 2}, {3, 3}}};
    f['9'] = {{{0, 1}, {1, 0}, {3, 0}, {4, 1}, {4, 5}, {3, 6}, {1, 6}, {0, 5}, {0, 4}, {1, 3},
               {4, 3}}};
    // A triangle outline filled by vertical strokes.
    f['>'] = {{{0, 0}, {0, 6}, {4, 3}, {0, 0}},
              {{0.5f, 0.375f}, {0.5f, 5.625f}},
              {{1, 0.75f}, {1, 5.25f}},
              {{1.5f, 1.125f}, {1.5f, 4.875f}},
              {{2, 1.5f}, {2, 4.5f}},
              {{2.5f, 1.875f}, {2.5f, 4.125f}},
              {{3, 2.25f}, {3, 3.75f}},
              {{3.5f, 2.625f}, {3.5f, 3.375f}}};
    f['A'] = {{{0, 0}, {0, 4.5f}, {1.5f, 6}, {2.5f, 6}, {4, 4.5f}, {4, 0}}, {{0, 3}, {4, 3}}};
    f['C'] = {{{4, 5}, {3, 6}, {1, 6}, {0, 5}, {0, 1}, {1, 0}, {3, 0}, {4, 1}}};
    f['E'] = {{{4, 6}, {0, 6}, {0, 0}, {4, 0}}, {{0, 3}, {3, 3}}};
    f['F'] = {{{0, 0}, {0, 6}, {4, 6}}, {{0, 3}, {3, 3}}};
    f['I'] = {{{1, 6}, {3, 6}}, {{2, 6}, {2, 0}}, {{1, 0}, {3, 0}}};
    f['L'] = {{{0, 6}, {0, 0}, {4, 0}}};
    f['M'] = {{{0, 0}, {0, 6}, {2, 3}, {4, 6}, {4, 0}}};
    f['N'] = {{{0, 0}, {0, 6}, {4, 0}, {4, 6}}};
    f['O'] = {octagon};
    f['P'] = {{{0, 0}, {0, 6}, {3, 6}, {4, 5}, {4, 4}, {3, 3}, {0, 3}}};
    f['R'] = {{{0, 0}, {0, 6}, {3, 6}, {4, 5}, {4, 4}, {3, 3}, {0, 3}}, {{2, 3}, {4, 0}}};
    f['S'] = {{{4, 5}, {3, 6}, {1, 6}, {0, 5}, {0, 4}, {1, 3}, {3, 3}, {4, 2}, {4, 1}, {3, 0},
               {1, 0}, {0, 1}}};
    f['T'] = {{{0, 6}, {4, 6}}, {{2, 6}, {2, 0}}};
    f['Y'] = {{{0, 6}, {2, 3}, {4, 6}}, {{2, 3}, {2, 0}}};
    // clang-format on
    return f;
  }();
  return font;
}

// The code points of a UTF-8 text; a stray continuation byte counts as a character of its own.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < text.size();) {
    const auto lead = uint8_t(text[i]);
    // Sequence length from the lead byte: a continuation byte (0x80..0xBF) counts as a one-byte
    // character. Its value stays at 128 or more, so layout skips it but still advances.
    const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // Keeps the payload bits of a lead byte: for a two-byte lead the mask is 0x7F >> 2 = 0x1F. For
    // example, C3 A9 gives 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 = 0xE9.
    char32_t cp = len == 1 ? lead : lead & (0x7F >> len);
    size_t j = 1;
    // Stops at the first byte that is not a continuation or at the end of the text. A cut-short
    // sequence keeps its partial value, and the next byte is read as a new lead.
    for (; j < len && i + j < text.size() && (uint8_t(text[i + j]) & 0xC0) == 0x80; ++j) {
      cp = (cp << 6) | (uint8_t(text[i + j]) & 0x3F);
    }
    out.push_back(cp);
    i += j;
  }
  return out;
}

}  // namespace

void layout_edge_text(std::vector<EdgeGlyph>& glyphs, std::string_view text, float x,
                      float y_centre, float height) {
  // Pixels per glyph unit: a height of 12 gives 2 px per unit.
  const float l = height / 6.0f;
  const float u = 0.8f * l * 0.5f;  // strokes are 0.8 units wide
  // The 6-unit cell is centred on y_centre, so the baseline sits 3 units below it in y-down
  // picture coordinates.
  const float base = y_centre + 3.0f * l;
  const auto& font = edge_font();
  const std::vector<char32_t> chars = code_points(text);
  for (size_t d = 0; d < chars.size(); ++d) {
    if (chars[d] >= font.size()) continue;  // every character advances, drawn or not
    // Each cell is 5 units wide, a 4-unit glyph plus a 1-unit gap; with l = 2 the third character
    // (d = 2) starts 20 px right of x.
    const float o = x + float(d * 5) * l;
    EdgeGlyph g;
    for (const Polyline& line : font[chars[d]]) {
      for (size_t k = 1; k < line.size(); ++k) {
        const GlyphPoint a = line[k - 1], b = line[k];
        g.segments.push_back({o + a.x * l, base - a.y * l, o + b.x * l, base - b.y * l});
      }
    }
    // Characters without polylines, such as the space, add no glyph but keep their advance.
    if (g.segments.empty()) continue;
    // The 4 x 6 unit cell grown by the half stroke width plus one pixel, so the anti-aliased
    // fringe of every stroke stays inside the box that edge_text_distance checks.
    g.bounds = {o - u - 1.0f, o + 4.0f * l + u + 1.0f, base - 6.0f * l - u - 1.0f, base + u + 1.0f};
    g.half_width = u;
    glyphs.push_back(std::move(g));
  }
}

float edge_text_width(std::string_view text, float height) {
  // Counts every code point, drawn or not, matching the advance in layout_edge_text; "12A" at
  // height 12 is (15 - 1) x 2 = 28 px wide.
  const size_t n = code_points(text).size();
  if (n == 0) return 0.0f;
  return float(5 * n - 1) * (height / 6.0f);
}

// A per-row prefilter: the caller passes by_x in portrait, where a picture row maps to a fixed
// landscape x.
std::vector<const EdgeGlyph*> glyphs_on_row(const std::vector<EdgeGlyph>& glyphs, float v,
                                            bool by_x) {
  std::vector<const EdgeGlyph*> out;
  for (const EdgeGlyph& g : glyphs) {
    const float lo = by_x ? g.bounds[0] : g.bounds[2];
    const float hi = by_x ? g.bounds[1] : g.bounds[3];
    if (v >= lo && v <= hi) out.push_back(&g);
  }
  return out;
}

float edge_text_distance(const std::vector<const EdgeGlyph*>& candidates, float px, float py) {
  float best = std::numeric_limits<float>::max();
  for (const EdgeGlyph* g : candidates) {
    const auto& b = g->bounds;
    // Glyphs whose box does not hold the point give no distance, so a pixel outside every box
    // keeps the largest float and gets no ink.
    if (!(px >= b[0] && px <= b[1] && py >= b[2] && py <= b[3])) continue;
    for (const auto& s : g->segments) {
      const float vx = s[2] - s[0], vy = s[3] - s[1];
      const float ax = px - s[0], ay = py - s[1];
      const float len2 = vx * vx + vy * vy;
      // The projection of the point onto the segment, clamped to its ends; a zero-length segment
      // measures to its first point.
      const float t = len2 > 0.0f ? clampf((ax * vx + ay * vy) / len2, 0.0f, 1.0f) : 0.0f;
      const float dx = ax - t * vx, dy = ay - t * vy;
      // Distance to the stroke's edge rather than its centre line: negative inside the stroke.
      const float d = std::sqrt(dx * dx + dy * dy) - g->half_width;
      if (d < best) best = d;  // a NaN never wins
    }
  }
  return best;
}

// ---- The filter ------------------------------------------------------------------------------

namespace {

// The border slider's 5..25 percent is divided by 100 in build; exposed and holes apply only to
// the 35 mm style and are shown only there.
FilterSchema make_schema() {
  return FilterSchema{
      .id = "film_frame",
      .version = 1,
      .name = "ffrName",
      .hint = "ffrHint",
      .groups = {{"frame",
                  "ffrGroup",
                  {
                      select("style", "ffrStyle",
                             {{"film35", "ffr35"}, {"medium", "ffrMedium"}, {"slide", "ffrSlide"}},
                             "film35")
                          .with_hint("ffrStyleHint"),
                      checkbox("exposed", "ffrExposed", false)
                          .with_hint("ffrExposedHint")
                          .visible_when("style", "film35"),
                      select("holes", "ffrHoles",
                             {{"black", "ffrHolesBlack"}, {"white", "ffrHolesWhite"}}, "black")
                          .with_hint("ffrHolesHint")
                          .visible_when("style", "film35"),
                      slider("border", "ffrBorder", 5, 25, 1, 14, {.unit = ParamUnit::Percent})
                          .with_hint("ffrBorderHint"),
                      select("text", "ffrText",
                             {{"color", "ffrTextColor"},
                              {"pan", "ffrTextPan"},
                              {"safety", "ffrTextSafety"},
                              {"none", "ffrTextNone"}},
                             "color")
                          .with_hint("ffrTextHint"),
                      slider("number", "ffrNumber", 0, 99, 1, 12).with_hint("ffrNumberHint"),
                  }}},
  };
}

enum class Style : uint8_t { Film35, Medium, Slide };

struct Vec2 {
  float x = 0, y = 0;
};

// Signed distance from p to a rounded rectangle around `centre`.
inline float rounded_rect_distance(Vec2 p, Vec2 centre, Vec2 half, float radius) {
  // q measures how far p lies beyond the rectangle shrunk by the radius. With half (10, 5), radius
  // 1 and p 12 px right of the centre, qx = 3 and qy = -4, so the result is 0 + 3 - 1 = 2, two
  // pixels outside the right edge.
  const float qx = std::fabs(p.x - centre.x) - (half.x - radius);
  const float qy = std::fabs(p.y - centre.y) - (half.y - radius);
  const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  return std::min(std::max(qx, qy), 0.0f) + std::sqrt(ox * ox + oy * oy) - radius;
}

// Converts an 8-bit sRGB triple to linear light, so the frame colours can be mixed with the
// picture's linear values.
inline Rgbf linear_of(uint8_t r, uint8_t g, uint8_t b) {
  const uint8_t px[3] = {r, g, b};
  return srgb8_to_linear(px);
}

// t = 0 gives a and t = 1 gives b, per channel.
inline Rgbf mix(Rgbf a, Rgbf b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// The frame laid out for one render, in landscape coordinates: X along the long side, Y across.
class FrameKernel final : public RowKernel {
 public:
  // Stroke segments already placed in landscape frame coordinates, shared read-only by every row.
  std::vector<EdgeGlyph> glyphs;
  // Half the landscape frame; process_row also passes it as the window's centre.
  Vec2 half_size;
  Vec2 window_half;
  std::array<float, 2> sprocket_rows{};  // centre lines of the top and bottom holes
  Vec2 sprocket_half;
  // ctx.frame_width, used to turn a portrait pixel's x into landscape Y.
  float frame_width = 0;
  float window_radius = 0;
  float sprocket_pitch = 0;  // 0: no holes
  float sprocket_phase = 0;
  float sprocket_radius = 0;
  float shadow_strength = 0;
  float shadow_width = 0;  // 0: no inner shadow
  Rgbf frame_color, sprocket_color, print_color;
  float border_px = 0;
  float short_side = 0;
  bool portrait = false;
  bool exposed = false;
  // Offset of the rendered region within the whole frame, so a region's pixels get the same frame
  // positions as in a full render.
  Vec2 origin;

  void process_row(uint32_t y, Row src, RowMut dst) const override {
    const float py = float(y) + origin.y + 0.5f;
    // Filtered once per row; in portrait the row coordinate is landscape x, so glyphs are chosen
    // by their x range.
    const auto candidates = glyphs_on_row(glyphs, py, portrait);
    const size_t n = std::min(src.size(), dst.size()) / 3;
    for (size_t x = 0; x < n; ++x) {
      const float px = float(x) + origin.x + 0.5f;
      // Portrait pixels are rotated into the landscape layout: the frame's y becomes X, and x = 0
      // lands at Y = frame_width, the far long edge.
      const Vec2 p = portrait ? Vec2{py, frame_width - px} : Vec2{px, py};
      const float d = rounded_rect_distance(p, half_size, window_half, window_radius);
      const float inside = aa_coverage(d);
      // With exposed, the window reaches past both long edges, so inside stays 1 there. The border
      // strips are still forced into the frame path, so the holes and the print are drawn over the
      // picture.
      const bool in_frame =
          inside < 1.0f || (exposed && (p.y < border_px || p.y > short_side - border_px));
      const uint8_t* s = &src[x * 3];
      uint8_t* o = &dst[x * 3];
      // Pixels fully in the window skip all work when there is no shadow or they lie more than six
      // shadow widths deep; at that depth e^-6 times the slide's 0.35 darkens by under 0.1
      // percent.
      if (!in_frame && (shadow_width <= 0.0f || -d > 6.0f * shadow_width)) {
        o[0] = s[0], o[1] = s[1], o[2] = s[2];
        continue;
      }
      Rgbf c = srgb8_to_linear(s);
      if (shadow_width > 0.0f) {
        // At the window's edge (d = 0) the picture is darkened by shadow_strength, fading by e for
        // every shadow width inward; d is capped at 0, so frame pixels take the full strength.
        const float k = 1.0f - shadow_strength * std::exp(std::min(d, 0.0f) / shadow_width);
        c = {c.r * k, c.g * k, c.b * k};
      }
      Rgbf col = c;
      if (in_frame) {
        // inside = 0 gives pure frame colour and 1 gives the picture, which blends the
        // anti-aliased window edge.
        col = mix(frame_color, c, inside);
        if (sprocket_pitch > 0.0f) {
          // Holes sit at sprocket_phase + k x pitch; rounding picks the nearest one along X, so
          // each pixel tests only a single hole.
          const float hx =
              round_half_away((p.x - sprocket_phase) / sprocket_pitch) * sprocket_pitch +
              sprocket_phase;
          // The upper half of the frame tests the top row of holes and the lower half the bottom
          // row.
          const float hy = p.y < short_side / 2.0f ? sprocket_rows[0] : sprocket_rows[1];
          const float cov =
              aa_coverage(rounded_rect_distance(p, {hx, hy}, sprocket_half, sprocket_radius));
          if (cov > 0.0f) col = mix(col, sprocket_color, cov);
        }
        const float cov = aa_coverage(edge_text_distance(candidates, p.x, p.y));
        if (cov > 0.0f) col = mix(col, print_color, cov);
      }
      o[0] = linear_to_srgb8(col.r);
      o[1] = linear_to_srgb8(col.g);
      o[2] = linear_to_srgb8(col.b);
    }
  }
};

class FrameOp final : public FilterOp {
 public:
  std::string edge_text;
  float border = 0;           // share of the short side
  uint32_t frame_number = 0;  // 0: no number
  Style style = Style::Film35;
  bool exposed = false;
  bool white_holes = false;

  KernelResult prepare(const Image&, const RenderContext& ctx) const override {
    auto k = std::make_unique<FrameKernel>();
    // L and S are the long and short sides, so one landscape layout serves both orientations.
    const float L = std::max(ctx.frame_width, ctx.frame_height);
    const float S = std::min(ctx.frame_width, ctx.frame_height);
    const float B = border * S;
    k->half_size = {L / 2.0f, S / 2.0f};
    k->frame_width = ctx.frame_width;
    k->border_px = B;
    k->short_side = S;
    k->portrait = ctx.frame_height > ctx.frame_width;
    k->origin = {ctx.origin_x, ctx.origin_y};
    // The exposed window is only laid out for the 35 mm style, so the flag is ignored for the
    // others.
    k->exposed = exposed && style == Style::Film35;
    k->print_color = linear_of(240, 168, 64);
    // A frame number of 0 leaves the string empty, and the number prints are skipped below.
    const std::string number = frame_number ? std::to_string(frame_number) : std::string();

    switch (style) {
      case Style::Film35: {
        // For a short side of 1000 and border 0.14, B = 140: the window is inset 42 px at each end
        // and 140 px top and bottom. When exposed, it reaches 0.06B + 1 px past the long edges, so
        // its rounded corners and soft edge fall outside the frame.
        k->window_half = {L / 2.0f - 0.3f * B,
                          exposed ? S / 2.0f + 0.06f * B + 1.0f : S / 2.0f - B};
        k->window_radius = 0.06f * B;
        k->sprocket_rows = {0.545f * B, S - 0.545f * B};
        k->sprocket_pitch = 0.86f * B;
        // The phase is half a pitch past the centre (0.43 = 0.86 / 2), so the holes sit symmetric
        // about the middle of the frame, with a gap at its centre.
        k->sprocket_phase = L / 2.0f + 0.43f * B;
        k->sprocket_half = {0.26f * B, 0.18f * B};
        k->sprocket_radius = 0.06f * B;
        k->frame_color = white_holes ? linear_of(16, 14, 13) : linear_of(36, 32, 30);
        k->sprocket_color = white_holes ? linear_of(236, 232, 222) : linear_of(0, 0, 0);
        const float h = 0.2f * B;
        // With B = 140 the print is 28 px tall, centred 25.2 px from the top edge and starting at
        // 12 percent of the long side.
        layout_edge_text(k->glyphs, edge_text, 0.12f * L, 0.18f * B, h);
        if (!number.empty()) {
          const std::string arrow = ">" + number, letter = number + "A";
          // The arrow and number start at the middle of the bottom strip; the number with its A
          // suffix is right-aligned to end at 85 percent of the long side.
          layout_edge_text(k->glyphs, arrow, L / 2.0f, S - 0.18f * B, h);
          layout_edge_text(k->glyphs, letter, 0.85f * L - edge_text_width(letter, h), S - 0.18f * B,
                           h);
        }
        break;
      }
      case Style::Medium: {
        k->window_half = {L / 2.0f - 0.45f * B, S / 2.0f - 0.65f * B};
        // The corner radius is 3 percent of the window's inset across the frame.
        k->window_radius = 0.03f * (0.65f * B);
        k->frame_color = linear_of(16, 14, 13);
        const float h = 0.195f * B;
        // The text starts 4 percent of the long side in from the window's left end, at 0.45B; the
        // arrow below mirrors this at the right end.
        const float margin = 0.04f * L + 0.45f * B;
        layout_edge_text(k->glyphs, edge_text, margin, 0.325f * B, h);
        if (!number.empty()) {
          const std::string arrow = ">" + number;
          const float end = L - 0.04f * L - 0.45f * B;
          layout_edge_text(k->glyphs, arrow, end - edge_text_width(arrow, h), 0.325f * B, h);
        }
        break;
      }
      case Style::Slide: {
        // An equal inset of B on all four sides.
        k->window_half = {L / 2.0f - B, S / 2.0f - B};
        k->window_radius = 0.12f * B;
        k->shadow_strength = 0.35f;
        k->shadow_width = 0.08f * B;
        k->frame_color = linear_of(228, 226, 220);
        k->print_color = linear_of(88, 88, 92);
        const float h = 0.17f * B;
        // Centred along the long side: for "COLOR 400", 9 characters make 44 units, starting at (L
        // - 44 h / 6) / 2.
        layout_edge_text(k->glyphs, edge_text, (L - edge_text_width(edge_text, h)) / 2.0f, 0.5f * B,
                         h);
        if (!number.empty()) {
          // The number is centred in the bottom border, mirroring the text in the top one.
          layout_edge_text(k->glyphs, number, (L - edge_text_width(number, h)) / 2.0f, S - 0.5f * B,
                           h);
        }
        break;
      }
    }
    return KernelResult(std::move(k));
  }
};

OpResult build(ParamReader& p) {
  auto op = std::make_unique<FrameOp>();
  // An unknown choice falls through to "COLOR 400", the same as "color".
  const std::string_view text = p.choice("text");
  op->edge_text = text == "pan"      ? "PAN 400"
                  : text == "safety" ? "SAFETY FILM"
                  : text == "none"   ? ""
                                     : "COLOR 400";
  // Wider than the schema's 5..25 percent, so values from any other source still stay between 1
  // and 40 percent of the short side.
  op->border = clampf(float(p.number("border") / 100.0), 0.01f, 0.4f);
  // Rounded and capped at 99 to match the slider; 0 means no number.
  op->frame_number = std::min(sat_u32(float(round_half_away(p.number("number")))), 99u);
  const std::string_view style = p.choice("style");
  // Any unrecognised style falls back to Film35.
  op->style = style == "medium" ? Style::Medium : style == "slide" ? Style::Slide : Style::Film35;
  op->exposed = p.flag("exposed");
  op->white_holes = p.choice("holes") == "white";
  return op;
}

}  // namespace

// Constructed once, on the first call; later calls return the same filter.
const Filter& film_frame_filter() {
  static const DefinedFilter f("film_frame", make_schema, build);
  return f;
}

}  // namespace bw
