/*
 * Tests the export path: stream_rows, which lets the chain's last step be pulled row by row while
 * it renders band by band; compare_rows and the wipe helpers that build the before/after frame;
 * and Session::export_jpeg end to end. pull stands in for the encoder by asking for rows in 8-row
 * blocks, so streamed rows can be compared byte for byte with a whole render of the same op. The
 * fake ops log their bands and prepares, so tests count how often each kernel is made and which
 * row groups it renders. Registry-wide tests run every registered filter at its defaults and
 * presets through the same checks.
 */
#include "engine/export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "core/parallel.hpp"
#include "core/registry.hpp"
#include "core/strfmt.hpp"
#include "engine/tests/fakes.hpp"
#include "engine/wipe.hpp"

namespace bw {
namespace {

using fake::decoded;
using fake::flat;
using fake::pattern;
using fake::step;
using nlohmann::json;

// value() throws if the build fails, so a bad parameter map stops the test at once.
std::unique_ptr<FilterOp> op(json params) { return fake::lookup("fake")->build(params).value(); }

// Pulls every row the way the encoder does (blocks of 8 rows, the last row repeated to fill the
// last block) and returns the rows in picture order.
Image pull(uint32_t width, uint32_t height, const std::function<void(uint32_t, RowMut)>& row) {
  Image out = Image::create(width, height).value();
  // One row of three bytes a pixel, reused for every request.
  std::vector<uint8_t> buf(size_t(width) * 3);
  for (uint32_t b = 0; b < (height + 7) / 8; ++b) {
    for (uint32_t j = 0; j < 8; ++j) {
      // Rows past the end repeat the last one: a 10-row picture asks for rows 0 to 9, then row 9
      // six more times to finish the second block.
      const uint32_t y = std::min(height - 1, b * 8 + j);
      row(y, buf);
      std::copy(buf.begin(), buf.end(), out.row_mut(y).begin());
    }
  }
  return out;
}

bool same(const Image& a, const Image& b) {
  return a.width() == b.width() && a.height() == b.height() &&
         std::equal(a.bytes().begin(), a.bytes().end(), b.bytes().begin());
}

// Width and height from a JPEG's frame header.
std::pair<uint32_t, uint32_t> jpeg_size(const ByteVec& j) {
  // Segments start after the two-byte start-of-image marker.
  size_t i = 2;
  // Keeping i + 9 below the size keeps the width bytes at i + 7 and i + 8 in range; a byte other
  // than 0xFF where a segment should start ends the walk.
  while (i + 9 < j.size() && j[i] == 0xFF) {
    const uint8_t m = j[i + 1];
    // Markers C0 to C2 open the baseline, extended and progressive frame headers: a 2-byte length,
    // one precision byte, then height and width big-endian, so the pair is read width first.
    if (m >= 0xC0 && m <= 0xC2) {
      return {uint32_t(j[i + 7] << 8 | j[i + 8]), uint32_t(j[i + 5] << 8 | j[i + 6])};
    }
    // The segment length counts its own two bytes but not the marker's, hence 2 + length.
    i += 2 + size_t(j[i + 2] << 8 | j[i + 3]);
  }
  // {0, 0} means no frame header was found.
  return {0, 0};
}

TEST(ExportBandHeight, MultipleOfTheKernelsBandAndEnoughForThePool) {
  struct Case {
    uint32_t n;
    size_t threads;
    uint32_t want;
  };
  // The expected heights all fit max(256, n x threads) rounded up to a multiple of n: 16 rows on
  // 32 threads give 512; 100 on 2 give 200, raised to 256, then to 300; 7 on 1 give 259; n = 0
  // gives 256.
  const Case cases[] = {{0, 8, 256},   {1, 64, 256},  {16, 8, 256}, {16, 32, 512},
                        {100, 2, 300}, {300, 1, 300}, {7, 1, 259},  {16, 17, 272}};
  for (const auto& c : cases) {
    EXPECT_EQ(export_band_height(c.n, c.threads), c.want) << c.n << " " << c.threads;
  }
}

TEST(ExportRows, StreamedRowsEqualTheWholeRender) {
  for (uint32_t band : {1u, 16u, 100u}) {
    // The 10-row picture is shorter than any band height, and 701 rows in bands of 100 end in a
    // one-row group.
    for (uint32_t height : {10u, 600u, 701u}) {
      const Image src = pattern(5, height);
      const auto last = op({{"add", 7}, {"band", band}});
      const RenderContext ctx = RenderContext::whole(src);
      // Rendered whole before the log is cleared, so the band checks below see only the streamed
      // pass.
      const Image whole = render_op(*last, src, ctx).value();

      fake::log().clear();
      auto rows = stream_rows(last.get(), src, ctx);
      ASSERT_TRUE(rows);
      const uint32_t bh = export_band_height(band, pool_threads());
      EXPECT_EQ(rows->band_height, bh);
      // The band buffer holds one band of 15-byte rows (5 pixels x 3), or the whole picture when
      // that is shorter.
      EXPECT_EQ(rows->band.size(), size_t(std::min(height, bh)) * 15);
      const Image got = pull(5, height, [&](uint32_t y, RowMut d) { rows->row(y, d); });
      EXPECT_TRUE(same(got, whole)) << band << " " << height;

      if (band > 1) {
        // The kernel sees the groups a whole render gives it, each rendered once.
        std::set<std::pair<uint32_t, uint32_t>> seen;
        uint32_t total = 0;
        // Each group starts on a multiple of the kernel's band and is full except the last: 701
        // rows in bands of 100 log seven groups of 100 and one of 1.
        for (auto [y0, n] : fake::log().bands) {
          EXPECT_EQ(y0 % band, 0u);
          EXPECT_EQ(n, std::min(band, height - y0));
          EXPECT_TRUE(seen.insert({y0, n}).second) << "band at " << y0 << " rendered twice";
          total += n;
        }
        // Together the groups cover every row once.
        EXPECT_EQ(total, height);
      }
    }
  }
}

TEST(ExportRows, EmptyChainCopiesRowsWithoutABuffer) {
  const Image src = pattern(4, 9);
  // A null op stands for an empty chain: rows are copied from the source and no band buffer is
  // made.
  auto rows = stream_rows(nullptr, src, RenderContext::whole(src));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->band_height, 0u);
  EXPECT_TRUE(rows->band.empty());
  EXPECT_TRUE(same(pull(4, 9, [&](uint32_t y, RowMut d) { rows->row(y, d); }), src));

