#pragma once

// What the HEIC decoder reads of a HEIF container itself, so that it can check a picture before
// libheif decodes anything. Where the container says one thing twice, the layout keeps the one
// libheif uses: an item's first declaration, its first property association and first location,
// and its first list of derived-from items.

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
  uint64_t size() const { return end - begin; }
};

// A grid item's descriptor: rows x columns tiles for a width x height picture.
struct HeifGrid {
  bool readable = false;  // the descriptor was read
  uint32_t rows = 0, columns = 0, width = 0, height = 0;
};

// A property associated with an item: its box type, the first byte of its payload (an irot's
// quarter turns, an imir's axis) and where its payload lies in the file.
struct HeifProperty {
  std::string type;
  uint8_t first = 0;
  FileRange payload;
};

// A picture item of the file as its container describes it.
struct HeifItem {
  uint32_t id = 0;
  std::string type;       // its item type: hvc1 for a coded picture, grid, iden, iovl ...
  FileRange declaration;  // its infe box
  bool hidden = false;    // its declaration's flags say it is not a picture of its own
  std::optional<std::pair<uint32_t, uint32_t>> sides;  // from its ispe
  std::vector<uint32_t> derived_from;                  // its dimg references, in order
  // The items that name it in an auxl reference: its alpha, depth and other auxiliary planes.
  std::vector<uint32_t> auxiliaries;
  // Its location: whether the file gives one, whether every extent of it lies within its source
  // (the file, or the idat box, itself in the file), and where those extents lie in the file, in
  // order. An extent that stands for several (a repeat) is given twice, for it reads its bytes
  // more than once; `extents` counts every one. Past kMaxHeifListEntries extents, which no item
  // of a picture may have, `data` ends.
  bool located = false;
  bool data_readable = false;
  std::vector<FileRange> data;
  uint64_t extents = 0;
  // Its properties in the order of its association: the first 16, then one of type "more" for
  // the rest. `property_links` holds every index of the association as stored (bit 15: essential).
  std::vector<HeifProperty> properties;
  bool associated = false;  // the file associates properties with it
  std::vector<uint16_t> property_links;
  std::optional<HeifGrid> grid;  // for a grid item
};

// One reference box of iref: an item that derives from (dimg), is an auxiliary plane of (auxl) or
// holds the premultiplied colours of (prem) the items it names.
struct HeifReference {
  std::string type;
  uint32_t from = 0;
  std::vector<uint32_t> to;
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

// The most entries a list of the meta box may hold. libheif looks each item up in these lists once
// for every item, so its reading grows with their product. A phone's picture has tens to a few
// hundred items; a 30000 × 30000 grid of 512-pixel tiles with an alpha plane of the same, about
// 7000. A file over it is read no further than its counts.
constexpr uint64_t kMaxHeifListEntries = 8192;

// The boxes that libheif looks for at the top level and in the meta box, so that a container
// written from the layout holds the same ones (or lacks the same ones).
struct HeifBoxes {
  std::optional<FileRange> ftyp;  // the last top-level ftyp box, whole
  std::optional<FileRange> hdlr;  // the meta box's first hdlr box, whole
  bool meta = false, pitm = false, iinf = false, iloc = false, iref = false, iprp = false,
       ipco = false, ipma = false;
};

// The primary picture of a HEIF file and the items it is made of, so that they can be checked
// before anything is decoded.
struct HeifLayout {
  // A box that the file holds more than once where it should hold one (meta, or a part of the
  // meta box the decoder reads); empty when there is none.
  std::string repeated_box;
  std::optional<uint32_t> primary;
  std::optional<std::pair<uint32_t, uint32_t>> sides;  // the primary item's
  // Every item the file declares (an item only named elsewhere is not one). Empty, as are the
  // lists below, when a count is over kMaxHeifListEntries.
  std::unordered_map<uint32_t, HeifItem> items;
  HeifCounts counts;
  HeifBoxes boxes;
  std::vector<FileRange> property_boxes;  // the boxes of ipco, whole, in order
  // The dimg, auxl and prem boxes of iref from declared items, in order.
  std::vector<HeifReference> references;
};
HeifLayout read_heif_layout(std::span<const uint8_t> file);

}  // namespace bw
