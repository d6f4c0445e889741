// Where the tone and colour filters stand in the registry. Their catalogue entries are held by
// catalogue.golden.json.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/registry.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

TEST(ToneSchemas, RegistryOrder) {
  const auto reg = filter_registry();
  const auto pos = test::registry_pos;
  EXPECT_EQ(pos("basic"), 0);
  EXPECT_EQ(pos("auto_levels"), 1);
  // Others join between these, so only their order is fixed here.
  EXPECT_LT(pos("auto_levels"), pos("bw_mixer"));
  EXPECT_LT(pos("bw_mixer"), pos("color_splash"));
  EXPECT_LT(pos("color_splash"), pos("split_tone"));
  EXPECT_LT(pos("split_tone"), pos("duotone"));
  EXPECT_LT(pos("duotone"), std::ptrdiff_t(reg.size()));
}

}  // namespace
}  // namespace bw
