#pragma once

// A HEIF file checked before libheif reads any of it, and the container libheif reads in its
// place: written from what the checks passed (one declaration, one property list, one location
// for each item the primary picture is made of, and nothing else), with the file's own bytes
// served in place as the payload of its last box. libheif then cannot see an item, a
// declaration or an association that no check passed, nor read data that no check bounded.

#include <libheif/heif.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "formats/heic/layout.hpp"

namespace bw {

// The items the primary picture is made of as libheif decodes them: each derived item reached
// from the primary (first the primary itself), each coded picture under them, and their
// auxiliary planes (alpha, depth) and theirs.
struct HeicDerivation {
  std::vector<const HeifItem*> grids, overlays;
  std::vector<const HeifItem*> tiles;    // the coded pictures, planes included
  std::vector<const HeifItem*> reached;  // all of them, the primary first
};

// A file whose primary picture passed the checks, and the container written from it.
struct HeicContainer {
  std::span<const uint8_t> file;
  std::unique_ptr<const HeifLayout> layout;  // held apart: the derivation points into it
  HeicDerivation derivation;
  // The items the written container holds: those reached, or else the primary's declaration
  // alone (a primary that is no picture, for libheif to refuse in its own words).
  std::vector<const HeifItem*> written;
  // The written container is `header` (ftyp, meta and the header of an mdat box) followed by
  // the file itself, whole, as that box's payload: item locations point into it.
  std::vector<uint8_t> header;
  uint64_t size() const { return header.size() + file.size(); }
};

// The checks, then the container written from what they passed; or the text of the refusal
// ("heic-failed: ..." or "image side is out of range: ...").
std::expected<HeicContainer, std::string> read_heic_container(std::span<const uint8_t> file);

// What libheif reads of a container: the header from memory, the file's bytes in place (nothing
// of the file is copied). One for each libheif context, outliving it.
class HeicSource {
 public:
  explicit HeicSource(const HeicContainer& container);
  HeicSource(const HeicSource&) = delete;
  HeicSource& operator=(const HeicSource&) = delete;

  // Reads the container into `ctx` (heif_context_read_from_reader).
  heif_error open(heif_context* ctx);
  // How many bytes of the file libheif has read through this source.
  uint64_t file_bytes_read() const { return file_bytes_read_; }

 private:
  std::span<const uint8_t> header_, file_;
  uint64_t pos_ = 0;
  uint64_t file_bytes_read_ = 0;
  static const heif_reader reader_;
};

// libheif's code and subcode as one 32-bit result code, written like "0x00040bb8".
std::string heic_result_code(const heif_error& e);
// A failure of libheif: "heic-no-codec" when it has no decoder for the coding, else
// "heic-failed", then the result code and libheif's message.
std::string heic_call_failed(const heif_error& e);
// A refusal of the checks here, worded as libheif's own failures are.
std::string heic_refused(heif_suberror_code sub, const std::string& why);
bool heic_side_out_of_range(int64_t w, int64_t h);
std::string heic_side_text(int64_t w, int64_t h);

// A grid's tiles' sides, from the first tile's ispe: libheif places tiles by them.
std::optional<std::pair<uint32_t, uint32_t>> heic_tile_sides(const HeifLayout& layout,
                                                             const HeifItem& grid);

}  // namespace bw
