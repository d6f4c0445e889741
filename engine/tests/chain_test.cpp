/*
 * Drives Session::set_steps with the fake filters and reads the fake log to see which steps get
 * built, which get analysed, on what picture, and how the generation moves. The fixture opens a
 * 4096 x 2 picture of 10s, so every step after the first analyses the 2048 x 1 reduced copy. The
 * first byte each step sees is 10 plus the adds of the steps before it. Further tests call
 * run_chain directly to check how kept outputs share buffers, and check the copy's size and the
 * default registry.
 */
#include <gtest/gtest.h>

#include "core/registry.hpp"
#include "engine/runner.hpp"
#include "engine/session.hpp"
#include "engine/tests/fakes.hpp"

namespace bw {
namespace {

using fake::decoded;
using fake::flat;
using fake::step;
using nlohmann::json;
using Strings = std::vector<std::string>;

// Four analysing steps a..d that each add 1, 2, 3, 4.
std::vector<StepIn> four(int d_add = 4, int c_add = 3) {
  // Every step sets analyze, so every step is analysed on the output of the steps before it; c_add
  // and d_add let a test change one step while the others stay equal.
  return {step("fake", {{"tag", "a"}, {"analyze", true}, {"add", 1}}),
          step("fake", {{"tag", "b"}, {"analyze", true}, {"add", 2}}),
          step("fake", {{"tag", "c"}, {"analyze", true}, {"add", c_add}}),
          step("fake", {{"tag", "d"}, {"analyze", true}, {"add", d_add}})};
}

class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    // Wider than the analysis edge, so later steps see a reduced copy.
    ASSERT_TRUE(s.open(decoded(flat(4096, 2, 10)), 1, "p"));
    // Cleared after open so each test's log holds only what its own calls caused.
    fake::log().clear();
  }
  Session s;
};

TEST_F(Chain, UnchangedChainCostsNothing) {
  auto g1 = s.set_steps(four(), fake::lookup);
  ASSERT_TRUE(g1);
  // Cleared so the identical second call must add nothing to the log.
  fake::log().clear();
  const FilterOp* op0 = s.steps()[0].op.get();
  auto g2 = s.set_steps(four(), fake::lookup);
  ASSERT_TRUE(g2);
  // An unchanged chain leaves the generation where it was and keeps the op object itself.
  EXPECT_EQ(*g2, *g1);
  EXPECT_EQ(s.steps()[0].op.get(), op0);
  EXPECT_EQ(fake::log().builds, 0);
  EXPECT_TRUE(fake::log().analyses.empty());

  Session empty;
  // An empty chain replacing an empty chain is unchanged too, so a new session stays at generation
  // 0, with no photo open.
  EXPECT_EQ(empty.set_steps({}, fake::lookup).value(), 0u);
}

// Worked numbers: a sees the 4096 x 2 source of 10s; b sees the 2048 x 1 copy after a's add, 10 +
// 1 = 11; c sees 11 + 2 = 13; d sees 13 + 3 = 16.
TEST_F(Chain, FirstAnalysisOnlyStepZeroSeesTheFullSource) {
  ASSERT_TRUE(s.set_steps(four(), fake::lookup));
  // Step 0 on the source; later ones on the 2048-wide copy passed through the steps before.
  EXPECT_EQ(fake::log().analyses,
            (Strings{"a 4096x2 10", "b 2048x1 11", "c 2048x1 13", "d 2048x1 16"}));
  ASSERT_TRUE(s.analysis());
  EXPECT_EQ(s.analysis()->width(), 2048u);
}

TEST_F(Chain, ChangingOneStepRebuildsItAndReanalysesFromThere) {
  ASSERT_TRUE(s.set_steps(four(), fake::lookup));
  const FilterOp* op1 = s.steps()[1].op.get();
  const FilterOp* op3 = s.steps()[3].op.get();
  fake::log().clear();
  const uint64_t g = s.generation();

  // Only c changes (add 3 to 7): one build, generation plus one, c analyses the same 13 as before
  // and d now sees 13 + 7 = 20.
  ASSERT_EQ(s.set_steps(four(4, 7), fake::lookup).value(), g + 1);
  EXPECT_EQ(fake::log().builds, 1);
  EXPECT_EQ(s.steps()[1].op.get(), op1);
  EXPECT_EQ(s.steps()[3].op.get(), op3);  // kept, but analysed again
  EXPECT_EQ(fake::log().analyses, (Strings{"c 2048x1 13", "d 2048x1 20"}));
}

