/*
 * Reads TIFF-structured EXIF into a flat list of typed fields and writes chosen fields back as a
 * new block. Reader walks IFD0, its EXIF, GPS and interoperability sub-IFDs, then IFD1, storing
 * each field with a view into the source bytes; the strict parse fails on the first fault, the
 * tolerant one keeps what it read. The text helpers decode ASCII values as lenient UTF-8 and trim
 * them. read_tiff_metadata chains these steps: parse strictly, fall back to the tolerant parse,
 * select fields, then write_fitting writes them whole or leaves out the largest shared values
 * until the block fits.
 */
#include "formats/exif/fields.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "formats/api.hpp"
#include "formats/exif/block.hpp"
#include "formats/exif/fit.hpp"
#include "formats/exif/patch.hpp"

namespace bw {

namespace {

// Entries read from all directories together: far more than any camera or scanner writes.
constexpr size_t kMaxFields = 4096;

// One Reader per parse: run() points data_ and faults_ into the caller's ExifPartial, so the
// output must outlive the run and each read_ifd call appends to it.
class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, bool strict) : b_(bytes), strict_(strict) {}

  // The header is read first because every later u16/u32 read depends on the byte order it sets.
  bool run(ExifPartial& out) {
    auto header = tiff_header(b_);
    if (!header) return false;
    be_ = header->big_endian;
    out.data.big_endian = be_;
    data_ = &out.data;
    faults_ = &out.faults;
    auto next = read_ifd(header->ifd0, ExifContext::Ifd0, 0);
    if (!next) return false;  // IFD0 itself could not be read
    if (failed_) return false;
    if (*next != 0) {
      // IFD1 is read only through IFD0's next pointer and tagged image 1; failing it is a fault,
      // so the tolerant parse still returns IFD0's fields.
      if (!read_ifd(*next, ExifContext::Ifd0, 1)) fault("IFD1 cannot be read");
    }
    return !failed_;
  }

 private:
  // Every fault is recorded; only in strict mode does it also stop the walk, through failed_.
  void fault(std::string what) {
    if (strict_) failed_ = true;
    faults_->push_back(std::move(what));
  }

  // Reads the IFD at `offset` with its sub-IFDs; returns its next-IFD offset, or nothing when
  // the IFD's table cannot be read.
  std::optional<uint32_t> read_ifd(uint64_t offset, ExifContext context, uint8_t image) {
    // An offset already read (a loop, or two pointers to one IFD) reads as unreadable, so the walk
    // always ends.
    if (failed_ || !visited_.insert(offset).second) return std::nullopt;
    if (!range_inside(offset, 2, b_.size())) return std::nullopt;
    uint32_t n = get_u16(b_, size_t(offset), be_);
    // Table bounds are checked in 64 bits: the 2-byte count plus 12 bytes per entry, e.g. n = 3
    // needs 38 bytes from `offset`.
    if (!range_inside(offset, 2 + 12 * uint64_t(n), b_.size())) return std::nullopt;
    struct Sub {
      uint32_t offset;
      ExifContext context;
    };
    std::vector<Sub> subs;
    for (uint32_t i = 0; i < n && !failed_; ++i) {
      // kMaxFields counts entries across all directories, since data_->fields is shared by every
      // call.
      if (data_->fields.size() >= kMaxFields) {
        fault("more than " + std::to_string(kMaxFields) + " entries");
        break;
      }
      size_t at = size_t(offset) + 2 + 12 * size_t(i);
      ExifField f;
      f.tag = get_u16(b_, at, be_);
      f.type = get_u16(b_, at + 2, be_);
      f.count = get_u32(b_, at + 4, be_);
      f.context = context;
      f.image = image;
      // A sub-IFD tag is followed only when its type is LONG or IFD with a count of at least one;
      // otherwise it is kept as an ordinary field.
      bool pointer_type = (f.type == kTiffLong || f.type == kTiffIfd) && f.count >= 1;
      std::optional<ExifContext> sub;
      if (context == ExifContext::Ifd0 && f.tag == kTagExifIfd) sub = ExifContext::Exif;
      if (context == ExifContext::Ifd0 && f.tag == kTagGpsIfd) sub = ExifContext::Gps;
      if (context == ExifContext::Exif && f.tag == kTagInteropIfd) sub = ExifContext::Interop;
      if (sub && pointer_type) {
        uint32_t target = get_u32(b_, at + 8, be_);
        // Pointer entries are not stored as fields. Their targets are read after this table, so a
        // directory's own fields come before its sub-IFDs' fields.
        if (target != 0) subs.push_back({target, *sub});
        continue;
      }
      // An unknown type has size 0 and keeps an empty value.
      uint32_t size = tiff_type_size(f.type);
      if (size != 0) {
        uint64_t bytes = uint64_t(f.count) * size;
        uint64_t start = at + 8;
        // Values of up to 4 bytes sit in the entry itself; larger ones are at an offset. E.g.
        // SHORT × 2 = 4 bytes is inline, RATIONAL × 1 = 8 bytes is not.
        if (bytes > 4) start = get_u32(b_, at + 8, be_);
        // A value outside the data drops the field but keeps reading the table.
        if (!range_inside(start, bytes, b_.size())) {
          fault("value of tag " + std::to_string(f.tag) + " lies outside the data");
          continue;
        }
        f.value = b_.subspan(size_t(start), size_t(bytes));
      }
      data_->fields.push_back(f);
    }
    // A next pointer the block's end cuts reads as none, as parse_ifd reads it.
    const size_t next_pos = size_t(offset) + 2 + 12 * size_t(n);
    const uint32_t next = range_inside(next_pos, 4, b_.size()) ? get_u32(b_, next_pos, be_) : 0;
    // Sub-IFDs inherit the image number, so IFD1's sub-IFDs are tagged 1 too.
    for (const Sub& s : subs) {
      if (failed_) break;
      if (!read_ifd(s.offset, s.context, image)) fault("sub-IFD cannot be read");
    }
    return next;
  }

