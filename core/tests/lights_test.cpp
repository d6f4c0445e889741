#include "core/lights.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/gamma.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

Image filled(uint32_t w, uint32_t h, uint8_t v) {
  auto img = Image::create(w, h).value();
  std::fill(img.bytes_mut().begin(), img.bytes_mut().end(), v);
  return img;
}

void set_px(Image& img, uint32_t x, uint32_t y, uint8_t v) {
  for (int c = 0; c < 3; ++c) img.row_mut(y)[x * 3 + c] = v;
}

TEST(LightSources, ParameterGroup) {
  const auto params = light_source_params();
  const FilterSchema schema{.id = "t", .groups = {{"sources", "lgtGroup", params}}};
  // The light filters show the group first, as the checked-in catalogue holds it.
  const auto group = schema_to_json(schema)["groups"][0]["params"].dump();
  for (const char* id : {"anamorphic", "diffraction", "lens_flare"}) {
    const auto entry = test::golden_entry(id);
    ASSERT_TRUE(entry.is_object()) << id;
    EXPECT_EQ(entry["groups"][0]["id"], "sources") << id;
    EXPECT_EQ(entry["groups"][0]["params"].dump(), group) << id;
  }

  const ParamMap none = ParamMap::object();
  ParamReader read_none(schema, none);
  const auto defaults = LightSourceSettings::from_params(read_none);
  EXPECT_FALSE(defaults.median);
  EXPECT_EQ(defaults.threshold, 0.8f);
  EXPECT_EQ(defaults.headroom, 6.0f);
  EXPECT_EQ(defaults.size, 0.02f);
  EXPECT_TRUE(defaults.auto_headroom);
  const ParamMap some{{"threshold", 33}, {"size", 50}, {"auto_headroom", false}};
  ParamReader read_some(schema, some);
  const auto set = LightSourceSettings::from_params(read_some);
  EXPECT_EQ(set.threshold, float(0.33));
  EXPECT_EQ(set.size, 0.1f);  // clamped to the slider's 10
  EXPECT_FALSE(set.auto_headroom);
}

TEST(MedianLuminance, Examples) {
  EXPECT_FLOAT_EQ(median_luminance(filled(7, 5, 128)), (884 + 0.5f) / 4096);
  EXPECT_FLOAT_EQ(median_luminance(filled(1, 1, 255)), 4095.5f / 4096);
  EXPECT_FLOAT_EQ(median_luminance(filled(1, 1, 0)), 0.5f / 4096);

  // Only pixels at even columns of even rows are sampled.
  auto img = filled(9, 7, 255);
  for (uint32_t y = 0; y < 7; y += 2) {
    for (uint32_t x = 0; x < 9; x += 2) set_px(img, x, y, 0);
  }
  EXPECT_FLOAT_EQ(median_luminance(img), 0.5f / 4096);

  // With an even count the lower middle value wins: two dark samples, two bright.
  auto split = filled(4, 3, 0);
  set_px(split, 2, 0, 255);
  set_px(split, 2, 2, 255);
  EXPECT_FLOAT_EQ(median_luminance(split), 0.5f / 4096);
  set_px(split, 0, 2, 255);
  EXPECT_FLOAT_EQ(median_luminance(split), 4095.5f / 4096);
}

// A single grey spot in the middle of a 9 x 9 black picture with 1-pixel cells and a box radius
// of one cell: the map there is the spot's light less twice a ninth of it.
float spot_value(LightSourceSettings s, uint8_t v) {
  auto img = filled(9, 9, 0);
  set_px(img, 4, 4, v);
  const auto grid = LowResGrid::create(9, 9, 1);
  s.size = 0.1f;  // 9 * 0.1 rounds to a radius of 1 cell
  const Map m = light_map(s, img, grid, 9.0f);
  for (size_t i = 0; i < m.size(); ++i) {
    if (i != 4 * 9 + 4) {
      EXPECT_EQ(m[i], 0.0f) << i;
    }
  }
  return m[4 * 9 + 4] * 9.0f / 7.0f;
}

TEST(LightMap, AutomaticHeadroomFollowsTheMedian) {
  struct Case {
    std::optional<float> median;
    bool automatic;
    float headroom;
    float gain;
  } cases[] =
      {
          {0.18f, true, 6, 1},         {0.5f, true, 6, 1},  {0.045f, true, 6, 8},
          {0.045f, true, 2, 4},        {0.0f, true, 6, 64}, {0.18f, false, 3, 8},
          {std::nullopt, true, 6, 64},  // the black picture's own median
      };
  for (const auto& c : cases) {
    LightSourceSettings s{.median = c.median,
                          .threshold = 0.8f,
                          .headroom = c.headroom,
                          .auto_headroom = c.automatic};
    EXPECT_NEAR(spot_value(s, 255), c.gain, c.gain * 1e-4)
        << c.median.value_or(-1) << " " << c.headroom;
  }
}

