#pragma once

// Shared fixtures of the film filter tests: region renders inside a larger frame.

#include <gtest/gtest.h>

#include <cstdint>

#include "core/tests/filter_test_util.hpp"

namespace bw::film_test {

using namespace test;

// Where a test picture sits: the whole frame's size and the picture's corner inside it.
struct Frame {
  float width = 0, height = 0;
  float x = 0, y = 0;
};

inline RenderContext context(const Frame& f) {
  return {.long_edge = std::max(f.width, f.height),
          .origin_x = f.x,
          .origin_y = f.y,
          .frame_width = f.width,
          .frame_height = f.height};
}

inline Image render_in(const FilterOp& op, const Image& src, const Frame& f) {
  return render_op(op, src, context(f)).value();
}

inline Image render_in(std::string_view id, const ParamMap& params, const Image& src,
                       const Frame& f) {
  return render_in(*build(id, params), src, f);
}

// The picture's own frame.
inline Frame frame_of(const Image& img) { return {float(img.width()), float(img.height()), 0, 0}; }

inline Image flat(uint32_t w, uint32_t h, Px p) { return picture(w, h, {p}); }

}  // namespace bw::film_test