  std::span<const uint8_t> b_;
  bool strict_;
  bool be_ = false;
  bool failed_ = false;
  ExifData* data_ = nullptr;
  std::vector<std::string>* faults_ = nullptr;
  // Offsets of every IFD entered, across IFD0, IFD1 and all sub-IFDs.
  std::set<uint64_t> visited_;
};

// Copies a value into the target byte order, swapping each element when the orders differ.
void append_value(ByteVec& out, const ExifField& f, bool swap) {
  size_t at = out.size();
  out.insert(out.end(), f.value.begin(), f.value.end());
  uint32_t elem = tiff_type_size(f.type);
  // A rational is two LONGs, so it is swapped as two 4-byte halves, not as one 8-byte unit.
  if (f.type == kTiffRational || f.type == kTiffSrational) elem = 4;
  // Bytes and ASCII (element size 1) need no swap.
  if (!swap || elem <= 1) return;
  for (size_t i = at; i + elem <= out.size(); i += elem) {
    std::reverse(out.begin() + long(i), out.begin() + long(i + elem));
  }
}

// Decodes one code point of valid UTF-8 at `i` (returns its length).
size_t decode_at(const std::string& s, size_t i, uint32_t& cp) {
  auto c = uint8_t(s[i]);
  if (c < 0x80) return cp = c, 1;
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  cp = c & (0xFF >> (len + 1));
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = cp << 6 | (uint8_t(s[i + k]) & 0x3F);
  return len;
}

// The Unicode White_Space code points.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

bool ExifField::known_type() const { return tiff_type_size(type) != 0; }

std::optional<ExifData> parse_exif_strict(std::span<const uint8_t> bytes) {
  ExifPartial out;
  if (!Reader(bytes, true).run(out)) return std::nullopt;
  return std::move(out.data);
}

std::optional<ExifPartial> parse_exif_tolerant(std::span<const uint8_t> bytes) {
  ExifPartial out;
  Reader reader(bytes, false);
  // A tolerant run fails only before any entry is read, so this returns nothing only when no field
  // was read.
  if (!reader.run(out) && out.data.fields.empty()) return std::nullopt;
  return out;
}

const ExifField* find_exif_field(const ExifData& data, uint16_t tag, ExifContext context) {
  for (const ExifField& f : data.fields) {
    // Only image 0 is searched, so IFD1's fields are never found here.
    if (f.image == 0 && f.tag == tag && f.context == context) return &f;
  }
  return nullptr;
}