  const auto failing = op({{"tag", "z"}, {"fail_prepare", true}});
  auto bad = stream_rows(failing.get(), src, RenderContext::whole(src));
  // A prepare failure comes back from stream_rows itself, carrying the op's tag.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parameter z: prepare failed");
}

TEST(Wipe, Geometry) {
  struct Case {
    uint32_t w, h;
    float at;
    WipeGeometry want;
  };
  // at is the split's share of the width: 0.25 of 6000 gives 1500 and 0.5 of 301 gives 151; values
  // outside 0 to 1 clamp to 0 or the width, and NaN gives 0. The second value is the divider's
  // width in columns.
  const Case cases[] = {
      {1000, 1000, 0.5f, {500, 2}}, {6000, 4000, 0.25f, {1500, 8}}, {2000, 100, 1.0f, {2000, 3}},
      {1600, 900, 0.0f, {0, 2}},    {300, 200, -3.0f, {0, 2}},      {300, 200, 7.0f, {300, 2}},
      {301, 10, 0.5f, {151, 2}},    {300, 200, NAN, {0, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wipe_geometry(c.w, c.h, c.at), c.want) << c.w << " " << c.at;
  }
}

TEST(Wipe, RowColumns) {
  // before = 10, after = 200 everywhere; D = divider, d = darkened before, a = darkened after.
  struct Case {
    uint32_t split, divider;
    std::string want;  // one letter a column: b, A (after), D, d, a
  };
  // Over 10 columns the divider starts at split minus half its width and is clipped to the row:
  // split 5 with width 2 covers columns 4 and 5, width 3 covers 4 to 6, split 0 keeps only column
  // 0, and split 99 acts as 10. One darkened column flanks it on each side where it fits.
  const Case cases[] = {
      {5, 2, "bbbdDDaAAA"}, {0, 2, "DaAAAAAAAA"},  {10, 2, "bbbbbbbbdD"}, {5, 3, "bbbdDDDaAA"},
      {1, 2, "DDaAAAAAAA"}, {99, 2, "bbbbbbbbdD"}, {9, 2, "bbbbbbbdDD"},
  };
  std::vector<uint8_t> before(30, 10), after(30, 200), dst(30);
  for (const auto& c : cases) {
    wipe_row(before, after, dst, c.split, c.divider);
    std::string got;
    for (size_t x = 0; x < 10; ++x) {
      const uint8_t* p = &dst[x * 3];
      if (p[0] == 231 && p[1] == 234 && p[2] == 243) {
        got += 'D';
      } else if (p[0] == 10) {
        got += 'b';
      } else if (p[0] == 200) {
        got += 'A';
      } else if (p[0] == 7 && p[1] == 8 && p[2] == 12) {
        got += 'd';  // ((10 + 5) >> 1, (10 + 7) >> 1, (10 + 15) >> 1)
      } else if (p[0] == 102 && p[1] == 103 && p[2] == 107) {
        got += 'a';
      } else {
        // Marks a column matching none of the expected colours.
        got += '?';
      }
    }
    EXPECT_EQ(got, c.want) << c.split << " " << c.divider;
  }
}

TEST(Wipe, CompareRowsPutTheSourceLeftAndTheResultRight) {
  const Image src = flat(40, 12, 100);
  const auto last = op({{"add", 50}, {"band", 4}});
  auto rows = stream_rows(last.get(), src, RenderContext::whole(src));
  ASSERT_TRUE(rows);
  // A split at 0.5 of 40 puts the 2-column divider on columns 19 and 20.
  auto cmp = compare_rows(*rows, src, wipe_geometry(40, 12, 0.5f));
  ASSERT_TRUE(cmp);
  const Image got = pull(40, 12, [&](uint32_t y, RowMut d) { cmp->row(y, d); });
  // The darkened neighbours are (100 + 5) >> 1 = 52 on the source side and (150 + 5) >> 1 = 77 on
  // the result side; columns 17 and 22 are plain source and plain result.
  for (uint32_t y = 0; y < 12; ++y) {
    const auto r = got.row(y);
    EXPECT_EQ(r[17 * 3], 100);
    EXPECT_EQ(r[18 * 3], 52);  // darkened source
    EXPECT_EQ(r[19 * 3], 231);
    EXPECT_EQ(r[20 * 3], 231);
    EXPECT_EQ(r[21 * 3], 77);  // darkened result
    EXPECT_EQ(r[22 * 3], 150);
  }

  // With an empty chain both sides are the source.
  ExportRows plain = stream_rows(nullptr, src, RenderContext::whole(src)).value();
  auto same_sides = compare_rows(plain, src, wipe_geometry(40, 12, 0.5f)).value();
  const Image both = pull(40, 12, [&](uint32_t y, RowMut d) { same_sides.row(y, d); });
  // Both the right side (column 22) and the left (column 1) read the source's 100.
  EXPECT_EQ(both.row(5)[22 * 3], 100);
  EXPECT_EQ(both.row(5)[3], 100);
}

TEST(Export, SizesAndStepsRenderedOnce) {
  // The short edge scales by 2048 / 6000: 4000 becomes 1365.
  EXPECT_EQ(reduced_size(6000, 4000, 2048), (Size{2048, 1365}));
  Session s;
  ASSERT_TRUE(s.open(decoded(pattern(40, 30)), 1, "p"));

  struct Case {
    std::optional<uint32_t> max_edge;
    std::pair<uint32_t, uint32_t> want;
  };
  // max_edge 0 and 1 both give 1 x 1, the short edge kept at one pixel at least; 20 gives 20 x 15;
  // 40 or more keeps 40 x 30, so an export is never enlarged.
  const Case cases[] = {{std::nullopt, {40, 30}}, {0, {1, 1}},    {1, {1, 1}},
                        {20, {20, 15}},           {40, {40, 30}}, {4000, {40, 30}}};
  for (const auto& c : cases) {
    // No steps are set yet, so these exports encode the source itself.
    auto jpeg = s.export_jpeg({}, false, 0, c.max_edge);
    ASSERT_TRUE(jpeg);
    EXPECT_EQ(jpeg_size(*jpeg), c.want);
  }

  // One step: its kernel is prepared once and runs only band by band; two steps: one whole render.
  ASSERT_TRUE(s.set_steps({step("fake", {{"add", 1}, {"band", 8}})}, fake::lookup));
  fake::log().clear();
  ASSERT_TRUE(s.export_jpeg({}, true, 0.5f, std::nullopt));
  EXPECT_EQ(fake::log().prepares, 1);
  ASSERT_TRUE(s.set_steps({step("fake", {{"add", 1}}), step("fake", {{"add", 2}, {"band", 8}})},
                          fake::lookup));
  fake::log().clear();
  ASSERT_TRUE(s.export_jpeg({}, false, 0, 20));
  // Reducing the output to a long edge of 20 still takes one prepare per step.
  EXPECT_EQ(fake::log().prepares, 2);
  EXPECT_FALSE(s.histogram());  // an export keeps nothing
  EXPECT_FALSE(s.tiers());
}

TEST(Export, StepFailuresCarryTheirText) {
  Session s;
  ASSERT_TRUE(s.open(decoded(flat(16, 16, 3)), 1, "p"));
  for (size_t failing : {0u, 1u}) {
    std::vector<StepIn> chain = {step("fake", {{"add", 1}}), step("fake", {{"add", 1}})};
    chain[failing].params = {{"tag", "s" + std::to_string(failing)}, {"fail_prepare", true}};
    // set_steps succeeds because these steps need no analysis, so the prepare failure shows only
    // at export, for the whole-rendered step 0 and for the streamed step 1 alike.
    ASSERT_TRUE(s.set_steps(std::move(chain), fake::lookup));
    auto out = s.export_jpeg({}, false, 0, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), strfmt("parameter s{}: prepare failed", failing));
  }
}

// Builds every registered filter at its defaults and at each preset, analysed on `src` when it
// needs that, and hands each op to `check` with a label.
template <typename F>
void for_every_filter(const Image& src, F&& check) {
  for (const Filter* f : filter_registry()) {
    std::vector<ParamMap> variants = {json::object()};
    for (const auto& preset : f->schema().presets) variants.push_back(preset.values);
    for (const auto& params : variants) {
      // A failed build or analysis returns from this helper, so the filters after it are not
      // checked.
      auto built = f->build(params);
      ASSERT_TRUE(built) << f->id();
      if ((*built)->needs_analysis()) {
        ASSERT_TRUE((*built)->analyze(src));
      }
      // The label names the filter and its params as JSON text, so a failing variant can be told
      // apart.
      check(**built, std::string(f->id()) + " " + params.dump());
    }
  }
}

TEST(ExportRows, EveryRegisteredFilterStreamsAsItRendersWhole) {
  // Taller than one band, so band boundaries fall inside the picture.
  const Image src = pattern(9, 530);
  const RenderContext ctx = RenderContext::whole(src);
  for_every_filter(src, [&](const FilterOp& op, const std::string& label) {
    // Each op renders whole and then streams through pull, and the two must match byte for byte.
    const Image whole = render_op(op, src, ctx).value();
    auto rows = stream_rows(&op, src, ctx);
    ASSERT_TRUE(rows) << label;
    const Image got = pull(9, 530, [&](uint32_t y, RowMut d) { rows->row(y, d); });
    EXPECT_TRUE(same(got, whole)) << label;
  });
}

TEST(Export, EveryRegisteredFilterWritesAllOfAReusedPicture) {
  // The export renders its intermediate pictures into two reused buffers, so no filter may rely
  // on a zero-filled output.
  const Image src = pattern(37, 29);
  const RenderContext ctx = RenderContext::whole(src);
  // Every byte starts at 0x5A, so any byte a filter leaves unwritten differs from the fresh
  // render.
  Image dirty = flat(37, 29, 0x5A);
  for_every_filter(src, [&](const FilterOp& op, const std::string& label) {
    const Image fresh = render_op(op, src, ctx).value();
    // The same dirty picture is reused for every filter and holds the previous filter's output
    // each time.
    ASSERT_TRUE(render_op_into(op, src, dirty, ctx));
    EXPECT_TRUE(same(dirty, fresh)) << label;
  });
}

TEST(Export, IntermediatesOfLongChainsMatchTheBaseRender) {
  Session s;
  ASSERT_TRUE(s.open(decoded(pattern(48, 32)), 1, "p"));
  // Neighbour steps read a 5 x 5 neighbourhood and their position in the frame, so their
  // intermediates must be complete and placed right for the results to agree.
  ASSERT_TRUE(s.set_steps({step("neighbour", json::object()), step("fake", {{"add", 7}}),
                           step("neighbour", json::object()), step("fake", {{"add", 9}}),
                           step("neighbour", json::object())},
                          fake::lookup));
  // The comparison below assumes the fit render of this 48 x 32 photo is 48 x 32.
  const Image want = s.render_base(Which::Result, Tier::Fit, {}).value();
  auto jpeg = s.export_jpeg({.software = {}, .keep_metadata = false, .quality = 100}, false, 0,
                            std::nullopt);
  ASSERT_TRUE(jpeg);
  // Encodes the base render row by row with the same options and no metadata; equal bytes mean the
  // export's pixels equal the preview's.
  const ByteVec direct = encode_rows(48, 32,
                                     [&](uint16_t y, std::span<uint8_t> d) {
                                       std::copy_n(want.row(y).begin(), d.size(), d.begin());
                                     },
                                     {.software = {}, .keep_metadata = false, .quality = 100}, {})
                             .value();
  EXPECT_EQ(*jpeg, direct);
}

TEST(Export, RealFiltersWhenRegistered) {
  // A chain of the filters being built elsewhere exports and keeps the picture's size.
  std::vector<StepIn> chain;
  for (const char* id : {"basic", "orton"}) {
    if (find_filter(id) != nullptr) chain.push_back(step(id, json::object()));
  }
  // Uses only the real filters registered in this build, and skips when there are none.
  if (chain.empty()) GTEST_SKIP() << "no real filter is registered yet";
  Session s;
  ASSERT_TRUE(s.open(decoded(pattern(64, 40)), 1, "p"));
  ASSERT_TRUE(s.set_steps(std::move(chain)));
  auto jpeg = s.export_jpeg({}, true, 0.3f, 32);
  ASSERT_TRUE(jpeg);
  // Compare mode at 0.3 with a long edge of 32 turns 64 x 40 into 32 x 20.
  EXPECT_EQ(jpeg_size(*jpeg), (std::pair<uint32_t, uint32_t>{32, 20}));
  auto base = s.render_base(Which::Result, Tier::Fit, {});
  ASSERT_TRUE(base);
  // A base render after the export still keeps the photo's 64-pixel width, which is below the
  // preview edge.
  EXPECT_EQ(base->width(), 64u);
}

}  // namespace
}  // namespace bw
