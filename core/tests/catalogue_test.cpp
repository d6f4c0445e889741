// The whole filter catalogue: ids, order and versions, and a render of every filter and preset.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/filter.hpp"
#include "core/registry.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

TEST(Catalogue, ListsEveryFilterInRegistryOrderWithItsVersion) {
  const std::vector<std::pair<std::string, int>> expected = {
      {"basic", 1},          {"auto_levels", 1},     {"local_contrast", 1}, {"bw_mixer", 1},
      {"color_splash", 1},   {"split_tone", 1},      {"duotone", 1},        {"halation_film", 3},
      {"jpeg_dehancer", 1},  {"orton", 1},           {"sky_gradient", 1},   {"star_reduction", 1},
      {"chroma_denoise", 1}, {"anamorphic", 2},      {"film", 1},           {"light_leak", 1},
      {"film_burn", 1},      {"film_frame", 1},      {"pro_mist", 1},       {"dust", 1},
      {"bleach_bypass", 2},  {"cross_process", 1},   {"sabattier", 1},      {"aerochrome", 1},
      {"alt_print", 1},      {"diffraction", 1},     {"lens_flare", 1},     {"vignette", 1},
      {"tilt_shift", 1},     {"chromatic", 3},       {"distortion", 1},     {"motion_blur", 1},
      {"little_planet", 1},  {"kaleidoscope", 1},    {"risograph", 1},      {"halftone", 1},
      {"engraving", 1},      {"oil_paint", 1},       {"pixel_sort", 1},     {"vhs", 1},
      {"mosaic", 1},         {"color_reduction", 1}, {"anaglyph", 1},
  };
  const auto catalogue = nlohmann::json::parse(schemas_json());
  ASSERT_TRUE(catalogue.is_array());
  std::vector<std::pair<std::string, int>> listed;
  for (const auto& s : catalogue)
    listed.emplace_back(s.at("id").get<std::string>(), s.at("version").get<int>());
  EXPECT_EQ(listed, expected);
}

// Every registered filter renders at its defaults and at each of its presets.
TEST(Catalogue, EveryFilterRendersItsDefaultsAndPresets) {
  const Image src = test::textured(23, 17);
  for (const Filter* f : filter_registry()) {
    std::vector<std::pair<std::string, ParamMap>> cases = {{"defaults", ParamMap::object()}};
    for (const Preset& p : f->schema().presets) cases.emplace_back(std::string(p.id), p.values);
    for (const auto& [name, params] : cases) {
      SCOPED_TRACE(std::string(f->id()) + " / " + name);
      auto op = f->build(params);
      ASSERT_TRUE(op.has_value());
      if ((*op)->needs_analysis()) {
        ASSERT_TRUE((*op)->analyze(src).has_value());
      }
      const auto out = render_op(**op, src, RenderContext::whole(src));
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->width(), src.width());
      EXPECT_EQ(out->height(), src.height());
    }
  }
}

}  // namespace
}  // namespace bw
