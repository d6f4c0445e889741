// What the five light and optics filters share: registry places, no-op parameters and tiny
// pictures.

#include <gtest/gtest.h>

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::render_whole;
using test::same_bytes;
using test::textured;

TEST(LightFilters, RegistryPositions) {
  const auto reg = filter_registry();
  const std::pair<size_t, const char*> places[] = {{13, "anamorphic"},
                                                   {25, "diffraction"},
                                                   {26, "lens_flare"},
                                                   {27, "vignette"},
                                                   {28, "tilt_shift"}};
  // Other subsystems' filters fill the places between; only the order among ours is fixed here
  // until the registry is complete.
  size_t last = 0;
  for (const auto& [pos, id] : places) {
    size_t at = reg.size();
    for (size_t i = 0; i < reg.size(); ++i) {
      if (reg[i]->id() == id) at = i;
    }
    ASSERT_LT(at, reg.size()) << id;
    if (reg.size() == 43) {
      EXPECT_EQ(at, pos) << id;
    }
    EXPECT_GE(at, last) << id;
    last = at;
  }
  EXPECT_EQ(reg[13]->id(), "anamorphic");
}

// Parameters that make each filter a no-op copy the picture, ask for no analysis and need no
// margin.
TEST(LightFilters, NoOpParametersCopyThePicture) {
  struct Case {
    const char* id;
    ParamMap params;
  } cases[] = {
      {"anamorphic", {{"strength", 0}}},
      {"diffraction", {{"strength", 0}}},
      {"lens_flare", {{"strength", 0}, {"glow", 0}, {"ring", 0}}},
      {"vignette", {{"amount", 0}, {"shape", 70}, {"oval", true}}},
      // 0.1 % of a 60-pixel frame is a sigma under half a pixel.
      {"tilt_shift", {{"blur", 0.1}, {"saturation", 0}}},
  };
  const Image src = textured(60, 40);
  for (const auto& c : cases) {
    auto op = build(c.id, c.params);
    EXPECT_FALSE(op->needs_analysis()) << c.id;
    EXPECT_EQ(op->margin(60.0f), 0u) << c.id;
    EXPECT_EQ(op->margin_xy(60.0f), std::make_pair(0u, 0u)) << c.id;
    const RectF r{3, 4, 10, 12};
    EXPECT_EQ(op->expand_rect(r, 60.0f, 60.0f, 40.0f), r) << c.id;
    EXPECT_TRUE(same_bytes(render_whole(*op, src), src)) << c.id;
  }
}

// Defaults on a 1 x 1 picture: the light filters find no compact light in it, the vignette's one
// pixel sits at the frame centre, and the tilt-shift blur is too small for one pixel.
TEST(LightFilters, OnePixelPictures) {
  for (const char* id : {"anamorphic", "diffraction", "lens_flare", "vignette"}) {
    for (uint8_t v : {uint8_t(0), uint8_t(128), uint8_t(255)}) {
      const Image src = test::solid(1, 1, v, uint8_t(255 - v), v);
      auto op = build(id, ParamMap::object());
      if (op->needs_analysis()) {
        ASSERT_TRUE(op->analyze(src).has_value());
      }
      EXPECT_TRUE(same_bytes(render_whole(*op, src), src)) << id << " " << int(v);
    }
  }
  // Tilt-shift keeps only its saturation boost.
  const Image grey = test::solid(1, 1, 90, 90, 90);
  EXPECT_TRUE(same_bytes(render_whole(*build("tilt_shift", ParamMap::object()), grey), grey));
}

}  // namespace
}  // namespace bw
