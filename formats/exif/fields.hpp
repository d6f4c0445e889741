#pragma once

// Our EXIF reader and writer: TIFF-structured data parsed into typed fields with their directory,
// image number and byte order, field lookup, and writing chosen fields as a new block.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "formats/metadata.hpp"

namespace bw {

// The IFD family a field belongs to.
enum class ExifContext : uint8_t { Ifd0, Exif, Gps, Interop };

struct ExifField {
  uint16_t tag = 0;
  uint16_t type = 0;  // TIFF field type; one the reader doesn't know has no value bytes
  uint32_t count = 0;
  ExifContext context = ExifContext::Ifd0;
  uint8_t image = 0;               // 0: IFD0 and its sub-IFDs; 1: IFD1 and its sub-IFDs
  std::span<const uint8_t> value;  // count x type size bytes, in the source's byte order
  bool known_type() const;
};

struct ExifData {
  bool big_endian = false;
  std::vector<ExifField> fields;  // IFD0, its EXIF, interoperability and GPS sub-IFDs, then IFD1
};

// A tolerant parse: what could be read, and the faults passed over.
struct ExifPartial {
  ExifData data;
  std::vector<std::string> faults;
};

// Views into `bytes`, which must outlive the result. The strict form fails on any fault.
std::optional<ExifData> parse_exif_strict(std::span<const uint8_t> bytes);
// Fails only when there is no classic TIFF header or IFD0 cannot be reached.
std::optional<ExifPartial> parse_exif_tolerant(std::span<const uint8_t> bytes);

// The primary image's first field with that tag in that context.
const ExifField* find_exif_field(const ExifData& data, uint16_t tag, ExifContext context);
// The first string of an ASCII field, decoded leniently as UTF-8 and trimmed; empty is absent.
std::optional<std::string> exif_text(const ExifData& data, uint16_t tag, ExifContext context);

// Whether a field of a TIFF file's own directories belongs in the EXIF block rebuilt from it.
bool keep_exif_field(const ExifField& field);
std::vector<const ExifField*> select_exif_fields(std::span<const ExifField> fields,
                                                 bool exif_allowed, bool gps_allowed);
// A TIFF-structured block holding the fields (IFD0 and EXIF/GPS sub-IFDs with their pointers);
// fields whose values are the same bytes of the source, of one type, share one copy. Nothing once
// it would grow past `max_size` bytes.
std::optional<ByteVec> write_exif(std::span<const ExifField* const> fields, bool source_big_endian,
                                  bool big_endian, size_t max_size = SIZE_MAX);

// EXIF rebuilt from a TIFF file's own fields, plus its ICC profile (34675) and XMP (700).
ImageMetadata read_tiff_metadata(std::span<const uint8_t> file);

// Lossy UTF-8 decoding (each invalid sequence becomes U+FFFD) and Unicode White_Space trimming.
std::string utf8_lossy(std::span<const uint8_t> bytes);
std::string trim_unicode_space(const std::string& text);

}  // namespace bw
