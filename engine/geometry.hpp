#pragma once

// Sizes and rectangles of the session's pictures: the reduced sizes of the preview tiers, the
// analysis copy and the export, and the plan of a region render.

#include <cstdint>
#include <span>
#include <vector>

#include "core/filter.hpp"
#include "engine/step.hpp"

namespace bw {

// A rectangle of the source, in source pixels.
struct Rect {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct Size {
  uint32_t w = 0, h = 0;
  bool operator==(const Size&) const = default;
};

// w x h reduced so that its long side is `edge` (never enlarged): each side is rounded half away
// from zero in double precision and at least 1.
Size reduced_size(uint32_t w, uint32_t h, uint32_t edge);
// The draft tier's size for a fit tier of w x h: halved, rounded down, at least 1.
Size draft_size(Size fit);

// How a region render cuts, scales and renders; pure geometry, no pixels.
struct RegionPlan {
  uint32_t out_w = 0, out_h = 0;  // the clamped output size
  float scale = 0;                // output width / region width
  RenderContext ctx;              // frame, long edge and origin at render scale
  // Source margins around the region (left, top, right, bottom); all 0 when nothing grows it.
  uint32_t left = 0, top = 0, right = 0, bottom = 0;
  Rect area;                      // the source area cropped (the region grown by the margins)
  uint32_t sw = 0, sh = 0;        // the area's size at render scale
  uint32_t cut_x = 0, cut_y = 0;  // where the region lies in the rendered area
  // The part of the scaled area each step renders (its input and its output), nested from the
  // first step to the last, each holding what the steps after it read. Empty when nothing grows.
  std::vector<Rect> step_areas;
  bool grown() const { return left != 0 || top != 0 || right != 0 || bottom != 0; }
};
// Plans a region render of a width x height source. `rect` must fit the source (checked by the
// caller). Steps are consulted (expand_rect, last to first) only for the result.
RegionPlan plan_region(Rect rect, uint32_t out_w, uint32_t out_h, uint32_t width, uint32_t height,
                       std::span<const Step> steps, Which which);

}  // namespace bw
