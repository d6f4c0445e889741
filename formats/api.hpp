#pragma once

// The photo-file layer as the engine and the shell use it. Implementations live beside this
// header, one area a file or a folder (decode, heic/layout, exif/fields, resize, jpeg/write,
// exif/patch, xmp).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/image.hpp"
#include "formats/error.hpp"
#include "formats/metadata.hpp"

namespace bw {

// An extra cap on width x height, checked with the side limits after the header; the fuzz
// targets lower it so that a hostile header cannot ask for gigabytes.
struct DecodeLimits {
  uint64_t max_pixels = uint64_t(Image::kMaxSide) * Image::kMaxSide;
};

// Any photo file the program opens, its format told from the content, upright: the EXIF
// orientation applied, or for HEIF taken as libheif delivers it (orientation 1). The error's
// message is the text the user is shown.
std::expected<DecodedImage, FormatsError> decode_photo(std::span<const uint8_t> file,
                                                       const DecodeLimits& limits = {});

enum class SourceFormat : uint8_t { Jpeg, Png, Tiff, Heif };

// One photo format the program opens. Everything that lists the formats is made from the table
// of them: recognising and decoding a file, the text for a file of none of them, and (checked by
// tests) the open dialog's filter and the desktop file's MIME types.
struct PhotoFormat {
  SourceFormat id;
  std::string_view name;                         // as the user reads it: "JPEG"
  std::span<const std::string_view> extensions;  // file-name extensions, lower case
  std::span<const std::string_view> mime_types;
  bool (*sniff)(std::span<const uint8_t> file);  // by the first bytes
  std::expected<DecodedImage, FormatsError> (*decode)(std::span<const uint8_t> file,
                                                      const DecodeLimits& limits);
};
// In the order the files are recognised: the first whose sniff accepts a file decodes it.
std::span<const PhotoFormat> photo_formats();
// "not a JPEG, PNG, TIFF or HEIC file": what a file of none of them is.
std::string not_a_photo_text();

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
