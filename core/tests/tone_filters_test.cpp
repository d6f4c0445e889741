// What all the tone and colour filters promise alike: a region render matches the same area of
// the whole render, and a 1 x 1 picture renders.

#include <gtest/gtest.h>

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using namespace test;
using json = nlohmann::json;

const struct {
  const char* id;
  json params;
} kSteps[] = {
    {"basic", {{"exposure", 0.7}, {"contrast", 30}, {"hue", 25}, {"saturation", 20}}},
    {"auto_levels", json::object()},
    {"bw_mixer", {{"tint_on", true}}},
    {"color_splash", {{"hue", 120}}},
    {"split_tone", {{"shadow_sat", 60}}},
    {"duotone", {{"mix", 70}}},
};

TEST(ToneFilters, RegionMatchesWholeRender) {
  const Image src = noise(40, 28, 5);
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.id);
    auto op = build(s.id, s.params);
    if (op->needs_analysis()) {
      ASSERT_TRUE(op->analyze(src).has_value());
    }
    const Image whole = render_op(*op, src, RenderContext::whole(src)).value();
    const RectF need = op->expand_rect({7, 5, 19, 14}, 40, 40, 28);
    EXPECT_EQ(need, (RectF{7, 5, 19, 14}));
    const RenderContext ctx{
        .long_edge = 40, .origin_x = 7, .origin_y = 5, .frame_width = 40, .frame_height = 28};
    const Image region = render_op(*op, src.crop(7, 5, 12, 9).value(), ctx).value();
    EXPECT_TRUE(same_bytes(region, whole.crop(7, 5, 12, 9).value()));
  }
}

TEST(ToneFilters, OnePixelPicture) {
  for (const auto& s : kSteps) {
    for (const Px p : {Px{0, 0, 0}, Px{255, 255, 255}, Px{200, 90, 30}}) {
      const Image src = picture(1, 1, {p});
      // A single pixel is enough to build, analyse and render; the result is some colour.
      EXPECT_EQ(render(s.id, s.params, src).width(), 1u) << s.id;
    }
  }
}

}  // namespace
}  // namespace bw
