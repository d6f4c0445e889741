// Feeds arbitrary bytes to the export's EXIF step as a block. The unlinking of IFD1 either
// succeeds or leaves the block as it was; the export's block fits its segment, leads a reader
// round no loop, reads strictly where the source did, and keeps a maker note before the IFD0 it
// appends, reading there what the block fitted without edits held.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "formats/exif/block.hpp"
#include "formats/exif/export.hpp"
#include "formats/exif/fields.hpp"
#include "formats/exif/fit.hpp"
#include "formats/exif/patch.hpp"
#include "formats/jpeg/write.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Whether a reader, following the sub-IFD pointers of every IFD but the GPS one (as the export's
// walk reads them) and no next pointer but IFD0's, meets no IFD twice.
bool loop_free(const bw::ByteVec& b) {
  using namespace bw;
  const auto h = tiff_header(b);
  if (!h) return true;
  std::vector<uint64_t> seen;
  std::function<bool(uint64_t, bool, int)> walk = [&](uint64_t at, bool gps, int depth) {
    const auto t = parse_ifd(b, h->big_endian, at);
    if (!t || depth > 8) return true;
    if (std::find(seen.begin(), seen.end(), at) != seen.end()) return false;
    seen.push_back(at);
    if (gps) return true;
    for (const IfdEntry& e : t->entries) {
      const bool one = e.tag == 34665 || e.tag == 34853 || e.tag == 40965;
      if ((!one && e.tag != 330) || (one && e.count != 1) || e.count == 0 ||
          (e.type != kTiffLong && e.type != kTiffIfd)) {
        continue;
      }
      const uint64_t list = e.count == 1 ? e.value_pos : get_u32(b, e.value_pos, h->big_endian);
      for (uint64_t i = 0; i < e.count && list + 4 * i + 4 <= b.size(); ++i) {
        if (!walk(get_u32(b, list + 4 * i, h->big_endian), e.tag == 34853, depth + 1)) {
          return false;
        }
      }
    }
    return true;
  };
  return walk(h->ifd0, false, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bw;
  if (size < 8) return 0;
  // Leading bytes choose the parameters; the rest is the block.
  const uint32_t width = uint32_t(data[0]) << 8 | data[1];
  const uint32_t height = uint32_t(data[2]) << 16 | uint32_t(data[3]) << 8;
  const size_t text_len = data[7] % 40;
  data += 8;
  size -= 8;
  const size_t n = std::min(text_len, size);
  const std::string text(reinterpret_cast<const char*>(data), n);
  const ByteVec block(data + n, data + size);

  ByteVec c = block;
  if (!cut_ifd_chain(c)) check(c == block);
  check(c.size() == block.size());

  // Fitting alone.
  const auto g = fit_exif_block(block);
  if (g) {
    check(g->size() <= kMaxExifBlock);
    check(loop_free(*g));
    if (parse_exif_strict(block)) check(parse_exif_strict(*g).has_value());
  }
  // Software set by a rebuilt IFD0 lands behind every byte a kept value reads: a maker note a
  // reader still finds lies before it, and reads there what the fitted block held, but for the
  // counts the export zeroed of entries that led past the source's end.
  const auto h = fit_exif_block(block, {.software = text});
  if (h) check(h->size() <= kMaxExifBlock);
  const auto hh = h ? tiff_header(*h) : std::nullopt;
  if (g && h && h->size() > g->size() && hh && hh->ifd0 >= g->size()) {
    if (const auto read = parse_exif_tolerant(*h)) {
      const auto* note = find_exif_field(read->data, kTagMakerNote, ExifContext::Exif);
      if (note && note->known_type() && !note->value.empty()) {
        const size_t at = size_t(note->value.data() - h->data());
        check(at + note->value.size() <= hh->ifd0);
        check(at + note->value.size() > g->size() ||
              std::equal(note->value.begin(), note->value.end(), g->begin() + long(at),
                         [](uint8_t ours, uint8_t was) { return ours == was || ours == 0; }));
      }
    }
  }

  // Whatever the block, the export's says the pixels stand upright.
  const auto e = fit_exif_block(block, {.upright = true, .dimensions = std::pair{width, height}});
  if (e) {
    check(e->size() <= kMaxExifBlock);
    const auto eh = tiff_header(*e);
    check(eh && orientations_to_reset(*e, eh->big_endian, eh->ifd0).empty());
  }

  // The whole export preparation on the block, as written into a file.
  ImageMetadata meta;
  meta.exif = block;
  const auto segs = metadata_segments(meta, width | 1, height | 1, text);
  for (const auto& s : segs) check(s.data.size() <= 65533);
  return 0;
}
