#pragma once

// The photo-file layer as the engine and the shell use it. Implementations live beside this
// header, one area a file (decode, heif, exif, resize, jpeg, tiff_patch, xmp).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/image.hpp"
#include "formats/error.hpp"
#include "formats/metadata.hpp"

namespace bw {

// Tells the format from the content (JPEG, PNG, TIFF/BigTIFF) and decodes it upright.
std::expected<DecodedImage, FormatsError> decode_image(std::span<const uint8_t> file);

// Whether the file is a HEIF container holding a HEIC/HEIF picture (by its ftyp brands).
bool is_heif(std::span<const uint8_t> file);
// The EXIF, XMP and ICC blocks of a HEIF file's meta box. Never fails.
ImageMetadata read_heif_metadata(std::span<const uint8_t> file);

struct ExifSummary {
  std::optional<std::string> make, model, taken_at;
};
// Make (271), model (272) and date taken (36867) of an EXIF block. Never fails.
ExifSummary exif_summary(std::span<const uint8_t> exif);

// How a picture is resampled: Lanczos3 for pictures that are looked at, a box filter for halving
// a preview and for thumbnails.
enum class Resample : uint8_t { Lanczos3, Box };

// A new picture of exactly width x height; a copy at the same size.
std::expected<Image, FormatsError> resize_image(const Image& img, uint32_t width, uint32_t height,
                                                Resample kind);

struct JpegOptions {
  std::optional<std::string> software;  // written as the EXIF software field
  bool keep_metadata = true;            // write the source's EXIF, XMP and ICC back
  uint8_t quality = 92;
};

// Fills `row` (width * 3 bytes) with picture row y. Called on the encoding thread only.
using RowSource = std::function<void(uint16_t y, std::span<uint8_t> row)>;

// A complete JPEG of a whole picture, for previews and thumbnails; no EXIF or XMP.
std::expected<ByteVec, FormatsError> encode_jpeg(const Image& img, uint8_t quality,
                                                 std::optional<std::span<const uint8_t>> icc);
// A complete JPEG pulled from a row source, with the source's metadata as the options say.
std::expected<ByteVec, FormatsError> encode_rows(uint32_t width, uint32_t height,
                                                 const RowSource& rows, const JpegOptions& options,
                                                 const ImageMetadata& metadata);

}  // namespace bw
