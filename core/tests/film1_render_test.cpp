// Behaviour shared by film, light_leak, film_burn, dust and alt_print: regions render exactly as
// the same area of the whole render, tiny pictures render, and no-op parameters copy.

#include <gtest/gtest.h>

#include "core/tests/film1_test_util.hpp"

namespace bw::film_test {
namespace {

struct RegionCase {
  const char* id;
  ParamMap params;
  Frame frame;  // where the whole test picture sits
};

// Each case places its picture where the filter draws something, so the comparison is not
// between two untouched copies.
const RegionCase kRegionCases[] = {
    {"film", {{"size", 0.3}, {"amount", 100}}, {4000, 3000, 1000, 500}},
    {"film", {{"chroma", 100}}, {2000, 3000, 333, 77}},
    {"light_leak", {{"side", "left"}}, {96, 64, 0, 0}},
    {"light_leak", {{"side", "both"}, {"variant", 7}, {"streaks", 100}}, {640, 400, 0, 100}},
    {"light_leak", {{"side", "bottom"}, {"strength", 100}}, {300, 500, 100, 400}},
    {"film_burn", {{"side", "left"}, {"position", 10}}, {800, 600, 20, 50}},
    {"film_burn", {{"side", "top"}, {"contrast", 0}, {"hue", 330}}, {900, 1200, 300, 100}},
    {"film_burn", {{"side", "right"}, {"ragged", 100}, {"variant", 42}}, {96, 64, 0, 0}},
    {"dust", {{"dust", 100}, {"scratches", 100}, {"hairs", 100}, {"size", 300}}, {96, 64, 0, 0}},
    {"dust", {{"polarity", "dark"}, {"hairs", 100}, {"variant", 9}}, {64, 160, 0, 0}},
    {"alt_print", {}, {2000, 1500, 600, 900}},
    {"alt_print", {{"process", "salt"}, {"texture", 100}}, {96, 64, 0, 0}},
};

TEST(Film1Render, RegionMatchesWholeRender) {
  const Image src = noise(96, 64, 5);
  for (const RegionCase& c : kRegionCases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.params.dump());
    auto op = build(c.id, c.params);
    const Image whole = render_in(*op, src, c.frame);
    ASSERT_FALSE(same_bytes(whole, src)) << "the case draws nothing";
    EXPECT_TRUE(same_bytes(render_in(*op, src, c.frame), whole)) << "repeat render differs";

    for (const auto& [x, y, w, h] : {std::array<uint32_t, 4>{13, 7, 40, 30},
                                     {0, 33, 96, 31},
                                     {95, 0, 1, 64},
                                     {50, 63, 17, 1}}) {
      SCOPED_TRACE(::testing::Message() << "region " << x << "," << y << " " << w << "x" << h);
      // These filters read only the pixel itself, so the region needs no extra source.
      const RectF r{c.frame.x + x, c.frame.y + y, c.frame.x + x + w, c.frame.y + y + h};
      EXPECT_EQ(op->expand_rect(r, std::max(c.frame.width, c.frame.height), c.frame.width,
                                c.frame.height),
                r);
      const Image part = src.crop(x, y, w, h).value();
      const Image got =
          render_in(*op, part, {c.frame.width, c.frame.height, float(r.x0), float(r.y0)});
      EXPECT_TRUE(same_bytes(got, whole.crop(x, y, w, h).value()));
    }
  }
}

TEST(Film1Render, NoOpParametersCopy) {
  const Image src = noise(37, 23, 3);
  const std::pair<const char*, ParamMap> cases[] = {
      {"light_leak", {{"strength", 0}, {"side", "both"}}},
      {"dust", {{"dust", 0}, {"scratches", 0}, {"hairs", 0}, {"size", 300}}},
      // The print at zero strength goes through linear light and back, which every byte survives.
      {"alt_print", {{"mix", 0}, {"texture", 100}, {"process", "platinum"}}},
  };
  for (const auto& [id, params] : cases) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(same_bytes(render_in(id, params, src, {4000, 3000, 100, 100}), src));
  }
}

TEST(Film1Render, TinyPictures) {
  const char* ids[] = {"film", "light_leak", "film_burn", "dust", "alt_print"};
  for (const char* id : ids) {
    SCOPED_TRACE(id);
    for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{1, 1}, {1, 9}, {9, 1}}) {
      const Image src = flat(w, h, {120, 60, 30});
      const Image out = render(id, {}, src);
      EXPECT_EQ(out.width(), w);
      EXPECT_EQ(out.height(), h);
    }
  }
}

}  // namespace
}  // namespace bw::film_test
