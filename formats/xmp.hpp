#pragma once

#include <cstdint>
#include <span>

#include "formats/metadata.hpp"

namespace bw {

// The standard XMP APP1 payload of a packet: the namespace signature, then the packet with every
// tiff:Orientation made 1 and the first extended-XMP reference taken out. Works on bytes only.
ByteVec xmp_app1_payload(std::span<const uint8_t> packet);

}  // namespace bw
