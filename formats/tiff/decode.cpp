// TIFF and BigTIFF decoding with libtiff over the file's bytes, mapped: the first directory, read
// a strip, scanline or tile at a time by the one reader its layout picks, and converted to RGB8.

#include "formats/decode.hpp"

#include <string>
#include <utility>
#include <vector>

#include "formats/exif/block.hpp"
#include "formats/exif/fields.hpp"
#include "formats/tiff/read.hpp"

namespace bw {

namespace {

// The ways a picture is read, from the most direct.
enum class Reader {
  native,          // samples converted here, a strip, scanline or tile at a time
  ojpeg_stream,    // an old-style JPEG strip that is a whole stream, read by libjpeg
  rgba_scanlines,  // libtiff's conversion over strips read here
  rgba_tiles,      // libtiff's conversion over tiles read here
  rgba_bands,      // libtiff's conversion and reading
};

struct ReaderChoice {
  Reader reader = Reader::native;
  Layout layout;        // native
  OjpegStream ojpeg;    // ojpeg_stream
  bool opaque = false;  // libtiff's conversion: an undeclared alpha, left out
};

// The words for a layout neither the native reader nor libtiff's conversion reads: the size or
// kind of its samples where that is the cause, else its colour space and samples.
FormatsError unsupported_layout(TIFF* t) {
  uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
  uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
  const bool has_photometric = TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric);
  // Floating point is read in 32 bits only; the sizes libtiff's conversion reads.
  const bool floats = format == SAMPLEFORMAT_IEEEFP;
  if (floats && bps != 32) {
    return FormatsError::image("samples of " + std::to_string(bps) +
                               "-bit floating point, which this program does not read");
  }
  if (!floats && bps != 1 && bps != 2 && bps != 4 && bps != 8 && bps != 16) {
    return FormatsError::image("samples of " + std::to_string(bps) +
                               " bits, which this program does not read");
  }
  constexpr std::pair<uint16_t, const char*> kNames[] = {
      {PHOTOMETRIC_MINISWHITE, "grey"}, {PHOTOMETRIC_MINISBLACK, "grey"},
      {PHOTOMETRIC_RGB, "RGB"},         {PHOTOMETRIC_PALETTE, "palette"},
      {PHOTOMETRIC_MASK, "mask"},       {PHOTOMETRIC_SEPARATED, "inks (CMYK or other)"},
      {PHOTOMETRIC_YCBCR, "YCbCr"},     {PHOTOMETRIC_CIELAB, "CIE Lab"},
      {PHOTOMETRIC_ICCLAB, "ICC Lab"},  {PHOTOMETRIC_ITULAB, "ITU Lab"},
      {PHOTOMETRIC_LOGL, "LogL"},       {PHOTOMETRIC_LOGLUV, "LogLuv"}};
  std::string colour = has_photometric ? "colour space " + std::to_string(photometric)
                                       : std::string("no colour space");
  for (const auto& [value, name] : kNames) {
    if (has_photometric && value == photometric) colour = name;
  }
  return FormatsError::image("a kind of picture this program does not read (" + colour + ", " +
                             std::to_string(spp) + " samples of " + std::to_string(bps) +
                             (floats ? "-bit floating point" : " bits") +
                             (planar == PLANARCONFIG_SEPARATE ? ", separate planes" : "") + ")");
}

// The one place a picture's reader is picked from its layout, and that layout judged by what it
// costs and what the file holds of it, before any buffer. `rgba` is begun for all but the native
// reader; a layout none can read fails with libtiff's text.
std::expected<ReaderChoice, FormatsError> pick_reader(TIFF* t, uint32_t width, uint32_t height,
                                                      const MemFile& mem, RgbaImage& rgba) {
  ReaderChoice choice;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFIsCODECConfigured(compression)) {
    return std::unexpected(unsupported_compression(compression));
  }
  if (auto layout = native_layout(t)) {
    choice.layout = *layout;
    if (auto ok = judge_layout(t, mem, width, height, {0}); !ok) return std::unexpected(ok.error());
    return choice;
  }
  char emsg[1024] = {0};
  // Stop on error: otherwise a strip or tile that fails to read is skipped and left as garbage.
  if (!TIFFRGBAImageOK(t, emsg)) return std::unexpected(unsupported_layout(t));
  if (!TIFFRGBAImageBegin(&rgba.img, t, 1, emsg)) {
    return std::unexpected(mem.message.empty() ? unsupported_layout(t)
                                               : tiff_error(mem, "unsupported TIFF layout"));
  }
  rgba.begun = true;
  // Orientation is applied by the canvas, not by libtiff.
  rgba.img.req_orientation = ORIENTATION_TOPLEFT;
  rgba.img.orientation = ORIENTATION_TOPLEFT;
  if (auto stream = find_ojpeg_stream(t, rgba.img, mem.data, width, height)) {
    choice.reader = Reader::ojpeg_stream;
    choice.ojpeg = *stream;
  } else if (TIFFIsTiled(t)) {
    choice.reader = Reader::rgba_tiles;
  } else {
    choice.reader =
        scanlines_convert(t, rgba.img, height) ? Reader::rgba_scanlines : Reader::rgba_bands;
  }
  choice.opaque = undeclared_alpha(t, rgba.img);
  // libtiff's own reader reads every plane its conversion takes.
  const std::vector<uint16_t> planes =
      choice.reader == Reader::ojpeg_stream
          ? std::vector<uint16_t>{0}
          : converted_planes(rgba.img, !choice.opaque || choice.reader == Reader::rgba_bands);
  if (auto ok = judge_layout(t, mem, width, height, planes); !ok) {
    return std::unexpected(ok.error());
  }
  return choice;
}

}  // namespace

