/*
 * Plans window geometry in physical pixels. plan_fit fits a shown window to one work area, axis by
 * axis, and plan_restore bounds a saved geometry by the screen it lands on. Position arithmetic
 * runs in 64 bits and is clamped back to 32 bits.
 */
#include "desktop/platform/fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace bw::gui {

namespace {

uint32_t physical_min(std::optional<uint32_t> logical, double scale) {
  // For example, 301 logical pixels at scale 1.5 gives 451.5, which rounds to 452; a missing
  // minimum, a NaN or a negative product gives 0.
  const double v = std::round(double(logical.value_or(0)) * scale);  // halves away from zero
  if (!(v > 0)) return 0;
  if (v >= double(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return uint32_t(v);
}

uint32_t diff_or_zero(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

struct Axis {
  uint32_t size;
  int32_t pos;
};

// One axis of the fit: `inner` and `outer` are the current sizes, `at` the outer position.
Axis fit_axis(uint32_t inner, uint32_t outer, int32_t at, int32_t area_at, uint32_t area_size,
              uint32_t min) {
  const uint32_t frame = diff_or_zero(outer, inner);
  // The value is at least 1, so a frame as large as the area still leaves a one-pixel window.
  const uint32_t room = std::max<uint32_t>(diff_or_zero(area_size, frame), 1);
  // The work area beats the minimum: the size is first raised to min, then cut to room.
  const uint32_t size = std::min(room, std::max(min, inner));
  const int64_t outer_after = int64_t(frame) + int64_t(size);
  const int64_t spare = std::max<int64_t>(int64_t(area_size) - outer_after, 0);
  const int64_t limit = std::max<int64_t>(int64_t(area_at) + spare, area_at);
  // With the area at 0 and 1920 wide, a frame of 10 and a size of 990, spare is 920, so a window
  // at 1500 moves to 920 and one at -20 moves to 0.
  const int64_t pos = at < area_at ? area_at : std::min<int64_t>(at, limit);
  return {size, int32_t(std::clamp<int64_t>(pos, std::numeric_limits<int32_t>::min(),
                                            std::numeric_limits<int32_t>::max()))};
}

}  // namespace

FitPlan plan_fit(const WindowMetrics& m, const WorkArea& area, std::optional<uint32_t> min_w,
                 std::optional<uint32_t> min_h) {
  const Axis h =
      fit_axis(m.inner_w, m.outer_w, m.x, area.x, area.width, physical_min(min_w, m.scale));
  const Axis v =
      fit_axis(m.inner_h, m.outer_h, m.y, area.y, area.height, physical_min(min_h, m.scale));
  FitPlan plan{.inner_w = h.size, .inner_h = v.size, .x = h.pos, .y = v.pos};
  plan.resize = plan.inner_w != m.inner_w || plan.inner_h != m.inner_h;
  plan.move = plan.x != m.x || plan.y != m.y;
  return plan;
}

}  // namespace bw::gui

namespace bw::gui {

RestorePlan plan_restore(int32_t x, int32_t y, uint32_t width, uint32_t height,
                         const WorkArea* areas, size_t count) {
  // With no screens, the saved size is kept and the position is not restored.
  RestorePlan plan{width, height, false};
  if (count == 0) return plan;
  const auto holds = [&](const WorkArea& a) {
    // The ranges are half-open, so a corner lying exactly on an area's right or bottom edge is
    // outside that area.
    return int64_t(x) >= a.x && int64_t(x) < int64_t(a.x) + a.width && int64_t(y) >= a.y &&
           int64_t(y) < int64_t(a.y) + a.height;
  };
  const auto meets = [&](const WorkArea& a) {
    return int64_t(x) < int64_t(a.x) + a.width && int64_t(x) + width > a.x &&
           int64_t(y) < int64_t(a.y) + a.height && int64_t(y) + height > a.y;
  };
  // The screen holding the top-left corner, else the first one the window reaches into; the
  // fitting after the window is shown moves a partly hidden window inside.
  const WorkArea* on = nullptr;
  for (size_t i = 0; i < count && on == nullptr; ++i) {
    if (holds(areas[i])) on = &areas[i];
  }
  for (size_t i = 0; i < count && on == nullptr; ++i) {
    if (meets(areas[i])) on = &areas[i];
  }
  plan.move = on != nullptr;
  if (on == nullptr) on = &areas[0];
  // A side of zero length would cut the window to nothing, so such a side keeps the saved size.
  if (on->width > 0) plan.width = std::min(width, on->width);
  if (on->height > 0) plan.height = std::min(height, on->height);
  return plan;
}

}  // namespace bw::gui
