/*
 * Derives the luma and chroma quantisation tables for a JPEG quality from the standard's example
 * tables, using one scale factor for both.
 */
#include "core/jpeg_quant.hpp"

#include <algorithm>

namespace bw {

namespace {

// Tables K.1 and K.2 of ITU-T T.81, row-major.
constexpr std::array<uint16_t, 64> kLumaExample = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<uint16_t, 64> kChromaExample = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

}  // namespace

JpegQuantTables jpeg_quant_tables(int quality) {
  const int q = std::clamp(quality, 1, 100);
  // Quality 75 gives a scale of 50 percent and quality 10 gives 500; quality 50 gives exactly 100,
  // the tables as printed.
  const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
  JpegQuantTables t;
  for (size_t i = 0; i < 64; ++i) {
    // Adding 50 before dividing by 100 rounds to nearest. At quality 75 luma entry 16 gives 850 /
    // 100 = 8; at quality 1 chroma entry 99 gives 4950, which is held to 255.
    t.luma[i] = uint16_t(std::clamp((kLumaExample[i] * scale + 50) / 100, 1L, 255L));
    t.chroma[i] = uint16_t(std::clamp((kChromaExample[i] * scale + 50) / 100, 1L, 255L));
  }
  return t;
}

}  // namespace bw
