#include <gtest/gtest.h>

#include "core/strfmt.hpp"
#include "engine/session.hpp"
#include "engine/tests/fakes.hpp"

namespace bw {
namespace {

using fake::decoded;
using fake::flat;
using fake::pattern;
using nlohmann::json;

// A chain of fake steps built without a session, each growing a region by `grow`.
std::vector<Step> growing(std::initializer_list<double> grows) {
  std::vector<Step> steps;
  for (double g : grows) {
    steps.push_back(Step{"fake", fake::lookup("fake")->build({{"grow", g}}).value(), {}});
  }
  return steps;
}

TEST(RegionPlan, GrownAreaScaledAndCut) {
  const auto steps = growing({10});
  const RegionPlan p =
      plan_region({1000, 1000, 800, 600}, 400, 300, 6000, 4000, steps, Which::Result);
  EXPECT_EQ(p.scale, 0.5f);
  EXPECT_EQ(p.ctx.frame_width, 3000.0f);
  EXPECT_EQ(p.ctx.frame_height, 2000.0f);
  EXPECT_EQ(p.ctx.long_edge, 3000.0f);
  EXPECT_EQ(p.left, 20u);
  EXPECT_EQ(p.top, 20u);
  EXPECT_EQ(p.right, 20u);
  EXPECT_EQ(p.bottom, 20u);
  EXPECT_EQ(p.area, (Rect{980, 980, 840, 640}));
  EXPECT_EQ(p.sw, 420u);
  EXPECT_EQ(p.sh, 320u);
  EXPECT_EQ(p.ctx.origin_x, 490.0f);
  EXPECT_EQ(p.ctx.origin_y, 490.0f);
  EXPECT_EQ(p.cut_x, 10u);
  EXPECT_EQ(p.cut_y, 10u);

  // At the top-left corner the margins stop at the picture's edge.
  const RegionPlan c = plan_region({0, 0, 800, 600}, 400, 300, 6000, 4000, steps, Which::Result);
  EXPECT_EQ(c.area, (Rect{0, 0, 820, 620}));
  EXPECT_EQ(c.cut_x, 0u);
  EXPECT_EQ(c.cut_y, 0u);
  EXPECT_EQ(c.ctx.origin_x, 0.0f);

  // Margins add up over the steps; unfiltered, nothing grows.
  EXPECT_EQ(
      plan_region({1000, 1000, 800, 600}, 400, 300, 6000, 4000, growing({10, 5}), Which::Result)
          .left,
      30u);
  const RegionPlan u =
      plan_region({1000, 1000, 800, 600}, 400, 300, 6000, 4000, steps, Which::Source);
  EXPECT_FALSE(u.grown());
  EXPECT_EQ(u.area, (Rect{1000, 1000, 800, 600}));
  EXPECT_EQ(u.ctx.origin_x, 500.0f);
}

TEST(RegionPlan, MarginsIgnoreRoundingNoise) {
  // At scale 0.5, 9.99999995 and 10.00000005 render-scale pixels are both 20 source pixels.
  for (double g : {9.99999995, 10.00000005}) {
    const RegionPlan p =
        plan_region({1000, 1000, 800, 600}, 400, 300, 6000, 4000, growing({g}), Which::Result);
    EXPECT_EQ(p.left, 20u) << g;
    EXPECT_EQ(p.bottom, 20u) << g;
  }
  EXPECT_EQ(
      plan_region({1000, 1000, 800, 600}, 400, 300, 6000, 4000, growing({10.1}), Which::Result)
          .left,
      21u);
}

TEST(RegionPlan, OutputSizeClamps) {
  struct Case {
    uint32_t out_w, out_h, want_w, want_h;
    float scale;
  };
  const Case cases[] = {
      {0, 0, 1, 1, 1.0f / 800},
      {2000, 900, 800, 600, 1.0f},
      {400, 600, 400, 600, 0.5f},  // not proportional: the width's scale rules the context
  };
  for (const auto& c : cases) {
    const RegionPlan p =
        plan_region({0, 0, 800, 600}, c.out_w, c.out_h, 6000, 4000, {}, Which::Result);
    EXPECT_EQ(p.out_w, c.want_w);
    EXPECT_EQ(p.out_h, c.want_h);
    EXPECT_EQ(p.scale, c.scale);
    EXPECT_EQ(p.ctx.frame_width, 6000.0f * c.scale);
  }
}

TEST(Region, RejectsRectanglesOutsideThePicture) {
  Session s;
  ASSERT_TRUE(s.open(decoded(flat(100, 50, 1)), 1, "p"));
  const Rect bad[] = {
      {0, 0, 0, 10}, {0, 0, 10, 0}, {1, 0, 100, 10}, {0, 41, 10, 10}, {UINT32_MAX, 0, 2, 2}};
  for (const Rect& r : bad) {
    auto out = s.render_region(r, 10, 10, Which::Result, {});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              strfmt("rectangle {},{} {}x{} does not fit into 100x50", r.x, r.y, r.w, r.h));
  }
  EXPECT_TRUE(s.render_region({0, 0, 100, 50}, 10, 10, Which::Result, {}));
}

TEST(Region, UnfilteredIsACropWithoutMarks) {
  Session s;
  Image src = pattern(60, 40);
  const Image copy = src.crop(0, 0, 60, 40).value();
  ASSERT_TRUE(s.open(decoded(std::move(src)), 1, "p"));
  ASSERT_TRUE(s.set_steps({fake::step("fake", {{"add", 50}, {"grow", 3}})}, fake::lookup));
  const ClipMarks marks{true, true};
  auto out = s.render_region({5, 7, 20, 10}, 20, 10, Which::Source, marks);
  ASSERT_TRUE(out);
  const Image want = copy.crop(5, 7, 20, 10).value();
  EXPECT_TRUE(std::equal(out->bytes().begin(), out->bytes().end(), want.bytes().begin()));
  EXPECT_FALSE(s.histogram());
}

TEST(Region, MatchesTheSameAreaOfTheWholeRender) {
  // At full scale, a region grown by the neighbourhood step's margin and placed by its origin
  // renders exactly what the whole-frame render shows there, also at the picture's edges.
  Session s;
  Image src = pattern(64, 48);
  ASSERT_TRUE(s.open(decoded(std::move(src)), 1, "p"));
  ASSERT_TRUE(
      s.set_steps({fake::step("neighbour", json::object()), fake::step("fake", {{"add", 3}}),
                   fake::step("neighbour", json::object())},
                  fake::lookup));
  s.set_preview_size(64);
  auto whole = s.render_base(Which::Result, Tier::Fit, {});
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->width(), 64u);
  const Rect rects[] = {{10, 12, 20, 9}, {0, 0, 7, 5}, {50, 40, 14, 8}, {0, 0, 64, 48}};
  for (const Rect& r : rects) {
    auto region = s.render_region(r, r.w, r.h, Which::Result, {});
    ASSERT_TRUE(region);
    const Image want = whole->crop(r.x, r.y, r.w, r.h).value();
    EXPECT_TRUE(std::equal(region->bytes().begin(), region->bytes().end(), want.bytes().begin()))
        << r.x << "," << r.y;
  }
}

