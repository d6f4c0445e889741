#pragma once

// Kept for test files that still include it: the helpers live in filter_test_util.hpp.

#include "core/tests/filter_test_util.hpp"

namespace bw {
namespace tone_test = test;
}  // namespace bw
