#pragma once

// Kept for test files that still include it: the helpers live in filter_test_util.hpp.

#include "core/tests/tone_test_util.hpp"
