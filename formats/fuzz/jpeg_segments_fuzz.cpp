// Feeds arbitrary EXIF, XMP and ICC blocks to the exporter's metadata segments and writes them
// into a small JPEG. Every segment fits its length field; the segments come in the order EXIF,
// XMP, ICC; the ICC chunks are numbered 1..n of n, hold at most 65519 bytes each and join to the
// profile; and the written file carries exactly these segments and reads back to the same blocks.
// The profile can be stretched (by repeating its bytes) over several chunks; the 254-chunk limit
// itself is a unit test, as a profile that long would make every run slow.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "formats/api.hpp"
#include "formats/decode.hpp"
#include "formats/jpeg/write.hpp"

namespace {

using bw::AppSegment;
using bw::ByteVec;

constexpr size_t kPiece = 65519;
constexpr std::string_view kExifSig{"Exif\0\0", 6};
constexpr std::string_view kXmpSig{"http://ns.adobe.com/xap/1.0/\0", 29};
constexpr std::string_view kIccSig{"ICC_PROFILE\0", 12};

void check(bool ok) {
  if (!ok) std::abort();
}

bool starts_with(const ByteVec& v, std::string_view s) {
  return v.size() >= s.size() && std::equal(s.begin(), s.end(), v.begin());
}

ByteVec take(FuzzedDataProvider& in) {
  return in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 70000));
}

// The APP1 and APP2 segments of a JPEG file, in order, up to its first scan.
std::vector<AppSegment> app_segments(const ByteVec& f) {
  std::vector<AppSegment> out;
  size_t at = 2;
  while (at + 4 <= f.size() && f[at] == 0xFF && f[at + 1] != 0xDA) {
    const size_t len = size_t(f[at + 2]) << 8 | f[at + 3];
    check(len >= 2 && at + 2 + len <= f.size());
    if (f[at + 1] == 0xE1 || f[at + 1] == 0xE2) {
      out.push_back({f[at + 1], ByteVec(f.begin() + long(at) + 4, f.begin() + long(at + 2 + len))});
    }
    at += 2 + len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const uint8_t flags = in.ConsumeIntegral<uint8_t>();
  const uint32_t width = in.ConsumeIntegralInRange<uint32_t>(1, 40);
  const uint32_t height = in.ConsumeIntegralInRange<uint32_t>(1, 40);
  const size_t icc_size = in.ConsumeIntegralInRange<size_t>(0, kPiece * 4);
  bw::ImageMetadata meta;
  std::optional<std::string> software;
  if (flags & 1) meta.exif = take(in);
  if (flags & 2) meta.xmp = take(in);
  if (flags & 8) software = in.ConsumeRandomLengthString(80);
  if (flags & 4) {
    ByteVec seed = take(in);
    if (flags & 16 && seed.size() >= 20) std::memcpy(seed.data() + 16, "RGB ", 4);
    ByteVec icc;
    if (!seed.empty() && (flags & 32)) {
      icc.reserve(icc_size);
      while (icc.size() < icc_size) {
        icc.insert(icc.end(), seed.begin(),
                   seed.begin() + long(std::min(seed.size(), icc_size - icc.size())));
      }
    } else {
      icc = std::move(seed);
    }
    meta.icc = std::move(icc);
  }

  const auto segs = bw::metadata_segments(meta, width, height, software);
  size_t i = 0;
  for (const AppSegment& s : segs) check(s.data.size() <= 65533);
  const bool exif_written =
      !segs.empty() && segs[0].marker == 0xE1 && starts_with(segs[0].data, kExifSig);
  if (exif_written) {
    check(meta.exif || software);
    ++i;
  } else {
    check(!software || meta.exif);  // only the source's own block can be too long to write
  }
  const bool xmp_written =
      i < segs.size() && segs[i].marker == 0xE1 && starts_with(segs[i].data, kXmpSig);
  if (xmp_written) {
    check(meta.xmp.has_value());
    ++i;
  }
  const size_t icc_first = i;
  ByteVec joined;
  const size_t n = segs.size() - icc_first;
  for (size_t k = 0; i < segs.size(); ++i, ++k) {
    const AppSegment& s = segs[i];
    check(s.marker == 0xE2 && starts_with(s.data, kIccSig) && s.data.size() >= 14);
    check(s.data[12] == k + 1 && s.data[13] == n);
    check(s.data.size() - 14 <= kPiece && (k + 1 == n || s.data.size() - 14 == kPiece));
    joined.insert(joined.end(), s.data.begin() + 14, s.data.end());
  }
  const bool icc_wanted =
      meta.icc && bw::is_rgb_profile(*meta.icc) && (meta.icc->size() + kPiece - 1) / kPiece <= 254;
  check(icc_wanted == (n > 0));
  if (n > 0) check(joined == *meta.icc);

  // The exporter writes these segments, and the decoder finds the same blocks in the file.
  bw::JpegOptions options{.software = software, .keep_metadata = true, .quality = 50};
  const auto file = bw::encode_rows(
      width, height,
      [](uint16_t y, std::span<uint8_t> row) { std::fill(row.begin(), row.end(), uint8_t(y)); },
      options, meta);
  check(file.has_value());
  check(app_segments(*file) == segs);
  const auto back = bw::decode_jpeg(*file);
  check(back.has_value());
  // The exporter resets only an orientation of count 1, so the decoder may still turn a picture.
  const bool swapped = back->orientation >= 5;
  check(back->image.width() == (swapped ? height : width));
  check(back->image.height() == (swapped ? width : height));
  if (exif_written) {
    const ByteVec& p = segs[0].data;
    const auto expect = p.size() > kExifSig.size()
                            ? std::optional<ByteVec>(ByteVec(p.begin() + 6, p.end()))
                            : std::nullopt;
    check(back->metadata.exif == expect);
  }
  check(back->metadata.icc == (n > 0 ? std::optional<ByteVec>(joined) : std::nullopt));
  if (xmp_written) {
    const ByteVec& p = segs[icc_first - 1].data;
    const auto expect = p.size() > kXmpSig.size()
                            ? std::optional<ByteVec>(ByteVec(p.begin() + 29, p.end()))
                            : std::nullopt;
    check(back->metadata.xmp == expect);
  }
  return 0;
}
