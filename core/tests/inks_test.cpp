/*
 * Checks the ink model: an ink's per-channel transmittance measured against a paper colour, the
 * solver that finds ink coverages for a target colour, and the separation table that reads
 * coverages back by pixel. The local print model combines inks by multiplying, so the solver tests
 * can round-trip: known coverages become a colour, the colour is solved, and the coverages must
 * come back.
 */
#include "core/inks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "core/gamma.hpp"

namespace bw {
namespace {

// Every transmittance below is taken relative to this paper colour.
constexpr Rgb8 kPaper{243, 239, 229};

TEST(Inks, Transmittance) {
  EXPECT_EQ(ink_transmittance(kPaper, kPaper), (Transmittance{1, 1, 1}));
  // Lighter than the paper in red and green: those channels pass whole.
  const Transmittance t = ink_transmittance({255, 250, 100}, kPaper);
  EXPECT_EQ(t[0], 1.0f);
  EXPECT_EQ(t[1], 1.0f);
  EXPECT_NEAR(t[2], srgb_to_linear(100 / 255.0f) / srgb_to_linear(229 / 255.0f), 1e-6);
  // Black ink bottoms out at 0.02 in every channel rather than zero.
  EXPECT_EQ(ink_transmittance({0, 0, 0}, kPaper), (Transmittance{0.02f, 0.02f, 0.02f}));
  EXPECT_EQ(ink_linear(243), srgb_to_linear_table()[243]);
}

// Print colour of `inks` at coverages `cov`, relative to the paper.
std::array<float, 3> print(const std::vector<Transmittance>& inks, const std::vector<float>& cov) {
  // Starts at paper white; each ink then scales each channel, so ink order does not matter.
  std::array<float, 3> out{1, 1, 1};
  for (size_t i = 0; i < inks.size(); ++i) {
    // Uncovered area passes light whole, covered area passes the ink's transmittance: t = 0.4 at
    // coverage 0.5 gives 0.5 + 0.2 = 0.7.
    for (size_t k = 0; k < 3; ++k) out[k] *= (1.0f - cov[i]) + cov[i] * inks[i][k];
  }
  return out;
}

TEST(Inks, SolveEdges) {
  const std::vector<Transmittance> three = {ink_transmittance({255, 232, 0}, kPaper),
                                            ink_transmittance({255, 72, 176}, kPaper),
                                            ink_transmittance({0, 120, 191}, kPaper)};
  // With no inks the solver returns an empty list.
  EXPECT_TRUE(solve_coverages({}, {0.5f, 0.5f, 0.5f}).empty());
  // Paper white, or brighter, needs no ink for one, two or three inks.
  for (const std::array<float, 3> target : {std::array<float, 3>{1, 1, 1}, {1.2f, 1.2f, 1.2f}}) {
    for (size_t n = 1; n <= 3; ++n) {
      const auto cov = solve_coverages(std::span(three.data(), n), target);
      ASSERT_EQ(cov.size(), n);
      for (float c : cov) EXPECT_NEAR(c, 0.0f, 1e-6);
    }
  }
  // Darker than all inks at full coverage: the log-error minimum sits at the bound.
  for (float c : solve_coverages(three, {0.0f, 0.0f, 0.0f})) EXPECT_GT(c, 0.99f);
}

TEST(Inks, SingleInkHalfCoverage) {
  const Transmittance t = ink_transmittance({0, 120, 191}, kPaper);
  std::array<float, 3> target{};
  // Half paper and half ink in each channel, so the exact answer is coverage 0.5.
  for (size_t k = 0; k < 3; ++k) target[k] = 0.5f + 0.5f * t[k];
  const auto cov = solve_coverages(std::span(&t, 1), target);
  ASSERT_EQ(cov.size(), 1u);
  EXPECT_NEAR(cov[0], 0.5f, 1e-4);
}

TEST(Inks, ReachableTargetsAreReproduced) {
  const std::vector<Transmittance> inks = {ink_transmittance({255, 232, 0}, kPaper),
                                           ink_transmittance({255, 72, 176}, kPaper),
                                           ink_transmittance({0, 120, 191}, kPaper)};
  const std::vector<std::vector<float>> cases = {
      {0.2f, 0.7f, 0.1f}, {0.9f, 0.05f, 0.5f}, {0.0f, 0.4f, 1.0f}};
  for (const auto& want : cases) {
    // Coverages go to a print colour and back through the solver.
    const auto got = solve_coverages(inks, print(inks, want));
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(got[i], want[i], 2e-3) << i;
  }
  // The second and third inks alone, to check that fewer inks than channels still solve.
  const std::vector<Transmittance> two(inks.begin() + 1, inks.end());
  const auto got = solve_coverages(two, print(two, {0.35f, 0.6f}));
  EXPECT_NEAR(got[0], 0.35f, 2e-3);
  EXPECT_NEAR(got[1], 0.6f, 2e-3);
}

TEST(Inks, SeparationTableLookup) {
  // Coverage = the red grid value: trilinear reading must give v * 32 / 255 / 32 exactly at grid
  // points and interpolate between them.
  const SeparationTable t =
      SeparationTable::build(2, [](float r, float g, float, std::span<float> out) {
        // Only the first two coverages are filled; blue is ignored.
        out[0] = r;
        out[1] = g;
      });
  const uint8_t black[3] = {0, 0, 0}, white[3] = {255, 255, 255}, mid[3] = {128, 64, 7};
  EXPECT_EQ(t.coverage(black, 0), 0.0f);
  EXPECT_NEAR(t.coverage(white, 0), 1.0f, 1e-5);
  EXPECT_NEAR(t.coverage(mid, 0), 128 / 255.0f, 1e-5);
  EXPECT_NEAR(t.coverage(mid, 1), 64 / 255.0f, 1e-5);
}

}  // namespace
}  // namespace bw
