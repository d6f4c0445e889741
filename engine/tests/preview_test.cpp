#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/session.hpp"
#include "engine/tests/fakes.hpp"

namespace bw {
namespace {

using fake::decoded;
using fake::flat;
using fake::step;

Image pixels(std::initializer_list<std::array<uint8_t, 3>> px) {
  auto img = Image::create(uint32_t(px.size()), 1).value();
  size_t i = 0;
  for (const auto& p : px) {
    std::memcpy(img.bytes_mut().data() + i, p.data(), 3);
    i += 3;
  }
  return img;
}

TEST(Tiers, Sizes) {
  struct Case {
    uint32_t w, h, edge;
    Size fit, draft;
  };
  const Case cases[] = {
      {6000, 4000, 1600, {1600, 1067}, {800, 533}},
      {4000, 6000, 1600, {1067, 1600}, {533, 800}},
      {1000, 700, 1600, {1000, 700}, {500, 350}},  // never enlarged
      {1600, 900, 1600, {1600, 900}, {800, 450}},
      {1, 1, 1600, {1, 1}, {1, 1}},
      {5000, 3, 64, {64, 1}, {32, 1}},  // a side never drops to 0
  };
  for (const auto& c : cases) {
    const Size fit = reduced_size(c.w, c.h, c.edge);
    EXPECT_EQ(fit, c.fit) << c.w << "x" << c.h;
    EXPECT_EQ(draft_size(fit), c.draft) << c.w << "x" << c.h;
  }
}

TEST(Tiers, MadeOnceAndRemadeForANewEdge) {
  Session s;
  ASSERT_TRUE(s.open(decoded(flat(300, 200, 40)), 1, "p"));
  s.set_preview_size(100);
  auto fit = s.render_base(Which::Source, Tier::Fit, {});
  auto draft = s.render_base(Which::Source, Tier::Draft, {});
  ASSERT_TRUE(fit && draft);
  EXPECT_EQ((Size{fit->width(), fit->height()}), (Size{100, 67}));
  EXPECT_EQ((Size{draft->width(), draft->height()}), (Size{50, 33}));
  const uint8_t* kept = s.tiers()->fit.bytes().data();
  ASSERT_TRUE(s.render_base(Which::Result, Tier::Fit, {}));
  EXPECT_EQ(s.tiers()->fit.bytes().data(), kept);  // reused, not remade

  s.set_preview_size(150);
  auto bigger = s.render_base(Which::Source, Tier::Fit, {});
  ASSERT_TRUE(bigger);
  EXPECT_EQ(bigger->width(), 150u);
  EXPECT_EQ(s.tiers()->edge, 150u);
  // The 1 x 1 photo gives 1 x 1 tiers.
  ASSERT_TRUE(s.open(decoded(flat(1, 1, 7)), 1, "q"));
  auto tiny = s.render_base(Which::Result, Tier::Draft, {});
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->width() * tiny->height(), 1u);
}

TEST(BaseRender, FilteredKeepsHistogramAndPaintsMarks) {
  Session s;
  ASSERT_TRUE(s.open(decoded(flat(20, 10, 0)), 1, "black"));
  const ClipMarks marks{true, true};

  // Unfiltered: the tier itself, no histogram, no marks.
  auto src = s.render_base(Which::Source, Tier::Fit, marks);
  ASSERT_TRUE(src);
  EXPECT_FALSE(s.histogram());
  EXPECT_EQ(src->bytes()[2], 0);

  // Filtered with an empty chain: a copy of the tier, with the histogram and the marks.
  auto res = s.render_base(Which::Result, Tier::Fit, marks);
  ASSERT_TRUE(res);
  for (uint32_t i = 0; i < 200; ++i) {
    ASSERT_EQ(res->bytes()[i * 3 + 1], 72);
    ASSERT_EQ(res->bytes()[i * 3 + 2], 255);
  }
  ASSERT_TRUE(s.histogram());
  const Histogram h = *s.histogram();
  EXPECT_EQ(h.under, 200u);
  EXPECT_EQ(h.total, 200u);
  EXPECT_EQ(h.over, 0u);
  EXPECT_EQ(h.r[0], 200u);
  EXPECT_EQ(h.luma[0], 200u);

  // An unfiltered render after a filtered one leaves the histogram; a chain changes it.
  ASSERT_TRUE(s.render_base(Which::Source, Tier::Draft, marks));
  EXPECT_EQ(s.histogram(), h);
  ASSERT_TRUE(s.set_steps({step("fake", {{"add", 255}})}, fake::lookup));
  auto white = s.render_base(Which::Result, Tier::Draft, marks);
  ASSERT_TRUE(white);
  EXPECT_EQ(s.histogram()->over, 50u);
  EXPECT_EQ(white->bytes()[0], 255);
  EXPECT_EQ(white->bytes()[1], 0);  // marked red

  // A failing step leaves the histogram as it was.
  const Histogram before = *s.histogram();
  ASSERT_TRUE(s.set_steps({step("fake", {{"fail_prepare", true}})}, fake::lookup));
  auto failed = s.render_base(Which::Result, Tier::Fit, marks);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "parameter ?: prepare failed");
  EXPECT_EQ(s.histogram(), before);
}

