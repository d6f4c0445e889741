#include <gtest/gtest.h>

#include <cmath>

#include "core/gamma.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using namespace test;
using json = nlohmann::json;

Lab lab_of(Px p) {
  const Rgbf c = srgb8_to_linear(p.data());
  return linear_to_oklab(c.r, c.g, c.b);
}

// The grey byte whose OKLab lightness is nearest to l.
uint8_t grey_at(float l) {
  int best = 0;
  for (int i = 1; i < 256; ++i) {
    const uint8_t v = uint8_t(i), b = uint8_t(best);
    if (std::fabs(lab_of({v, v, v}).l - l) < std::fabs(lab_of({b, b, b}).l - l)) best = i;
  }
  return uint8_t(best);
}

// The chroma a pixel gained, as OKLab (a, b).
std::pair<float, float> tint_of(const json& params, uint8_t grey) {
  const Lab in = lab_of({grey, grey, grey});
  const Lab out = lab_of(apply("split_tone", params, {grey, grey, grey}));
  EXPECT_NEAR(out.l, in.l, 0.01);
  return {out.a - in.a, out.b - in.b};
}

TEST(SplitTone, ZeroSaturationsKeepEveryByte) {
  const Image src = noise(33, 9);
  EXPECT_TRUE(same_bytes(render("split_tone", {{"shadow_sat", 0}, {"light_sat", 0}}, src), src));
}

TEST(SplitTone, BlackAndWhiteStayNeutral) {
  for (const json& p : {json::object(), json{{"shadow_sat", 100}, {"light_sat", 100}},
                        json{{"balance", 100}, {"shadow_hue", 0}, {"light_sat", 100}}}) {
    EXPECT_EQ(apply("split_tone", p, {0, 0, 0}), (Px{0, 0, 0})) << p.dump();
    EXPECT_EQ(apply("split_tone", p, {255, 255, 255}), (Px{255, 255, 255})) << p.dump();
  }
}

TEST(SplitTone, ShadowsAndHighlightsTakeTheirOwnTint) {
  // Hue 0 tints along +a, hue 90 along +b; saturation 50 is an OKLab chroma of 0.05.
  const json params = {{"shadow_hue", 0}, {"shadow_sat", 50}, {"light_hue", 90}, {"light_sat", 50}};
  const struct {
    float l;
    float a, b;
  } cases[] = {
      {0.2f, 0.05f, 0.0f},     // below pivot - 0.25: shadow tint alone
      {0.8f, 0.0f, 0.05f},     // above pivot + 0.25: highlight tint alone
      {0.5f, 0.025f, 0.025f},  // at the pivot: half of each
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.l);
    const auto [a, b] = tint_of(params, grey_at(c.l));
    EXPECT_NEAR(a, c.a, 0.006);
    EXPECT_NEAR(b, c.b, 0.006);
  }
}

TEST(SplitTone, BalanceMovesThePivot) {
  const json base = {{"shadow_hue", 0}, {"shadow_sat", 50}, {"light_hue", 90}, {"light_sat", 50}};
  const uint8_t mid = grey_at(0.5f);
  json up = base, down = base;
  up["balance"] = 100;     // pivot 0.25: a mid grey is a highlight
  down["balance"] = -100;  // pivot 0.75: a mid grey is a shadow
  const auto [ua, ub] = tint_of(up, mid);
  EXPECT_NEAR(ua, 0.0f, 0.006);
  EXPECT_NEAR(ub, 0.05f, 0.006);
  const auto [da, db] = tint_of(down, mid);
  EXPECT_NEAR(da, 0.05f, 0.006);
  EXPECT_NEAR(db, 0.0f, 0.006);
}

TEST(SplitTone, HuesWrap) {
  const Image src = noise(11, 7);
  EXPECT_TRUE(same_bytes(render("split_tone", {{"shadow_hue", 360}, {"light_hue", -90}}, src),
                         render("split_tone", {{"shadow_hue", 0}, {"light_hue", 270}}, src)));
}

}  // namespace
}  // namespace bw
