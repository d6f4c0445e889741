#pragma once

// What the HEIC decoder reads of a HEIF container itself, so that it can check a picture before
// libheif decodes anything.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bw {

// A byte range of the file, [begin, end).
struct FileRange {
  uint64_t begin = 0, end = 0;
};

// A grid item's descriptor: rows x columns tiles for a width x height picture.
struct HeifGrid {
  bool readable = false;  // the descriptor was read
  uint32_t rows = 0, columns = 0, width = 0, height = 0;
};

// A property associated with an item: its box type, and the first byte of its payload (an irot's
// quarter turns, an imir's axis).
struct HeifProperty {
  std::string type;
  uint8_t first = 0;
};

// A picture item of the file as its container describes it.
struct HeifItem {
  uint32_t id = 0;
  std::string type;  // its item type: hvc1 for a coded picture, grid, iden, iovl ...
  std::optional<std::pair<uint32_t, uint32_t>> sides;  // from its ispe
  std::vector<uint32_t> derived_from;                  // its dimg references, in order
  // The items that name it in an auxl reference: its alpha, depth and other auxiliary planes.
  std::vector<uint32_t> auxiliaries;
  // Where its data lies in the file (data in the idat box included), by every location given
  // for it, as far as they can be read.
  std::vector<FileRange> data;
  std::vector<HeifProperty> properties;  // in the order of its associations
  // Where the low byte of the flags of each infe entry for it lies in the file (bit 0: hidden).
  std::vector<uint64_t> flags_at;
  std::optional<HeifGrid> grid;  // for a grid item
};

// How many entries the meta box declares in each of the lists a reader searches once for each
// item.
struct HeifCounts {
  uint64_t items = 0;         // iinf entries
  uint64_t locations = 0;     // iloc entries
  uint64_t references = 0;    // iref entries (one for each referring item and kind)
  uint64_t associations = 0;  // ipma entries
  uint64_t properties = 0;    // ipco boxes
};

// The primary picture of a HEIF file and the items it is made of, so that they can be checked
// before anything is decoded.
struct HeifLayout {
  // A box that the file holds more than once where it should hold one (meta, or a part of the
  // meta box the decoder reads); empty when there is none.
  std::string repeated_box;
  std::optional<uint32_t> primary;
  std::optional<std::pair<uint32_t, uint32_t>> sides;  // the primary item's
  // Every item with an item type, and those that only a dimg reference names.
  std::unordered_map<uint32_t, HeifItem> items;
  HeifCounts counts;
};
HeifLayout read_heif_layout(std::span<const uint8_t> file);

}  // namespace bw
