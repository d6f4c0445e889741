#include <gtest/gtest.h>

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace {

using test::build;
using test::render_whole;

TEST(Orton, BlackStaysBlack) {
  const Image src = test::textured(48, 40, 11);
  const ParamMap cases[] = {ParamMap::object(),
                            {{"exposure", 3}, {"strength", 100}, {"radius", 5}},
                            {{"exposure", 0}, {"radius", 0.1}}};
  for (const auto& params : cases) {
    const Image out = render_whole(*build("orton", params), src);
    for (size_t i = 0; i < src.bytes().size(); ++i) {
      if (src.bytes()[i] == 0) {
        ASSERT_EQ(out.bytes()[i], 0) << params.dump() << " at " << i;
      }
    }
  }
}

// Without overexposure and at full strength each channel becomes 255 * blurred * own value; on a
// flat picture the blur is the value itself.
TEST(Orton, PlainMultiplyOfFlatPicture) {
  struct Case {
    uint8_t in, out;
  } cases[] = {{0, 0}, {255, 255}, {128, 64}, {200, 157}, {30, 4}};
  for (const auto& c : cases) {
    const Image src = test::solid(20, 12, c.in, c.in, c.in);
    const Image out = render_whole(*build("orton", {{"exposure", 0}, {"strength", 100}}), src);
    for (uint8_t v : out.bytes()) ASSERT_EQ(v, c.out) << int(c.in);
  }
}

// Two stops: each copy is 1 - (1 - 100/255)^4 = 0.863, their product 0.745, mixed 60 % with the
// original's 0.392.
TEST(Orton, OverexposureBrightensMidtones) {
  const Image src = test::solid(30, 20, 100, 100, 100);
  const Image out = render_whole(*build("orton", {{"exposure", 2}}), src);
  for (uint8_t v : out.bytes()) ASSERT_NEAR(v, 154, 1);
}

}  // namespace
}  // namespace bw