TEST(RegionPlan, LaterStepsRenderOnlyWhatTheStepsAfterThemRead) {
  const RegionPlan p =
      plan_region({1000, 1000, 800, 600}, 400, 300, 6000, 4000, growing({10, 5}), Which::Result);
  EXPECT_EQ(p.area, (Rect{970, 970, 860, 660}));
  EXPECT_EQ(p.cut_x, 15u);
  ASSERT_EQ(p.step_areas.size(), 2u);
  EXPECT_EQ(p.step_areas[0], (Rect{0, 0, 430, 330}));
  EXPECT_EQ(p.step_areas[1], (Rect{10, 10, 410, 310}));
  EXPECT_TRUE(
      plan_region({1000, 1000, 800, 600}, 400, 300, 6000, 4000, growing({0, 0}), Which::Result)
          .step_areas.empty());
}

TEST(Region, StepsAfterAGeometricStepGetWhatTheyRead) {
  // The geometric step reads far from the region; the step after it needs a margin of the
  // geometric step's output around the region, which the area must hold as well.
  struct Case {
    const char* name;
    std::vector<StepIn> chain;
  };
  const Case cases[] = {
      {"little_planet, oil_paint",
       {{"little_planet", json::object()}, {"oil_paint", {{"radius", 1.5}}}}},
      {"kaleidoscope, mosaic",
       {{"kaleidoscope", json::object()}, {"mosaic", {{"shape", "glass"}, {"size", 8}}}}},
  };
  Session s;
  ASSERT_TRUE(s.open(decoded(pattern(1600, 900)), 1, "p"));
  s.set_preview_size(1600);
  for (const Case& c : cases) {
    ASSERT_TRUE(s.set_steps(c.chain));
    auto whole = s.render_base(Which::Result, Tier::Fit, {});
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->width(), 1600u);
    for (const Rect& r : {Rect{797, 3, 204, 894}, Rect{0, 0, 300, 200}}) {
      auto region = s.render_region(r, r.w, r.h, Which::Result, {});
      ASSERT_TRUE(region);
      const Image want = whole->crop(r.x, r.y, r.w, r.h).value();
      EXPECT_TRUE(std::equal(region->bytes().begin(), region->bytes().end(), want.bytes().begin()))
          << c.name << " at " << r.x << "," << r.y;
    }
  }
}

