/*
 * Recognizes a maker note by the signature at its start and turns it into a layout: where its IFD
 * lies in the block, what its offsets count from, its byte order, and a family that later chooses
 * which entries lead to the note's own IFDs and which pairs give previews. Signatures are tried in
 * a fixed order, and a note matching none is taken only as a bare IFD parsing at its start. Each
 * returned position is absolute in the block, found by adding `at`.
 */
#include "formats/exif/notes.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace bw::exif {
namespace {

// False when the note is shorter than the signature; signatures built with sv keep their embedded
// NUL bytes in the comparison.
bool starts_with(std::span<const uint8_t> note, std::string_view sig) {
  return note.size() >= sig.size() && std::memcmp(note.data(), sig.data(), sig.size()) == 0;
}

// The byte order that "II" or "MM" at `at` declares.
std::optional<bool> order_at(std::span<const uint8_t> note, size_t at) {
  // Both bytes must match, so "IM" or a note ending at `at` + 1 gives nothing; 'M' means
  // big-endian.
  if (note.size() < at + 2 || note[at] != note[at + 1]) return std::nullopt;
  if (note[at] == 'M') return true;
  if (note[at] == 'I') return false;
  return std::nullopt;
}

bool olympus_sub_ifd(uint16_t tag) {
  return tag == 0x2010 || tag == 0x2020 || tag == 0x2030 || tag == 0x2031 || tag == 0x2040 ||
         tag == 0x2050 || tag == 0x3000 || tag == 0x4000 || tag == 0x5000;
}

constexpr std::array<uint16_t, 2> kSubPreviews[] = {{0x0201, 0x0202}, {0x0101, 0x0102}};
constexpr std::array<uint16_t, 2> kOlympusPreview[] = {{0x0088, 0x0089}};
constexpr std::array<uint16_t, 2> kPentaxPreview[] = {{0x0004, 0x0003}};

}  // namespace

std::optional<NoteLayout> note_layout(std::span<const uint8_t> note, uint64_t at, bool be) {
  using namespace std::string_view_literals;
  using F = NoteLayout::Family;
  // Offsets counting from the block's start, after a header of `skip` bytes.
  const auto after = [&](uint64_t skip, bool order, F f = F::Plain) -> std::optional<NoteLayout> {
    // Base 0: the note's offsets count from the block's start, as the block's own do.
    return NoteLayout{at + skip, 0, order, f};
  };
  // Offsets counting from the note's own start (or from a TIFF header inside it).
  const auto own = [&](uint64_t ifd, uint64_t base, bool order,
                       F f = F::Plain) -> std::optional<NoteLayout> {
    // Example: with `at` 100, `ifd` 18 and `base` 10, the IFD lies at 118 and its offsets add 110.
    return NoteLayout{at + ifd, at + base, order, f};
  };
  if (starts_with(note, "Nikon\0\x02"sv)) {
    // The TIFF header read at byte 10 sets both the order and the IFD's place: with its IFD0
    // offset 8 the IFD starts at byte 18 of the note.
    const auto h = note.size() > 18 ? tiff_header(note.subspan(10)) : std::nullopt;
    if (!h) return std::nullopt;
    return own(10 + uint64_t(h->ifd0), 10, h->big_endian, F::Nikon);
  }
  if (starts_with(note, "Apple iOS\0"sv)) {
    const auto o = order_at(note, 12);
    return o ? own(14, 0, *o) : std::nullopt;
  }
  if (starts_with(note, "FUJIFILM"sv)) {
    if (note.size() < 12) return std::nullopt;
    // The offset at byte 8 is read little-endian whatever the block's order, and so is the note.
    return own(get_u32(note, 8, false), 0, false);
  }
  if (starts_with(note, "OLYMPUS\0"sv) || starts_with(note, "OM SYSTEM\0\0\0"sv)) {
    // The 8-byte signature has 'L' second and its order mark at 8, the 12-byte one 'M' and its
    // mark at 12; the IFD follows 4 bytes after the mark.
    const size_t mark = note[1] == 'L' ? 8 : 12;
    const auto o = order_at(note, mark);
    return o ? own(mark + 4, 0, *o, F::Olympus) : std::nullopt;
  }
  if (starts_with(note, "OLYMP\0"sv) || starts_with(note, "EPSON\0"sv)) {
    return after(8, be, F::Olympus);
  }
  if (starts_with(note, "PENTAX \0"sv)) {
    const auto o = order_at(note, 8);
    return o ? own(10, 0, *o, F::Pentax) : std::nullopt;
  }
  if (starts_with(note, "AOC\0"sv)) {
    const auto o = order_at(note, 4);
    // An unreadable order mark falls back to the block's order rather than rejecting the note.
    return after(6, o.value_or(be), F::Pentax);
  }
  if (starts_with(note, "SONY DSC \0\0\0"sv) || starts_with(note, "SONY CAM \0\0\0"sv) ||
      starts_with(note, "Panasonic\0\0\0"sv)) {
    return after(12, be);
  }
  // A bare IFD, as Canon writes it: every entry of a type we know.
  const auto t = parse_ifd(note, be, 0);
  // all_of holds on an empty list, so a note parsing as an IFD with no entries is accepted.
  if (!t || !std::ranges::all_of(t->entries, [](const IfdEntry& e) {
        return e.type >= kTiffByte && e.type <= kTiffIfd;
      })) {
    return std::nullopt;
  }
  return after(0, be);
}

std::optional<uint32_t> note_sub_ifd(NoteLayout::Family f, const IfdEntry& e,
                                     std::span<const uint8_t> block, bool be) {
  // A single LONG or IFD-typed value holds the offset itself; UNDEFINED bytes over 4 lie elsewhere
  // and the value field holds their offset, so reading 4 bytes at value_pos gives the IFD's offset
  // in both cases.
  const bool one = e.count == 1 && (e.type == kTiffLong || e.type == kTiffIfd);
  const bool bytes = e.type == kTiffUndefined && e.count > 4;
  // An IFD-typed single entry leads to an IFD in every family; tag 0x0011 only in the family with
  // a TIFF header at byte 10.
  if ((e.type == kTiffIfd && e.count == 1) ||
      (one && f == NoteLayout::Family::Nikon && e.tag == 0x0011) ||  // the preview IFD
      ((one || bytes) && f == NoteLayout::Family::Olympus && olympus_sub_ifd(e.tag))) {
    return get_u32(block, e.value_pos, be);
  }
  return std::nullopt;
}

// Spans over static arrays, valid beyond the call; each pair is an offset tag then a length tag.
std::span<const std::array<uint16_t, 2>> sub_ifd_previews() { return kSubPreviews; }

std::span<const std::array<uint16_t, 2>> own_previews(NoteLayout::Family family) {
  switch (family) {
    case NoteLayout::Family::Olympus:
      return kOlympusPreview;
    case NoteLayout::Family::Pentax:
      return kPentaxPreview;
    // Plain and the family with a TIFF header inside give an empty span.
    default:
      return {};
  }
}

}  // namespace bw::exif
