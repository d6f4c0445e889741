#pragma once

// The edge print of the film frame filter: a small stroke font set into a picture at any size.
// A laid-out line is a list of placed glyphs; a pixel's ink coverage is
// clamp(0.5 - edge_text_distance(...), 0, 1).

#include <array>
#include <string_view>
#include <vector>

namespace bw {

// One placed glyph: stroke segments (x0, y0, x1, y1) in picture coordinates (y down), the box
// outside which it puts no ink (x_min, x_max, y_min, y_max), and half the stroke width.
struct EdgeGlyph {
  std::vector<std::array<float, 4>> segments;
  std::array<float, 4> bounds{};
  float half_width = 0;
};

// Appends one placed glyph for each character of `text` (UTF-8) that has one; every character
// advances 5 units. `x` is the left edge of the first cell, `y_centre` the line's vertical centre,
// `height` that of the 6-unit glyph grid.
void layout_edge_text(std::vector<EdgeGlyph>& glyphs, std::string_view text, float x,
                      float y_centre, float height);
// (5n - 1) units for n characters, 0 for the empty text.
float edge_text_width(std::string_view text, float height);
// The glyphs, in order, whose x range (by_x) or else y range holds v, bounds inclusive.
std::vector<const EdgeGlyph*> glyphs_on_row(const std::vector<EdgeGlyph>& glyphs, float v,
                                            bool by_x);
// The smallest signed stroke distance from the point to the candidates whose box holds it, or the
// largest finite float when none does.
float edge_text_distance(const std::vector<const EdgeGlyph*>& candidates, float px, float py);

}  // namespace bw
