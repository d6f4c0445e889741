#pragma once

// The palette pieces of the colour reduction filter, open to its tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/image.hpp"

namespace bw {

using Rgb8 = std::array<uint8_t, 3>;

// A palette with its nearest-colour lookup over 6-bit-per-channel cells.
struct PaletteQuantizer {
  std::vector<Rgb8> colours;
  std::vector<uint8_t> nearest_table;  // index r6 * 4096 + g6 * 64 + b6
  float dither_scale = 0;              // typical spacing of the colours, per channel
};

// The colours a picture needs most (a weighted median cut of its sampled 15-bit histogram), at
// least one and at most `colors` of them; deterministic.
std::vector<Rgb8> extract_palette(const Image& img, uint64_t colors);

// The nearest-colour table (red-weighted distance from each cell centre) and the dither scale.
PaletteQuantizer build_quantizer(const std::vector<Rgb8>& colours);

// The process-wide quantizer of fixed palette i (0 one_bit, 1 game_boy, 2 cga, 3 ega, 4 pico8).
const PaletteQuantizer& fixed_quantizer(size_t i);

// The sampling stride of extract_palette: about 2^20 pixels or fewer are read.
uint32_t palette_stride(uint32_t width, uint32_t height);

}  // namespace bw
