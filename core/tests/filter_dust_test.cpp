// dust: the dirt moves pixels only towards its colour, elements keep their places as counts
// change, and scratches follow the frame's long side.

#include <gtest/gtest.h>

#include <set>

#include "core/tests/film1_test_util.hpp"

namespace bw::film_test {
namespace {

const ParamMap kSpecksOnly = {{"scratches", 0}, {"hairs", 0}};

ParamMap with(ParamMap p, const ParamMap& more) {
  p.update(more);
  return p;
}

TEST(Dust, MovesPixelsTowardsTheDirtColour) {
  const Image src = noise(120, 90, 8);
  const std::pair<const char*, Px> cases[] = {{"white", {248, 246, 240}}, {"dark", {14, 12, 10}}};
  for (const auto& [polarity, dirt] : cases) {
    SCOPED_TRACE(polarity);
    const Image out = render(
        "dust",
        {{"polarity", polarity}, {"dust", 100}, {"scratches", 100}, {"hairs", 100}, {"size", 300}},
        src);
    size_t changed = 0;
    for (size_t i = 0; i < src.bytes().size(); ++i) {
      const uint8_t s = src.bytes()[i], o = out.bytes()[i], d = dirt[i % 3];
      ASSERT_GE(o, std::min(s, d)) << i;
      ASSERT_LE(o, std::max(s, d)) << i;
      changed += o != s;
    }
    EXPECT_GT(changed, 100u);
  }
}

TEST(Dust, CountsAddElementsWithoutMovingOthers) {
  // Speck i depends only on i and the seed: the pixels that 10 specks change look the same with
  // 20 specks, except where a later speck happens to overlap.
  const Image src = flat(160, 120, {90, 90, 90});
  const Image few = render("dust", with(kSpecksOnly, {{"dust", 1.67}}), src);
  const Image more = render("dust", with(kSpecksOnly, {{"dust", 3.33}}), src);
  size_t changed = 0, kept = 0;
  for (size_t i = 0; i < src.bytes().size(); ++i) {
    if (few.bytes()[i] == src.bytes()[i]) continue;
    ++changed;
    kept += more.bytes()[i] == few.bytes()[i];
  }
  EXPECT_GT(changed, 20u);
  EXPECT_GE(kept * 10, changed * 9);
  EXPECT_FALSE(same_bytes(few, more));
  // Another variant scatters them elsewhere.
  const Image other = render("dust", with(kSpecksOnly, {{"dust", 1.67}, {"variant", 2}}), src);
  EXPECT_FALSE(same_bytes(few, other));
}

TEST(Dust, ScratchesRunAlongTheLongSide) {
  // Rows and columns that scratches touch: many along the film's travel, few across it.
  const ParamMap scratches = {{"dust", 0}, {"hairs", 0}, {"scratches", 100}};
  for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{240, 80}, {80, 240}, {150, 150}}) {
    SCOPED_TRACE(::testing::Message() << w << "x" << h);
    const Image src = flat(w, h, {128, 128, 128});
    const Image out = render("dust", scratches, src);
    std::set<uint32_t> rows, cols;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        if (pixel(out, x, y) != pixel(src, x, y)) rows.insert(y), cols.insert(x);
      }
    }
    const bool horizontal = w >= h;
    const size_t along = horizontal ? cols.size() : rows.size();
    const size_t across = horizontal ? rows.size() : cols.size();
    EXPECT_GT(along, 3 * across);
  }
}

}  // namespace
}  // namespace bw::film_test
