#pragma once

// The sides of a HEIF picture item as its coded data declares them, read from its parameter sets
// without decoding anything, so that they can be held against the container's declared sides.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace bw {

struct CodedSides {
  uint32_t width = 0, height = 0;
  // For `av01`, when a frame header gives its frame other sides than its sequence header's (a
  // frame size override): the sequence header's; the sides above are then that frame's.
  std::optional<std::pair<uint32_t, uint32_t>> sequence;
  bool operator==(const CodedSides&) const = default;
};

// The sides of the picture an item's decoder will output, as its parameter sets declare them:
// for `hvc1` from the SPS in its hvcC payload and any SPS NAL units in its coded data (the
// conformance window applied, as libde265 crops it; units of layers other than the base are
// dropped, as libde265 drops them); for `av01` from the sequence header OBUs in its av1C payload
// and its coded data, and from the frame headers after them (OBUs of layers outside operating
// point 0 are dropped, as the decoders drop them). nullopt when no sequence header is found or
// the item type is neither; an error text when a header cannot be read, two sequence headers
// disagree or a frame header overrides the sides of an inter frame (which may take them from the
// frames it refers to), and for an hvcC that declares NAL unit lengths of other than 4 bytes,
// since libheif 1.15 splits the data at 4-byte lengths whatever hvcC says.
//
// `config_payload` is the hvcC or av1C box's payload, without its 8-byte header. `data_pieces`
// are the item's extents in file order; a NAL unit or OBU may run across pieces. Only the
// headers of the units in the data are read, and the parameter sets and frame headers among
// them, so the cost does not grow with the coded picture's size.
std::expected<std::optional<CodedSides>, std::string> coded_sides(
    std::string_view item_type, std::span<const uint8_t> config_payload,
    std::span<const std::span<const uint8_t>> data_pieces);

}  // namespace bw
