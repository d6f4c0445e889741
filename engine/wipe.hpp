#pragma once

// The before/after comparison row: the source left of the split, the result right of it, with a
// light divider line and a darkened pixel on each side of it.

#include <cstdint>
#include <span>

namespace bw {

struct WipeGeometry {
  uint32_t split = 0;    // the first column of the result
  uint32_t divider = 0;  // the divider line's width
  bool operator==(const WipeGeometry&) const = default;
};

// Split column and divider width of a width x height frame for a wipe at `at` (a share of the
// width, clamped to 0..1).
WipeGeometry wipe_geometry(uint32_t width, uint32_t height, float at);

// Composes one comparison row; all three rows are RGB8 of the same width.
void wipe_row(std::span<const uint8_t> before, std::span<const uint8_t> after,
              std::span<uint8_t> dst, uint32_t split, uint32_t divider);

}  // namespace bw
