#pragma once

// The maker-note layouts cameras write, as readers tell them: where a note's IFD starts, what its
// offsets count from, its byte order, which of its entries lead to IFDs of its own and which give
// a preview's place. The walk that follows them is index.cpp's.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "formats/exif/block.hpp"

namespace bw::exif {

struct NoteLayout {
  enum class Family : uint8_t { Plain, Nikon, Olympus, Pentax };
  uint64_t ifd = 0;   // where the note's IFD starts, in the block
  uint64_t base = 0;  // what its offsets count from, in the block
  bool be = false;
  Family family = Family::Plain;
};

// The layout of the note `note`, lying at `at` in a block of byte order `be`; nothing for a layout
// not walked here. A layout holding an offset in a header of its own is told by that header; a
// bare IFD whose every entry has a type we know counts from the block's start.
std::optional<NoteLayout> note_layout(std::span<const uint8_t> note, uint64_t at, bool be);

// Where an entry of a note's IFD leads a reader to another IFD of the note (an entry of the IFD
// type, the known pointer tags, and Olympus's sub-IFDs stored as bytes, the IFD at their start):
// its offset as the note's offsets count. `block` holds the entry's value field.
std::optional<uint32_t> note_sub_ifd(NoteLayout::Family family, const IfdEntry& e,
                                     std::span<const uint8_t> block, bool be);

// The pairs of a note's entries giving a preview's offset and length: in its sub-IFDs (their JPEG
// streams), and in the note's own IFD as its family writes them (none but for Olympus and
// Pentax).
std::span<const std::array<uint16_t, 2>> sub_ifd_previews();
std::span<const std::array<uint16_t, 2>> own_previews(NoteLayout::Family family);

}  // namespace bw::exif