// Follows the well-formed UTF-8 byte ranges: C0, C1, F5–FF and stray continuation bytes each
// become one U+FFFD.
std::string utf8_lossy(std::span<const uint8_t> s) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = s[i];
    if (c < 0x80) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // These narrowed first-continuation ranges reject overlong forms (E0, F0), surrogates (ED)
      // and code points past U+10FFFF (F4).
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (need == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
      uint8_t d = s[i + k];
      uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) break;
    }
    if (k == need + 1) {
      out.append(reinterpret_cast<const char*>(s.data() + i), need + 1);
    } else {
      out += kReplacement;
    }
    // On a bad continuation, i moves past the valid prefix only, so the offending byte is read
    // again as a new start. E.g. E2 82 41 gives U+FFFD then 'A'; a sequence cut short by the end
    // becomes one U+FFFD.
    i += k;
  }
  return out;
}

std::string trim_unicode_space(const std::string& s) {
  size_t begin = 0;
  while (begin < s.size()) {
    uint32_t cp;
    size_t len = decode_at(s, begin, cp);
    if (!is_white_space(cp)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (uint8_t(s[start]) & 0xC0) == 0x80) --start;
    uint32_t cp;
    decode_at(s, start, cp);
    if (!is_white_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::optional<std::string> exif_text(const ExifData& data, uint16_t tag, ExifContext context) {
  const ExifField* f = find_exif_field(data, tag, context);
  if (f == nullptr || f->type != kTiffAscii || f->value.empty()) return std::nullopt;
  auto first = f->value;
  auto nul = std::find(first.begin(), first.end(), uint8_t(0));
  // Only the text before the first NUL counts, e.g. "Canon\0" gives "Canon"; text that is empty
  // after trimming reads as absent.
  first = first.first(size_t(nul - first.begin()));
  std::string text = trim_unicode_space(utf8_lossy(first));
  if (text.empty()) return std::nullopt;
  return text;
}

ExifSummary exif_summary(std::span<const uint8_t> exif) {
  // A strict parse, so any fault leaves all three summary texts absent.
  auto data = parse_exif_strict(exif);
  if (!data) return {};
  return ExifSummary{exif_text(*data, kTagMake, ExifContext::Ifd0),
                     exif_text(*data, kTagModel, ExifContext::Ifd0),
                     exif_text(*data, kTagDateTimeOriginal, ExifContext::Exif)};
}

bool keep_exif_field(const ExifField& f) {
  // IFD1 fields and unknown types are never kept. IFD0 keeps only the listed descriptive tags,
  // EXIF keeps all but the maker note, GPS keeps all, and interoperability keeps none.
  if (f.image != 0 || !f.known_type()) return false;
  switch (f.context) {
    case ExifContext::Ifd0:
      switch (f.tag) {
        case kTagImageDescription:
        case kTagMake:
        case kTagModel:
        case kTagOrientation:
        case kTagXResolution:
        case kTagYResolution:
        case kTagResolutionUnit:
        case kTagSoftware:
        case kTagDateTime:
        case kTagArtist:
        case kTagHostComputer:
        case kTagRating:
        case kTagRatingPercent:
        case kTagCopyright:
        case kTagXpTitle:
        case kTagXpComment:
        case kTagXpAuthor:
        case kTagXpKeywords:
        case kTagXpSubject:
          return true;
        default:
          return false;
      }
    case ExifContext::Exif:
      return f.tag != kTagMakerNote;
    case ExifContext::Gps:
      return true;
    case ExifContext::Interop:
      return false;
  }
  return false;
}

std::vector<const ExifField*> select_exif_fields(std::span<const ExifField> fields,
                                                 bool exif_allowed, bool gps_allowed) {
  std::vector<const ExifField*> out;
  for (const ExifField& f : fields) {
    if (!keep_exif_field(f)) continue;
    if (f.context == ExifContext::Exif && !exif_allowed) continue;
    if (f.context == ExifContext::Gps && !gps_allowed) continue;
    out.push_back(&f);
  }
  return out;
}

// Writes IFD0 first, then the EXIF and GPS IFDs, each table followed by its values. IFD0's pointer
// entries are back-patched once the sub-IFD's offset is known. Unknown types and interoperability
// fields make the whole write fail.
std::optional<ByteVec> write_exif(std::span<const ExifField* const> fields, bool source_big_endian,
                                  bool be, size_t max_size) {
  std::vector<const ExifField*> dirs[3];  // IFD0, EXIF, GPS; entries sorted by tag below
  for (const ExifField* f : fields) {
    if (!f->known_type()) return std::nullopt;
    switch (f->context) {
      case ExifContext::Ifd0:
        dirs[0].push_back(f);
        break;
      case ExifContext::Exif:
        dirs[1].push_back(f);
        break;
      case ExifContext::Gps:
        dirs[2].push_back(f);
        break;
      case ExifContext::Interop:
        return std::nullopt;
    }
  }
  // Values are copied in the source order and swapped element by element only when the orders
  // differ.
  bool swap = source_big_endian != be;
  // Fields whose values are the same bytes of the source, of one type, share one copy.
  std::map<std::tuple<const uint8_t*, size_t, uint16_t>, uint32_t> copies;
  ByteVec out =
      be ? ByteVec{'M', 'M', 0, 0x2A, 0, 0, 0, 8} : ByteVec{'I', 'I', 0x2A, 0, 8, 0, 0, 0};
  auto u16 = [&](size_t at, uint16_t v) { put_u16(out, at, v, be); };
  auto u32 = [&](size_t at, uint32_t v) { put_u32(out, at, v, be); };
  size_t pointer_pos[3] = {0, 0, 0};
  for (int d = 0; d < 3; ++d) {
    // IFD0 is always written, even with no entries; an empty EXIF or GPS directory and its pointer
    // are left out.
    if (d > 0 && dirs[d].empty()) continue;
    struct Entry {
      uint16_t tag;
      const ExifField* field;  // null for a sub-IFD pointer
      int sub;
    };
    std::vector<Entry> entries;
    for (const ExifField* f : dirs[d]) entries.push_back({f->tag, f, 0});
    if (d == 0 && !dirs[1].empty()) entries.push_back({kTagExifIfd, nullptr, 1});
    if (d == 0 && !dirs[2].empty()) entries.push_back({kTagGpsIfd, nullptr, 2});
    // The stable sort puts entries in ascending tag order and keeps duplicate tags in their input
    // order.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    if (entries.size() > 0xFFFF) return std::nullopt;
    if (out.size() % 2) out.push_back(0);
    size_t start = out.size();
    // The check covers the table and its 4-byte next pointer, which stays zero from the resize.
    if (start + 2 + 12 * entries.size() + 4 > max_size) return std::nullopt;
    // pointer_pos[d] was set while writing IFD0, which always comes before d.
    if (d > 0) u32(pointer_pos[d], uint32_t(start));
    out.resize(start + 2 + 12 * entries.size() + 4, 0);
    u16(start, uint16_t(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
      size_t at = start + 2 + 12 * i;
      const Entry& e = entries[i];
      u16(at, e.tag);
      if (e.field == nullptr) {
        u16(at + 2, kTiffLong);
        u32(at + 4, 1);
        pointer_pos[e.sub] = at + 8;
        continue;
      }
      const ExifField& f = *e.field;
      u16(at + 2, f.type);
      u32(at + 4, f.count);
      // An inline value is left-justified in the 4-byte slot; the rest stays zero.
      if (f.value.size() <= 4) {
        ByteVec tmp;
        append_value(tmp, f, swap);
        std::copy(tmp.begin(), tmp.end(), out.begin() + long(at + 8));
      } else {
        // Two fields share a copy only when they view the same source bytes with the same type.
        const std::tuple key{f.value.data(), f.value.size(), f.type};
        if (const auto c = copies.find(key); c != copies.end()) {
          u32(at + 8, c->second);
          continue;
        }
        if (out.size() % 2) out.push_back(0);
        // The cap also keeps every offset within 32 bits.
        if (out.size() + f.value.size() > std::min<size_t>(max_size, 0xFFFFFFFFu)) {
          return std::nullopt;
        }
        copies.emplace(key, uint32_t(out.size()));
        u32(at + 8, uint32_t(out.size()));
        append_value(out, f, swap);
      }
    }
  }
  return out;
}

namespace {

// The fields written as a block the export can carry, fitted as every other source's block is:
// a block growing past that is given up at once, so many entries sharing one large value cost
// nothing; when the fields do not fit, the fewest values that keep them from fitting are left out,
// the largest first, with every field that shares them. Nothing when no field is left or the
// directories alone do not fit.
std::optional<ByteVec> write_fitting(std::span<const ExifField* const> fields, bool be) {
  // The whole block is tried first, in the source's own byte order so that no value is swapped.
  if (fields.empty()) return std::nullopt;
  if (auto whole = write_exif(fields, be, be, kMaxExifBlock)) return whole;
  // The values written once each, with the fields that share them; and the bytes of the block
  // with all of them counted from above: each directory and value may take a byte to start on
  // a word.
  std::map<std::tuple<const uint8_t*, size_t, uint16_t>, std::vector<const ExifField*>> shared;
  size_t in[3] = {0, 0, 0};
  for (const ExifField* f : fields) {
    // The counts are by directory; fields here come from select_exif_fields, so no
    // interoperability field reaches this.
    in[f->context == ExifContext::Ifd0 ? 0 : f->context == ExifContext::Exif ? 1 : 2] += 1;
    if (f->value.size() > 4) shared[{f->value.data(), f->value.size(), f->type}].push_back(f);
  }
  in[0] += (in[1] != 0) + (in[2] != 0);  // the pointers to the EXIF and GPS IFDs
  uint64_t total = 8;
  // An upper bound for each directory: 2 + 12n + 4 plus one pad byte. E.g. 10 IFD0 fields and an
  // EXIF pointer give 2 + 132 + 4 + 1 = 139.
  for (const size_t n : in) total += n == 0 ? 0 : 2 + 12 * uint64_t(n) + 4 + 1;
  struct Value {
    SharedValue size;
    const std::vector<const ExifField*>* fields;
  };
  std::vector<Value> values;
  for (const auto& [key, sharing] : shared) {
    values.push_back({{std::get<1>(key), sharing.size()}, &sharing});
    total += std::get<1>(key) + 1;
  }
  // goes_before orders values largest first, and among equal sizes the one with fewer entries
  // first.
  std::ranges::stable_sort(values, goes_before, &Value::size);
  std::vector<SharedValue> largest;
  for (const Value& v : values) largest.push_back(v.size);
  // Leaving out n values drops every field that shares them; the kept fields stay in input order,
  // and the lookup is a binary search over the sorted pointers.
  return fit_leaving_out(largest, total, [&](size_t n) -> std::optional<ByteVec> {
    std::vector<const ExifField*> left_out;
    for (size_t i = 0; i < n; ++i) {
      left_out.insert(left_out.end(), values[i].fields->begin(), values[i].fields->end());
    }
    std::ranges::sort(left_out);
    std::vector<const ExifField*> kept;
    for (const ExifField* f : fields) {
      if (!std::ranges::binary_search(left_out, f)) kept.push_back(f);
    }
    if (kept.empty()) return std::nullopt;
    return write_exif(kept, be, be, kMaxExifBlock);
  });
}

}  // namespace

ImageMetadata read_tiff_metadata(std::span<const uint8_t> file) {
  ImageMetadata meta;
  std::optional<ExifData> data = parse_exif_strict(file);
  if (!data) {
    if (auto partial = parse_exif_tolerant(file)) data = std::move(partial->data);
  }
  if (data) {
    // Only primary-image fields are counted. An EXIF directory over 256 fields or a GPS directory
    // over 64 is dropped whole.
    size_t exif_count = 0, gps_count = 0;
    for (const ExifField& f : data->fields) {
      if (f.image != 0) continue;
      exif_count += f.context == ExifContext::Exif;
      gps_count += f.context == ExifContext::Gps;
    }
    const auto chosen = select_exif_fields(data->fields, exif_count <= 256, gps_count <= 64);
    meta.exif = write_fitting(chosen, data->big_endian);
  }
  // The ICC profile and XMP are looked up in IFD0 directly, not through the parsed fields; an
  // empty value counts as absent.
  if (auto icc = find_ifd0_value(file, kTagIccProfile); icc && !icc->empty()) {
    meta.icc = ByteVec(icc->begin(), icc->end());
  }
  if (auto xmp = find_ifd0_value(file, kTagXmp); xmp && !xmp->empty()) {
    meta.xmp = ByteVec(xmp->begin(), xmp->end());
  }
  return meta;
}

}  // namespace bw