TEST(Region, AFrameRenderedWholeIsKeptForTheNextPan) {
  // A step that reads the whole frame makes every region render it whole; its output is kept,
  // so the next region of the same frame at the same scale renders only the steps after it.
  struct Case {
    const char* name;
    std::vector<StepIn> chain;
    size_t kept;  // steps the kept frame has been through
  };
  const Case cases[] = {
      {"every step whole",
       {fake::step("fake", {{"grow", 1000}, {"add", 3}}),
        fake::step("fake", {{"grow", 1000}, {"add", 5}})},
       2},
      {"a narrow step after the whole one",
       {fake::step("fake", {{"grow", 1000}, {"add", 3}}),
        fake::step("fake", {{"grow", 2}, {"add", 5}})},
       1},
  };
  const Rect pans[] = {{10, 12, 20, 9}, {40, 30, 24, 18}, {0, 0, 8, 8}};
  for (const Case& c : cases) {
    Session s;
    ASSERT_TRUE(s.open(decoded(pattern(64, 48)), 1, "p"));
    ASSERT_TRUE(s.set_steps(c.chain, fake::lookup));
    s.set_preview_size(64);
    const Image whole = s.render_base(Which::Result, Tier::Fit, {}).value();
    int first_prepares = -1;
    for (const Rect& r : pans) {
      fake::log().clear();
      // Marks are painted on the cut, never on the kept frame.
      auto region = s.render_region(r, r.w, r.h, Which::Result, {.highlights = &r == pans});
      ASSERT_TRUE(region) << c.name;
      if (first_prepares < 0) {
        first_prepares = fake::log().prepares;
        EXPECT_EQ(s.kept_frame_steps(), c.kept) << c.name;
        continue;
      }
      EXPECT_EQ(fake::log().prepares, int(c.chain.size() - c.kept)) << c.name << " " << r.x;
      const Image want = whole.crop(r.x, r.y, r.w, r.h).value();
      EXPECT_TRUE(std::equal(region->bytes().begin(), region->bytes().end(), want.bytes().begin()))
          << c.name << " at " << r.x << "," << r.y;
    }
    EXPECT_EQ(first_prepares, 2) << c.name;

    // The source and another scale start from the photo; the other scale keeps its own frame.
    fake::log().clear();
    ASSERT_TRUE(s.render_region({0, 0, 32, 24}, 32, 24, Which::Source, {}));
    EXPECT_EQ(fake::log().prepares, 0);
    ASSERT_TRUE(s.render_region({0, 0, 32, 24}, 16, 12, Which::Result, {}));
    EXPECT_EQ(fake::log().prepares, 2) << c.name;
    fake::log().clear();
    ASSERT_TRUE(s.render_region({32, 24, 32, 24}, 16, 12, Which::Result, {}));
    EXPECT_EQ(fake::log().prepares, int(c.chain.size() - c.kept)) << c.name;

    // Back at 1:1 the frame is rendered again in place of the other scale's, whose picture the
    // run may reuse; pans are still crops of the whole render.
    for (const Rect& r : pans) {
      auto region = s.render_region(r, r.w, r.h, Which::Result, {});
      ASSERT_TRUE(region) << c.name;
      const Image want = whole.crop(r.x, r.y, r.w, r.h).value();
      EXPECT_TRUE(std::equal(region->bytes().begin(), region->bytes().end(), want.bytes().begin()))
          << c.name << " back at " << r.x << "," << r.y;
    }
    EXPECT_EQ(s.kept_frame_steps(), c.kept) << c.name;

    // A change after the kept steps leaves the frame; a change within them, or a close, drops it.
    std::vector<StepIn> edited = c.chain;
    edited[1].params["tag"] = "edited";
    ASSERT_TRUE(s.set_steps(edited, fake::lookup));
    EXPECT_EQ(s.kept_frame_steps(), c.kept == 2 ? 0u : 1u) << c.name;
    edited[0].params["add"] = 4;
    ASSERT_TRUE(s.set_steps(edited, fake::lookup));
    EXPECT_EQ(s.kept_frame_steps(), 0u) << c.name;
    ASSERT_TRUE(s.render_region({0, 0, 32, 24}, 16, 12, Which::Result, {}));
    EXPECT_NE(s.kept_frame_steps(), 0u) << c.name;
    s.close();
    EXPECT_EQ(s.kept_frame_steps(), 0u) << c.name;
    EXPECT_EQ(s.kept_bytes(), 0u) << c.name;
  }
}

TEST(Region, ScaledRenderHasTheRequestedSize) {
  Session s;
  ASSERT_TRUE(s.open(decoded(flat(200, 100, 0)), 1, "p"));
  ASSERT_TRUE(s.set_steps({fake::step("fake", {{"grow", 4}})}, fake::lookup));
  const ClipMarks marks{.shadows = true};
  auto out = s.render_region({20, 20, 80, 60}, 40, 50, Which::Result, marks);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->width(), 40u);
  EXPECT_EQ(out->height(), 50u);
  EXPECT_EQ(out->bytes()[2], 255);  // filtered regions are marked
}

}  // namespace
}  // namespace bw
