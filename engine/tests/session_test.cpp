/*
 * Exercises a Session end to end with fake filter steps: renders and exports without a photo, the
 * preview edge and the generation counter, what open and close keep or clear, how open analyses
 * each step, and how open fails. The fake steps record every analysis in fake::log(), so tests
 * clear it before the call they inspect. Chains are built with fake::lookup, and the flat pictures
 * come from fake::decoded. The generation is read before and after each call, and the difference
 * counts the closes and opens the session performed.
 */
#include "engine/session.hpp"

#include <gtest/gtest.h>

#include "engine/tests/fakes.hpp"

namespace bw {
namespace {

using fake::decoded;
using fake::flat;
using fake::step;
using nlohmann::json;

// One "fake" step per parameter object, in the order given, for set_steps.
std::vector<StepIn> chain(std::initializer_list<json> params) {
  std::vector<StepIn> out;
  for (const auto& p : params) out.push_back(step("fake", p));
  return out;
}

TEST(SessionError, Texts) {
  EXPECT_EQ(SessionError::no_image().message(), "no image is open");
  EXPECT_EQ(SessionError::too_many_steps(8, 9).message(), "a chain holds at most 8 filters, got 9");
  EXPECT_EQ(SessionError::from_core(CoreError::unknown_filter("Basic")).message(),
            "unknown filter: Basic");
  EXPECT_EQ(SessionError::from_formats(FormatsError::resize("bad")).message(), "resize error: bad");
}

TEST(Session, NothingRendersWithoutAPhoto) {
  Session s;
  // Each render path, whole-frame, region and export, refuses with the same no_image error.
  EXPECT_EQ(s.render_base(Which::Result, Tier::Fit, {}).error(), SessionError::no_image());
  EXPECT_EQ(s.render_region({0, 0, 1, 1}, 1, 1, Which::Source, {}).error(),
            SessionError::no_image());
  EXPECT_EQ(s.export_jpeg({}, false, 0.5f, std::nullopt).error(), SessionError::no_image());
  // A chain can still be set; it is built but not analysed.
  fake::log().clear();
  // The analyze flag is set, yet the log stays empty, because analysis needs a photo.
  ASSERT_TRUE(s.set_steps(chain({json{{"analyze", true}}}), fake::lookup));
  EXPECT_EQ(s.steps().size(), 1u);
  EXPECT_TRUE(fake::log().analyses.empty());
}

TEST(Session, PreviewSizeAndGeneration) {
  Session s;
  EXPECT_EQ(s.preview_edge(), 1600u);
  // An edge of 0 comes out as 64, and each call returns the generation, starting at 1.
  EXPECT_EQ(s.set_preview_size(0), 1u);
  EXPECT_EQ(s.preview_edge(), 64u);
  // No tiers yet: the same edge still counts as a change.
  EXPECT_EQ(s.set_preview_size(64), 2u);
  EXPECT_EQ(s.preview_edge(), 64u);

  ASSERT_TRUE(s.open(decoded(flat(300, 200, 9)), 1234, "a.jpg"));
  const uint64_t g = s.generation();
  ASSERT_TRUE(s.render_base(Which::Source, Tier::Fit, {}));
  // Once tiers exist, repeating the same edge leaves the generation alone. A new edge bumps it by
  // one and drops the tiers.
  EXPECT_EQ(s.set_preview_size(64), g);
  EXPECT_EQ(s.set_preview_size(64), g);
  EXPECT_EQ(s.set_preview_size(100), g + 1);
  EXPECT_FALSE(s.tiers().has_value());
}

TEST(Session, OpenAndCloseKeepTheChainAndSettings) {
  Session s;
  auto info = s.open(decoded(flat(30, 20, 0), false, true, 6), 777, "photo.png");
  ASSERT_TRUE(info);
  EXPECT_EQ(s.generation(), 2u);  // the close, then the open
  EXPECT_EQ(*info, (ImageInfo{.name = "photo.png",
                              .width = 30,
                              .height = 20,
                              .bytes = 777,
                              .has_exif = false,
                              .has_icc = true,
                              .orientation = 6}));
  EXPECT_EQ(s.info(), info.value());

  ASSERT_TRUE(s.set_steps(chain({json{{"add", 1}}}), fake::lookup));
  s.set_preview_size(100);
  ASSERT_TRUE(s.render_base(Which::Result, Tier::Fit, {.highlights = true}));
  const auto hist = s.histogram();
  ASSERT_TRUE(hist);
  const uint64_t g = s.generation();

  // Close clears the photo and everything made from it, but keeps the chain, the last histogram
  // and the preview edge.
  s.close();
  EXPECT_EQ(s.generation(), g + 1);
  EXPECT_FALSE(s.source() || s.info() || s.tiers() || s.analysis());
  EXPECT_FALSE(s.metadata().icc.has_value());
  EXPECT_EQ(s.steps().size(), 1u);
  EXPECT_EQ(s.histogram(), hist);
  EXPECT_EQ(s.preview_edge(), 100u);

  // Opening over an open photo closes it first.
  ASSERT_TRUE(s.open(decoded(flat(4, 4, 1), true), 1, "b.jpg"));
  const uint64_t g2 = s.generation();
  auto again = s.open(decoded(flat(5, 6, 1), true), 2, "c.jpg");
  ASSERT_TRUE(again);
  // Two steps: the implicit close of b.jpg, then the open of c.jpg.
  EXPECT_EQ(s.generation(), g2 + 2);
  EXPECT_EQ(again->name, "c.jpg");
  EXPECT_TRUE(again->has_exif);
  // The info's make, model and date must match a summary read from the stored EXIF block.
  const ExifSummary summary = exif_summary(*s.metadata().exif);
  EXPECT_EQ(again->make, summary.make);
  EXPECT_EQ(again->model, summary.model);
  EXPECT_EQ(again->taken_at, summary.taken_at);
}

TEST(Session, OpenWithoutExifHasNoSummary) {
  Session s;
  auto info = s.open(decoded(flat(3, 3, 5), false, false, 3), 10, "x.tif");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->make || info->model || info->taken_at);
  EXPECT_FALSE(info->has_exif);
  EXPECT_EQ(info->orientation, 3);
}

TEST(Session, OpenAnalysesEveryStepAndKeepsThePhotoOnFailure) {
  Session s;
  ASSERT_TRUE(s.set_steps({step("fake", {{"tag", "a"}, {"analyze", true}, {"add", 5}}),
                           step("fake", {{"tag", "b"}, {"analyze", true}})},
                          fake::lookup));
  fake::log().clear();
  ASSERT_TRUE(s.open(decoded(flat(40, 30, 10)), 1, "a"));
  // Steps are analysed in chain order, each on its predecessor's output: b sees 15 because a adds
  // 5 to the flat 10.
  EXPECT_EQ(fake::log().analyses, (std::vector<std::string>{"a 40x30 10", "b 40x30 15"}));

  // A failing step set without a photo is built but not analysed; the open then fails.
  s.close();
  ASSERT_TRUE(s.set_steps(
      {step("fake", {{"tag", "a"}, {"analyze", true}, {"fail_analysis", true}})}, fake::lookup));
  const uint64_t g = s.generation();
  auto info = s.open(decoded(flat(8, 8, 1)), 1, "b");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "parameter a: analysis failed");
  EXPECT_EQ(s.generation(), g + 1);  // only the close counted
  // Although open failed, the decoded photo and its info stay set, and the chain is not dropped.
  EXPECT_TRUE(s.source().has_value());
  EXPECT_TRUE(s.info().has_value());
  EXPECT_EQ(s.steps().size(), 1u);
}

TEST(Session, OpenRejectsAnEmptyPicture) {
  Session s;
  auto info = s.open(DecodedImage{}, 0, "x");
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "image has zero width or height");
  // A zero-sided picture leaves the session closed.
  EXPECT_FALSE(s.is_open());
}

}  // namespace
}  // namespace bw
