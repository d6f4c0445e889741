// Where film, light_leak, film_burn, dust and alt_print stand in the registry. Their catalogue
// entries are held by catalogue.golden.json.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/registry.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

TEST(Film1Catalogue, RegistryOrder) {
  const auto reg = filter_registry();
  const auto pos = test::registry_pos;
  // Other filters join between these, so only the relative order is fixed here.
  EXPECT_LT(pos("duotone"), pos("film"));
  EXPECT_LT(pos("film"), pos("light_leak"));
  EXPECT_LT(pos("light_leak"), pos("film_burn"));
  EXPECT_LT(pos("film_burn"), pos("dust"));
  EXPECT_LT(pos("dust"), pos("alt_print"));
  EXPECT_LT(pos("alt_print"), std::ptrdiff_t(reg.size()));
}

}  // namespace
}  // namespace bw
