#pragma once

// What the HEIC decoder reads of a HEIF container itself, so that it can check a picture before
// libheif decodes anything.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace bw {

// A byte range of the file, [begin, end).
struct FileRange {
  uint64_t begin = 0, end = 0;
};

// The primary picture of a HEIF file as its container describes it: its sides (from its ispe)
// and, for a grid of tiles, the grid, so that both can be checked before anything is decoded.
struct HeifGrid {
  bool readable = false;  // the grid descriptor was read
  uint32_t rows = 0, columns = 0, width = 0, height = 0;
  struct Tile {
    uint32_t item;
    std::optional<std::pair<uint32_t, uint32_t>> sides;  // from its ispe
    // Where its coded data lies in the file (data in the idat box included), as far as its
    // location can be read; empty when it has none that can.
    std::vector<FileRange> data;
  };
  std::vector<Tile> tiles;  // in reference order
};
struct HeifLayout {
  // A box that the file holds more than once where it should hold one (meta, or a part of the
  // meta box the decoder reads); empty when there is none.
  std::string repeated_box;
  std::optional<std::pair<uint32_t, uint32_t>> sides;
  std::optional<HeifGrid> grid;
};
HeifLayout read_heif_layout(std::span<const uint8_t> file);

}  // namespace bw
