#pragma once

// Setting what a save asks of its EXIF block (the Orientation made 1, the pixel dimensions,
// Software) on a block fitted to a segment (fit.hpp), so that no byte a kept value,
// directory, list or the header reads is one the export wrote: each edit is written in place
// where nothing else reads its bytes, else carried by directories appended behind every byte a kept
// value reaches. A block the index cannot read gets no more than its Orientation entries
// rewritten. Which of these ways a save takes is export.cpp's table.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "formats/exif/export.hpp"
#include "formats/exif/fit.hpp"
#include "formats/exif/index.hpp"

namespace bw::exif {

// How a block carries the edits; ARCHITECTURE.md's table of the ways says what each keeps and
// leaves out.
enum class Carrying : uint8_t {
  InPlaceSoftwareKeepingAll,  // in place; Software appended only where that leaves nothing out
  AppendedDirectories,        // what is not in place, by appended directories, Software too
  AppendedDirectoriesWithoutSoftware,
  OrientationEntriesOnly,  // orientation_entries_rewritten, on a block the index cannot read
  BuiltIn,                 // the minimal block holds them as it is made (minimal_exif)
};

// Bytes written in place, and whose own they are: the value of `entry`, the entries of `dir`.
struct Write {
  uint64_t at = 0;
  ByteVec bytes;
  uint32_t entry = kNone;
  uint32_t dir = kNone;
};

// One thing the export sets: written in place when nothing else a reader reads lies under its
// bytes, else carried by the directories appended at the end.
struct Patch {
  bool needed = false;
  bool in_place = false;
  std::vector<Write> writes;
};

// What appended directories that carry the Orientation and the dimensions take at most: IFD0 and
// the EXIF IFDs copied with all their entries, each after a byte that may pad it to a word. A
// fitting that leaves this room makes the appended directories fit.
uint64_t edits_room(const Index& x);

// A fitted block read anew within a budget of its own, so that nothing the source spent keeps the
// edits from it (a block of at most a segment's length is read whole), with the edits judged on
// it once for every way it is tried. Built in place: its index points at its budget.
struct Carrier {
  const Fitted& fitted;
  uint64_t source_length;
  const ExifExport& want;
  Budget budget;
  Index y;
  std::optional<Plan> p;
  Patch upright, dims, software;
  uint32_t width = 0, height = 0;

  Carrier(const Fitted& f, uint64_t length, const ExifExport& w);
  Carrier(const Carrier&) = delete;
  Carrier& operator=(const Carrier&) = delete;
  // The fitted block carrying the edits as asked; nothing where that way does not carry the
  // Orientation and the dimensions.
  std::optional<ByteVec> carry(Carrying how);
};

// A block the index cannot read (its IFD0 holds more entries than a directory the export writes,
// or runs past the block) with its Orientation entries rewritten where no value of IFD0 lies over
// them; nothing where it holds more to change (see the definition).
std::optional<ByteVec> orientation_entries_rewritten(std::span<const uint8_t> block,
                                                     const ExifExport& want);

}  // namespace bw::exif