TEST_F(Chain, ReuseIsByPositionAndExactParameters) {
  ASSERT_TRUE(s.set_steps({step("fake", {{"add", 1}}), step("other", {{"add", 2}})}, fake::lookup));
  fake::log().clear();
  // Swapped: neither position matches.
  ASSERT_TRUE(s.set_steps({step("other", {{"add", 2}}), step("fake", {{"add", 1}})}, fake::lookup));
  // Both positions differ after the swap, so both steps are built again.
  EXPECT_EQ(fake::log().builds, 2);
  EXPECT_EQ(s.steps()[0].id, "other");

  // 1 and 1.0 differ; key order does not matter.
  fake::log().clear();
  ASSERT_TRUE(
      s.set_steps({step("other", {{"add", 2}}), step("fake", {{"add", 1.0}})}, fake::lookup));
  // Position 0 still matches, and the change of 1 to 1.0 at position 1 costs exactly one build.
  EXPECT_EQ(fake::log().builds, 1);
  json a = json::object(), b = json::object();
  a["x"] = 1, a["y"] = true;
  b["y"] = true, b["x"] = 1;
  ASSERT_TRUE(s.set_steps({step("other", a)}, fake::lookup));
  fake::log().clear();
  // b holds a's keys and values in another insertion order, and the step is not rebuilt.
  ASSERT_TRUE(s.set_steps({step("other", b)}, fake::lookup));
  EXPECT_EQ(fake::log().builds, 0);
}

TEST_F(Chain, FailuresLeaveTheChainAsItWas) {
  ASSERT_TRUE(s.set_steps(four(), fake::lookup));
  const FilterOp* op0 = s.steps()[0].op.get();
  const uint64_t g = s.generation();

  struct Case {
    std::vector<StepIn> steps;
    std::string text;
  };
  // Each case fails at a different stage: 9 steps exceed kMaxSteps before any lookup, as "nope" is
  // no filter yet the count is the error; ids must match exactly, case and trailing space
  // included; a build failure reports the filter's own text.
  std::vector<Case> cases = {
      {std::vector<StepIn>(9, step("nope", json::object())),
       "a chain holds at most 8 filters, got 9"},
      {{step("fake", json::object()), step("Fake", json::object())}, "unknown filter: Fake"},
      {{step("fake", json::object()), step("fake ", json::object())}, "unknown filter: fake "},
      {{step("other", {{"fail_build", true}})}, "parameter x: bad"},
  };
  for (auto& c : cases) {
    auto r = s.set_steps(std::move(c.steps), fake::lookup);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.text);
    // After every failure the generation, the four steps and step 0's op stay those of the last
    // good chain, though the failed lists' step 0 would have been rebuilt.
    EXPECT_EQ(s.generation(), g);
    ASSERT_EQ(s.steps().size(), 4u);
    EXPECT_EQ(s.steps()[0].op.get(), op0);
  }
}

TEST_F(Chain, FailedAnalysisEmptiesTheChain) {
  ASSERT_TRUE(s.set_steps(four(), fake::lookup));
  const uint64_t g = s.generation();
  auto r = s.set_steps({step("fake", {{"add", 1}}),
                        step("fake", {{"tag", "z"}, {"analyze", true}, {"fail_analysis", true}})},
                       fake::lookup);
  ASSERT_FALSE(r);
  // Unlike the failures above, the analysis failure comes after the new chain is built: the chain
  // ends empty, the generation still moves by one, and the text carries the step's tag.
  EXPECT_EQ(r.error().message(), "parameter z: analysis failed");
  EXPECT_TRUE(s.steps().empty());
  EXPECT_EQ(s.generation(), g + 1);
}

TEST_F(Chain, EmptyListClearsTheChain) {
  ASSERT_TRUE(s.set_steps(four(), fake::lookup));
  const uint64_t g = s.generation();
  // Clearing a non-empty chain counts as a change and moves the generation.
  EXPECT_EQ(s.set_steps({}, fake::lookup).value(), g + 1);
  EXPECT_TRUE(s.steps().empty());
}