// A chain of fake steps that add `adds` in turn, each with its own tag.
std::vector<StepIn> adders(std::initializer_list<int> adds) {
  std::vector<StepIn> chain;
  int i = 0;
  for (int a : adds) chain.push_back(step("fake", {{"add", a}, {"tag", std::to_string(i++)}}));
  return chain;
}

bool same_bytes(const Image& a, const Image& b) {
  return a.width() == b.width() && a.height() == b.height() &&
         std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

TEST(KeptOutputs, ReRenderFromTheFirstChangedStep) {
  Session s;
  ASSERT_TRUE(s.open(decoded(fake::pattern(90, 60)), 1, "p"));
  s.set_preview_size(90);
  const ClipMarks marks{true, true};
  auto prepares = [&](Tier t) {
    fake::log().clear();
    auto out = s.render_base(Which::Result, t, marks);
    EXPECT_TRUE(out);
    // What a render of the whole chain gives; its prepares are not counted.
    const int n = fake::log().prepares;
    const Image& tier = t == Tier::Fit ? s.tiers()->fit : s.tiers()->draft;
    Image want = apply_steps(s.steps(), Which::Result, tier, RenderContext::whole(tier)).value();
    EXPECT_EQ(*s.histogram(), Histogram::of(want));
    apply_clip_marks(want, marks);
    EXPECT_TRUE(same_bytes(*out, want));
    return n;
  };

  ASSERT_TRUE(s.set_steps(adders({1, 2, 3, 4}), fake::lookup));
  EXPECT_EQ(prepares(Tier::Fit), 4);
  EXPECT_EQ(s.kept_steps(Tier::Fit), 3u);  // the last output is the result, not kept
  EXPECT_EQ(prepares(Tier::Fit), 1);       // unchanged: the last step alone, marks on the result
  EXPECT_EQ(prepares(Tier::Draft), 4);     // the draft tier keeps its own
  EXPECT_EQ(s.kept_bytes(), 3u * (90 * 60 + 45 * 30) * 3);

  ASSERT_TRUE(s.set_steps(adders({1, 2, 3, 200}), fake::lookup));
  EXPECT_EQ(s.kept_steps(Tier::Fit), 3u);
  EXPECT_EQ(prepares(Tier::Fit), 1);
  EXPECT_EQ(prepares(Tier::Draft), 1);
  ASSERT_TRUE(s.set_steps(adders({1, 9, 3, 200}), fake::lookup));
  EXPECT_EQ(s.kept_steps(Tier::Fit), 1u);
  EXPECT_EQ(prepares(Tier::Fit), 3);
  ASSERT_TRUE(s.set_steps(adders({1, 9, 3}), fake::lookup));  // a step removed at the end
  EXPECT_EQ(prepares(Tier::Fit), 1);
  ASSERT_TRUE(s.set_steps(adders({1, 9, 3, 5, 6}), fake::lookup));  // steps added at the end
  EXPECT_EQ(prepares(Tier::Fit), 3);

  // A new preview size, a new photo and a close drop them all.
  s.set_preview_size(45);
  EXPECT_EQ(s.kept_bytes(), 0u);
  EXPECT_EQ(prepares(Tier::Fit), 5);
  ASSERT_TRUE(s.open(decoded(fake::pattern(60, 90)), 1, "q"));
  EXPECT_EQ(s.kept_bytes(), 0u);
  EXPECT_EQ(prepares(Tier::Fit), 5);
  EXPECT_EQ(prepares(Tier::Draft), 5);
  s.close();
  EXPECT_EQ(s.kept_bytes(), 0u);

  // A chain whose analysis fails is emptied, and nothing of it is kept.
  ASSERT_TRUE(s.open(decoded(fake::pattern(60, 90)), 1, "q"));
  EXPECT_EQ(prepares(Tier::Fit), 5);
  auto bad = adders({1, 9});
  bad[1].params["analyze"] = true;
  bad[1].params["fail_analysis"] = true;
  EXPECT_FALSE(s.set_steps(bad, fake::lookup));
  EXPECT_EQ(s.kept_bytes(), 0u);
}

TEST(KeptOutputs, AShorterChainKeepsNoOutputOfItsLastStep) {
  Session s;
  ASSERT_TRUE(s.open(decoded(fake::pattern(90, 60)), 1, "p"));
  s.set_preview_size(90);
  ASSERT_TRUE(s.set_steps(adders({1, 2, 3, 4}), fake::lookup));
  ASSERT_TRUE(s.render_base(Which::Result, Tier::Fit, {}));
  ASSERT_TRUE(s.render_base(Which::Result, Tier::Draft, {}));

  // Steps 0 and 1 are unchanged, but step 1 is now the last: its output is the result.
  ASSERT_TRUE(s.set_steps(adders({1, 2}), fake::lookup));
  EXPECT_EQ(s.kept_steps(Tier::Fit), 1u);
  EXPECT_EQ(s.kept_steps(Tier::Draft), 1u);
  for (Tier t : {Tier::Fit, Tier::Draft}) {
    fake::log().clear();
    auto out = s.render_base(Which::Result, t, {});
    ASSERT_TRUE(out);
    EXPECT_EQ(fake::log().prepares, 1);
    const Image& tier = t == Tier::Fit ? s.tiers()->fit : s.tiers()->draft;
    EXPECT_TRUE(same_bytes(
        *out, apply_steps(s.steps(), Which::Result, tier, RenderContext::whole(tier)).value()));
  }
  ASSERT_TRUE(s.set_steps({}, fake::lookup));
  EXPECT_EQ(s.kept_bytes(), 0u);
}

TEST(Histogram, CountsAndLuma) {
  const Image img = pixels({{255, 255, 255}, {1, 1, 1}, {0, 0, 1}, {255, 0, 0}, {0, 0, 0}});
  const Histogram h = Histogram::of(img);
  EXPECT_EQ(h.total, 5u);
  EXPECT_EQ(h.over, 2u);   // white and red
  EXPECT_EQ(h.under, 1u);  // only pure black
  EXPECT_EQ(h.r[255], 2u);
  EXPECT_EQ(h.g[255], 1u);
  EXPECT_EQ(h.b[255], 1u);
  EXPECT_EQ(h.luma[255], 1u);
  EXPECT_EQ(h.luma[1], 1u);   // (54 + 183 + 19 + 128) >> 8
  EXPECT_EQ(h.luma[54], 1u);  // red: (54 * 255 + 128) >> 8
  EXPECT_EQ(h.luma[0], 2u);   // black and (0, 0, 1)
}

TEST(ClipMarks, OnlyTheSwitchedKindsAndExactExtremes) {
  struct Case {
    bool hi, lo;
    std::array<uint8_t, 3> in, out;
  };
  const Case cases[] = {
      {true, true, {255, 10, 10}, {255, 0, 0}},
      {true, true, {0, 0, 0}, {0, 72, 255}},
      {false, true, {255, 255, 255}, {255, 255, 255}},
      {true, false, {0, 0, 0}, {0, 0, 0}},
      {false, true, {0, 0, 1}, {0, 0, 1}},
      {true, true, {254, 254, 254}, {254, 254, 254}},
      {false, false, {0, 0, 0}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    Image img = pixels({c.in});
    apply_clip_marks(img, {c.hi, c.lo});
    EXPECT_EQ(img.bytes()[0], c.out[0]);
    EXPECT_EQ(img.bytes()[1], c.out[1]);
    EXPECT_EQ(img.bytes()[2], c.out[2]);
  }
}

}  // namespace
}  // namespace bw