std::expected<DecodedImage, FormatsError> decode_tiff(std::span<const uint8_t> file,
                                                      const DecodeLimits& limits) {
  MemFile mem{file};
  TIFF* raw = open_tiff(mem);
  TiffCloser closer{raw};
  if (raw == nullptr) return std::unexpected(tiff_error(mem, "not a readable TIFF file"));

  uint32_t width = 0, height = 0;
  if (!TIFFGetField(raw, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(raw, TIFFTAG_IMAGELENGTH, &height)) {
    return std::unexpected(tiff_error(mem, "missing picture size"));
  }
  if (auto ok = check_header_size(width, height, limits); !ok) return std::unexpected(ok.error());
  ImageMetadata meta = read_tiff_metadata(file);
  // The Orientation is read from the first directory as every other source's is, so that the
  // export, whose block holds that directory's fields, resets the one the pixels were turned by.
  // libtiff reads it alike but for a count other than 1, which it passes over. A BigTIFF gives the
  // export no block: libtiff's reading stands.
  uint16_t orientation = 1;
  if (tiff_header(file)) {
    orientation = exif_orientation(file);
  } else {
    TIFFGetFieldDefaulted(raw, TIFFTAG_ORIENTATION, &orientation);
    if (orientation < 1 || orientation > 8) orientation = 1;
  }

  RgbaImage rgba;
  auto choice = pick_reader(raw, width, height, mem, rgba);
  if (!choice) return std::unexpected(choice.error());
  auto canvas = OrientedCanvas::create(width, height, uint8_t(orientation));
  if (!canvas) return std::unexpected(canvas.error());
  std::expected<void, FormatsError> read;
  switch (choice->reader) {
    case Reader::native:
      read = read_native(raw, choice->layout, width, height, *canvas, mem);
      break;
    case Reader::ojpeg_stream:
      read = read_ojpeg_stream(choice->ojpeg, rgba.img, *canvas);
      break;
    case Reader::rgba_scanlines:
      read = read_rgba_scanlines(raw, rgba.img, choice->opaque, width, height, *canvas, mem);
      break;
    case Reader::rgba_tiles:
      read = read_rgba_tiles(raw, rgba.img, choice->opaque, width, height, *canvas, mem);
      break;
    case Reader::rgba_bands:
      read = read_rgba_bands(raw, rgba.img, choice->opaque, width, height, *canvas, mem);
      break;
  }
  if (!read) return std::unexpected(read.error());
  return DecodedImage{canvas->finish(), std::move(meta), uint8_t(orientation)};
}

}  // namespace bw