TEST_F(Chain, StepsAfterTheLastAnalysingOneAreNotRendered) {
  // Only step 1 needs analysis: step 0 renders the copy, steps 2 and 3 never run.
  ASSERT_TRUE(
      s.set_steps({step("fake", {{"add", 1}}), step("fake", {{"tag", "b"}, {"analyze", true}}),
                   step("fake", {{"add", 1}}), step("fake", {{"add", 1}})},
                  fake::lookup));
  EXPECT_EQ(fake::log().analyses, Strings{"b 2048x1 11"});
  // One prepare: only step 0's kernel is made, to render the copy (10 + 1 = 11) that b analyses.
  EXPECT_EQ(fake::log().prepares, 1);
}

// Kept outputs that replace one another (a region's frame) take turns in two pictures: the keep
// hook hands back the picture it drops and the next step renders into it.
TEST(RunChain, KeptOutputsRenderIntoThePictureTheHookGivesBack) {
  std::vector<Step> steps;
  for (int add : {1, 2, 3, 4}) {
    // Built straight from the fake filter, without a session; each Step's param map is left empty.
    steps.push_back({"fake", fake::lookup("fake")->build({{"add", add}}).value(), {}});
  }
  const Image input = fake::flat(8, 6, 10);
  Image kept;
  std::vector<const uint8_t*> at;
  // wants keeps every step's output; keep swaps the new output into kept and hands the picture
  // kept before back to the runner.
  const RunHooks hooks{
      .wants = [](size_t, size_t) { return true; },
      .keep = [&](size_t, Image& out) -> const Image& {
        std::swap(kept, out);
        at.push_back(kept.bytes().data());
        return kept;
      },
  };
  auto run = run_chain(input, steps, RunFrame{RenderContext::whole(input), {}}, hooks);
  ASSERT_TRUE(run);
  // 10 + 1 + 2 + 3 + 4 = 20, read from the last row.
  EXPECT_EQ(run->picture().row(5)[0], 20);
  EXPECT_EQ(&run->picture(), &kept);
  ASSERT_EQ(at.size(), 4u);
  // Outputs alternate between two buffers: steps 0 and 2 share one, steps 1 and 3 the other.
  EXPECT_EQ(at[2], at[0]);
  EXPECT_EQ(at[3], at[1]);
  EXPECT_NE(at[1], at[0]);
}

TEST(ChainAnalysisCopy, SizeFollowsTheLongEdge) {
  // 4000 x 3000 scales by 2048 / 4000 to 2048 x 1536; a long edge already at the limit is left
  // alone.
  EXPECT_EQ(reduced_size(4000, 3000, kAnalysisEdge), (Size{2048, 1536}));
  EXPECT_EQ(reduced_size(2048, 100, kAnalysisEdge), (Size{2048, 100}));
  Session s;
  ASSERT_TRUE(s.open(decoded(flat(300, 200, 10)), 1, "p"));
  ASSERT_TRUE(
      s.set_steps({step("fake", json::object()), step("fake", {{"analyze", true}})}, fake::lookup));
  ASSERT_TRUE(s.analysis());
  // A 300 x 200 photo is under the limit, so the copy keeps the source's size.
  EXPECT_EQ(s.analysis()->width(), 300u);
  EXPECT_EQ(s.analysis()->height(), 200u);
}

TEST(ChainRegistry, UsesTheFilterRegistryByDefault) {
  Session s;
  // With no lookup argument set_steps uses find_filter, and an unknown id fails even with no photo
  // open.
  auto r = s.set_steps({step("no_such_filter", json::object())});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown filter: no_such_filter");
  if (find_filter("basic") == nullptr) GTEST_SKIP() << "basic is not registered yet";
  ASSERT_TRUE(s.set_steps({step("basic", json::object())}));
  // The step holds a view of the registry entry's own id text, so the pointers match, not only the
  // characters.
  EXPECT_EQ(s.steps()[0].id.data(), find_filter("basic")->id().data());
}

}  // namespace
}  // namespace bw
