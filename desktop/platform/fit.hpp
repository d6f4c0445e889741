#pragma once

// Fitting a window to the work area of its monitor, in physical pixels.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace bw::gui {

struct WorkArea {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
};

struct WindowMetrics {
  uint32_t inner_w = 0, inner_h = 0;
  uint32_t outer_w = 0, outer_h = 0;
  int32_t x = 0, y = 0;  // outer top-left
  double scale = 1.0;
};

struct FitPlan {
  uint32_t inner_w = 0, inner_h = 0;
  int32_t x = 0, y = 0;
  bool resize = false;  // the inner size differs from the current one
  bool move = false;    // the outer position differs from the current one
};

// The new inner size and outer position: the size raised to the minimum (logical pixels, a
// missing side counting as 0) and then cut to the work area less the frame, the position moved
// inside the work area, the left and top edges winning where both edges stick out.
FitPlan plan_fit(const WindowMetrics& m, const WorkArea& area, std::optional<uint32_t> min_w,
                 std::optional<uint32_t> min_h);

}  // namespace bw::gui

namespace bw::gui {

struct RestorePlan {
  uint32_t width = 0, height = 0;  // never larger than the work area the window lands on
  bool move = false;               // the saved window reaches onto a screen
};

// What of a saved geometry (physical pixels) to restore: the size cut to the work area of the
// screen holding the saved top-left corner, else of the first screen the window reaches into, else
// of the first screen; the position only when the window reaches onto some screen. So a window is
// never made larger than a screen or placed off every screen.
RestorePlan plan_restore(int32_t x, int32_t y, uint32_t width, uint32_t height,
                         const WorkArea* areas, size_t count);

}  // namespace bw::gui
