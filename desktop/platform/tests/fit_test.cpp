/*
 * Checks two sizing plans against fixed numbers. plan_fit sizes and places a window within one
 * work area and a minimum size multiplied by the window's scale. plan_restore cuts a saved
 * position and size to the screens it is given. Each case carries its expected result, so a change
 * to either plan shows up as the case, named by its description, that now differs.
 */
#include "desktop/platform/fit.hpp"

#include <gtest/gtest.h>

namespace bw::gui {
namespace {

// One plan_fit case: the metrics and work area going in, then the expected inner size, the
// position, and whether a resize or a move is needed.
struct FitCase {
  const char* what;
  WindowMetrics m;
  WorkArea area;
  uint32_t w, h;
  int32_t x, y;
  bool resize, move;
};

// Worked from the first case: the frame is 1209 − 1170 = 39 high, so the height is cut to 1040 −
// 39 = 1001, and a y of −64 is raised to the area's top, 0. In the overhang case the outer 1290 ×
// 830 is pulled back to 1920 − 1290 = 630 and 1040 − 830 = 210.
TEST(FitWindow, Cases) {
  const WorkArea hd{0, 0, 1920, 1040};
  const WorkArea big{0, 0, 3840, 2100};
  const FitCase cases[] = {
      {"too tall and above the top: height cut to the area less the frame, moved down",
       {1280, 1170, 1296, 1209, 312, -64, 1.0},
       hd,
       1280,
       1001,
       312,
       0,
       true,
       true},
      {"already inside: nothing to do",
       {1280, 900, 1296, 939, 100, 50, 1.0},
       hd,
       1280,
       900,
       100,
       50,
       false,
       false},
      {"below the minimum at scale 1.5: raised to 1536 x 900",
       {1200, 700, 1200, 700, 10, 10, 1.5},
       big,
       1536,
       900,
       10,
       10,
       true,
       false},
      {"area narrower than the minimum plus frame: the area wins",
       {1280, 800, 1290, 830, 0, 0, 1.0},
       {0, 0, 1000, 1040},
       990,
       800,
       0,
       0,
       true,
       false},
      {"left of the area and past its right edge: starts at the area's left edge",
       {1900, 800, 1910, 830, -50, 0, 1.0},
       hd,
       1900,
       800,
       0,
       0,
       false,
       true},
      {"hanging over the right and bottom edges: moved back inside",
       {1280, 800, 1290, 830, 1000, 400, 1.0},
       hd,
       1280,
       800,
       630,
       210,
       false,
       true},
      {"work area with an offset (second monitor, top bar)",
       {1280, 800, 1280, 800, 1900, 0, 1.0},
       {1920, 32, 1920, 1048},
       1280,
       800,
       1920,
       32,
       false,
       true},
      {"outer smaller than inner counts as no frame",
       {1280, 1100, 1200, 1000, 0, 0, 1.0},
       hd,
       1280,
       1040,
       0,
       0,
       true,
       false},
      {"an empty work area leaves at least one pixel",
       {1280, 800, 1290, 830, 0, 0, 1.0},
       {0, 0, 5, 5},
       1,
       1,
       0,
       0,
       true,
       false},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case uses a minimum of 1024 × 600, which is multiplied by the scale: at 1.5 it becomes
    // 1536 × 900, as the third case expects.
    const FitPlan p = plan_fit(c.m, c.area, 1024, 600);
    EXPECT_EQ(p.inner_w, c.w);
    EXPECT_EQ(p.inner_h, c.h);
    EXPECT_EQ(p.x, c.x);
    EXPECT_EQ(p.y, c.y);
    EXPECT_EQ(p.resize, c.resize);
    EXPECT_EQ(p.move, c.move);
  }
}

TEST(FitWindow, MissingMinimumCountsAsZeroAndHalvesRoundAway) {
  const WorkArea area{0, 0, 4000, 4000};
  // No minimum: a small window stays small.
  FitPlan p = plan_fit({300, 200, 300, 200, 0, 0, 1.0}, area, std::nullopt, std::nullopt);
  EXPECT_EQ(p.inner_w, 300u);
  EXPECT_EQ(p.inner_h, 200u);
  EXPECT_FALSE(p.resize);
  // 1025 * 1.5 = 1537.5 rounds to 1538; 601 * 1.5 = 901.5 rounds to 902.
  p = plan_fit({300, 200, 300, 200, 0, 0, 1.5}, area, 1025, 601);
  EXPECT_EQ(p.inner_w, 1538u);
  EXPECT_EQ(p.inner_h, 902u);
}

// In the third case x 2000 falls in the second area, so 1600 × 1200 is cut to that area's 1280 ×
// 1000. A position on no screen is left where it is, though the last case shows that its size is
// still cut.
TEST(RestoreWindow, SavedGeometryIsCutToTheScreenItLandsOn) {
  const WorkArea two[] = {{0, 0, 1920, 1040}, {1920, 0, 1280, 1000}};
  struct Case {
    int32_t x, y;
    uint32_t w, h;
    uint32_t want_w, want_h;
    bool move;
  } cases[] = {
      {100, 50, 1280, 900, 1280, 900, true},        // fits: as saved
      {100, 50, 32767, 30000, 1920, 1040, true},    // no screen is that large
      {2000, 10, 1600, 1200, 1280, 1000, true},     // the second screen's area holds it
      {-5000, -5000, 1280, 900, 1280, 900, false},  // off every screen: not moved
      {40000, 0, 40000, 30000, 1920, 1040, false},  // both
  };
  for (const Case& c : cases) {
    const RestorePlan p = plan_restore(c.x, c.y, c.w, c.h, two, 2);
    EXPECT_EQ(p.width, c.want_w) << c.x << "," << c.y;
    EXPECT_EQ(p.height, c.want_h) << c.x << "," << c.y;
    EXPECT_EQ(p.move, c.move) << c.x << "," << c.y;
  }
  // With no screens listed nothing is cut: a width of 5000 comes back as it went in.
  EXPECT_EQ(plan_restore(0, 0, 5000, 4000, nullptr, 0).width, 5000u);  // no screen known
}

}  // namespace
}  // namespace bw::gui
