// Where film_frame, pro_mist, bleach_bypass, cross_process, sabattier and aerochrome stand in the
// registry. Their catalogue entries are held by catalogue.golden.json.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/registry.hpp"
#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

TEST(Film2Catalogue, RegistryOrder) {
  const auto reg = filter_registry();
  const auto pos = test::registry_pos;
  // Other filters join between these, so only the relative order is fixed here.
  const char* order[] = {"film_burn",     "film_frame", "pro_mist",   "dust",     "bleach_bypass",
                         "cross_process", "sabattier",  "aerochrome", "alt_print"};
  for (size_t i = 1; i < std::size(order); ++i) {
    EXPECT_LT(pos(order[i - 1]), pos(order[i])) << order[i];
  }
  EXPECT_LT(pos("alt_print"), std::ptrdiff_t(reg.size()));
}

}  // namespace
}  // namespace bw