TEST(LightMap, ThresholdWeighting) {
  LightSourceSettings s{.threshold = 0.8f, .headroom = 0, .auto_headroom = false};
  EXPECT_EQ(spot_value(s, 176), 0.0f);  // encoded luma 0.69
  EXPECT_NEAR(spot_value(s, 204), 0.5f * srgb8_to_linear(uint8_t(204)), 1e-4);
  EXPECT_NEAR(spot_value(s, 240), srgb8_to_linear(uint8_t(240)), 1e-4);
  s.headroom = 2;
  EXPECT_NEAR(spot_value(s, 255), 4.0f, 1e-3);
}

TEST(LightMap, BroadBrightAreasVanish) {
  LightSourceSettings s{.median = 0.18f, .threshold = 0.5f};
  const auto img = filled(40, 30, 250);
  const Map m = light_map(s, img, LowResGrid::create(40, 30, 4), 40.0f);
  ASSERT_EQ(m.size(), 10u * 8u);
  for (float v : m) EXPECT_EQ(v, 0.0f);
}

TEST(BoxBlur, MeansOverClippedWindows) {
  const Map constant(5 * 4, 0.3f);
  for (float v : box_blur(constant, 5, 4, 2, 7)) EXPECT_FLOAT_EQ(v, 0.3f);

  const Map m = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 4 x 3
  EXPECT_EQ(box_blur(m, 4, 3, 0, 0), m);
  // Rows with radius 1: [1.5, 2, 3, 3.5] + 4k; then columns with radius 1.
  const Map rows_only = {1.5, 2, 3, 3.5, 5.5, 6, 7, 7.5, 9.5, 10, 11, 11.5};
  EXPECT_EQ(box_blur(m, 4, 3, 1, 0), rows_only);
  const Map both = {3.5, 4, 5, 5.5, 5.5, 6, 7, 7.5, 7.5, 8, 9, 9.5};
  EXPECT_EQ(box_blur(m, 4, 3, 1, 1), both);
  // A radius past both ends averages the whole line.
  EXPECT_EQ(box_blur(m, 4, 3, size_t(-1), 0)[5], 6.5f);
}

TEST(GaussianBlurAxes, DegenerateCasesAreNoOps) {
  const Map orig = {1, 5, 2, 8, 3, 0};
  Map m = orig;
  gaussian_blur_h(m, 1, 2.0f);
  EXPECT_EQ(m, orig);
  gaussian_blur_h(m, 6, 0.29f);
  EXPECT_EQ(m, orig);
  gaussian_blur_v(m, 6, 1, 2.0f);
  EXPECT_EQ(m, orig);
  gaussian_blur_v(m, 3, 2, 0.29f);
  EXPECT_EQ(m, orig);
}

TEST(GaussianBlurAxes, BlurAlongOneAxisOnly) {
  const auto w = blur_weights(1.0f);
  // Two rows of 9; an impulse in row 0 spreads along the row, row 1 stays zero.
  Map h(18, 0.0f);
  h[4] = 1.0f;
  gaussian_blur_h(h, 9, 1.0f);
  for (int d = -3; d <= 3; ++d) EXPECT_FLOAT_EQ(h[size_t(4 + d)], w[size_t(3 + d)]);
  for (size_t i = 9; i < 18; ++i) EXPECT_EQ(h[i], 0.0f);

  // Two columns of 9; the impulse spreads down its own column.
  Map v(18, 0.0f);
  v[4 * 2] = 1.0f;
  gaussian_blur_v(v, 2, 9, 1.0f);
  for (int d = -3; d <= 3; ++d) EXPECT_FLOAT_EQ(v[size_t((4 + d) * 2)], w[size_t(3 + d)]);
  for (size_t y = 0; y < 9; ++y) EXPECT_EQ(v[y * 2 + 1], 0.0f);

  // Edges repeat the border sample, so a constant stays constant.
  Map c(4 * 5, 2.0f);
  gaussian_blur_h(c, 4, 3.0f);
  gaussian_blur_v(c, 4, 5, 3.0f);
  for (float x : c) EXPECT_NEAR(x, 2.0f, 1e-5);
}

TEST(ExpSmear, KernelAndEnds) {
  Map same = {3, 1, 4, 1, 5};
  exp_smear(same, 0.0f);
  EXPECT_EQ(same, (Map{3, 1, 4, 1, 5}));
  Map empty;
  exp_smear(empty, 0.5f);
  EXPECT_TRUE(empty.empty());

  const float k = 0.5f, c = (1 - k) / (1 + k);
  Map impulse(21, 0.0f);
  impulse[10] = 1.0f;
  exp_smear(impulse, k);
  for (int i = 0; i < 21; ++i) {
    EXPECT_FLOAT_EQ(impulse[size_t(i)], c * std::pow(k, float(std::abs(i - 10)))) << i;
  }

  Map line(200, 1.0f);
  exp_smear(line, 0.8f);
  EXPECT_NEAR(line[100], 1.0f, 1e-5);
  EXPECT_LT(line[0], 0.6f);  // light beyond the end is lost
  EXPECT_FLOAT_EQ(line[0], line[199]);
}

}  // namespace
}  // namespace bw
