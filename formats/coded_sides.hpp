#pragma once

// The sides of a HEIF picture item as its coded data declares them, read from its parameter sets
// without decoding anything, so that they can be held against the container's declared sides.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bw {

struct CodedSides {
  uint32_t width = 0, height = 0;
  bool operator==(const CodedSides&) const = default;
};

// The sides of the picture an item's decoder will output, as its parameter sets declare them:
// for `hvc1` from the SPS in its hvcC payload and any SPS NAL units in its coded data (the
// conformance window applied, as libde265 crops it; units of layers other than the base are
// dropped, as libde265 drops them); for `av01` from the sequence header OBU in its av1C payload
// and its coded data (its max_frame sides: a frame header that declares a smaller frame is not
// read). nullopt when none is found or the item type is neither; an error text when one cannot be
// read or two disagree, and for an hvcC that declares NAL unit lengths of other than 4 bytes,
// since libheif 1.15 splits the data at 4-byte lengths whatever hvcC says.
//
// `config_payload` is the hvcC or av1C box's payload, without its 8-byte header. `data_pieces`
// are the item's extents in file order; a NAL unit or OBU may run across pieces. Only the
// headers of the units in the data are read, and the parameter sets among them, so the cost does
// not grow with the coded picture's size.
std::expected<std::optional<CodedSides>, std::string> coded_sides(
    std::string_view item_type, std::span<const uint8_t> config_payload,
    std::span<const std::span<const uint8_t>> data_pieces);

}  // namespace bw
