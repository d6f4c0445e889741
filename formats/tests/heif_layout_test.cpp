// The layout of a HEIF file, and its metadata, read at a cost bounded by the lists' limit: nothing
// is made of a list past it, and nothing of an item the file only names.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/strfmt.hpp"
#include "formats/api.hpp"
#include "formats/heic/container.hpp"
#include "formats/heic/layout.hpp"
#include "formats/tests/fixtures.hpp"
#include "formats/tests/heic_fixture.hpp"

namespace bw {
namespace {

using test::grid_detail::box;
using test::grid_detail::Bytes;
using test::grid_detail::infe_box;
using test::grid_detail::ispe_box;
using test::grid_detail::put;
using test::grid_detail::reference_box;

constexpr uint32_t kCap = uint32_t(kMaxHeifListEntries);

Bytes& operator+=(Bytes& a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes operator+(Bytes a, const Bytes& b) { return a += b; }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes ftyp() { return box("ftyp", text("heic") + Bytes(4, 0) + text("mif1")); }

enum class List { Items, Locations, References, Properties, Associations };

// A file of one picture, item 1 (64 x 64, located nowhere), whose list `list` holds `total`
// entries: declarations, locations, associations and cdsc references of items 2, 3 ... that the
// file only names, and properties that no item uses.
Bytes file_with(List list, uint32_t total) {
  auto count = [&](List l, uint32_t base) { return l == list ? total : base; };
  Bytes iinf, iloc, iref, ipco, ipma, pitm;
  put(pitm, 1, 2);
  put(iinf, count(List::Items, 1), 2);
  iinf += infe_box(1, "hvc1");
  for (uint32_t id = 2; id <= count(List::Items, 1); ++id) iinf += infe_box(id, "Exif");
  put(iloc, 0x4400, 2);
  put(iloc, count(List::Locations, 1), 2);
  for (uint32_t id = 1; id <= count(List::Locations, 1); ++id) {
    put(iloc, id, 2);
    put(iloc, 0, 4);  // data reference, no extents
  }
  for (uint32_t id = 2; id < count(List::References, 0) + 2; ++id) {
    iref += reference_box("cdsc", id, {1});
  }
  ipco += ispe_box(64, 64);
  for (uint32_t i = 1; i < count(List::Properties, 1); ++i) ipco += box("free", {});
  put(ipma, count(List::Associations, 1), 4);
  for (uint32_t id = 1; id <= count(List::Associations, 1); ++id) {
    put(ipma, id, 2);
    put(ipma, 0x0101, 2);  // one property: the ispe
  }
  Bytes meta = box("pitm", pitm, 0) + box("iinf", iinf, 0) + box("iloc", iloc, 0);
  if (!iref.empty()) meta += box("iref", iref, 0);
  meta += box("iprp", box("ipco", ipco) + box("ipma", ipma, 0));
  return ftyp() + box("meta", meta, 0);
}

// A list over the limit is counted as the refusal says, and nothing is made of it: no item,
// property or reference, whatever else the file holds.
TEST(HeifLayout, NothingIsMadeOfAListOverItsLimit) {
  const struct {
    List list;
    const char* what;
    uint64_t HeifCounts::*count;
  } lists[] = {
      {List::Items, "items", &HeifCounts::items},
      {List::Locations, "item locations", &HeifCounts::locations},
      {List::References, "item references", &HeifCounts::references},
      {List::Properties, "properties", &HeifCounts::properties},
      {List::Associations, "property associations", &HeifCounts::associations},
  };
  for (const auto& l : lists) {
    for (const uint32_t total : {kCap, kCap + 1, 3 * kCap}) {
      const Bytes file = file_with(l.list, total);
      const std::string what = strfmt("{} {}", total, l.what);
      const HeifLayout layout = read_heif_layout(file);
      EXPECT_EQ(layout.counts.*l.count, total) << what;
      const auto container = read_heic_container(file);
      if (total <= kCap) {
        EXPECT_TRUE(container) << what << ": " << container.error();
        EXPECT_TRUE(layout.items.contains(1)) << what;
        continue;
      }
      ASSERT_FALSE(container) << what;
      EXPECT_EQ(container.error(),
                strfmt("heic-failed: 0x000203e8 the file declares {}, more than 8192", what));
      EXPECT_TRUE(layout.items.empty()) << what << ": " << layout.items.size() << " items";
      EXPECT_TRUE(layout.property_boxes.empty()) << what;
      EXPECT_TRUE(layout.references.empty()) << what;
    }
  }
}

// The file with these reference boxes added to its iref: from an item to the items named.
Bytes with_references(Bytes f, std::string_view type,
                      const std::vector<std::pair<uint32_t, std::vector<uint32_t>>>& refs) {
  Bytes added;
  for (const auto& [from, to] : refs) added += reference_box(type, from, to);
  const size_t iref = test::grid_detail::box_at(f, "iref").value();
  test::grid_detail::insert_in(f, iref + test::grid_detail::be32(f, iref), added, {"iref", "meta"});
  return f;
}

std::vector<uint32_t> ids_from(uint32_t first, uint32_t n) {
  std::vector<uint32_t> ids(n);
  for (uint32_t i = 0; i < n; ++i) ids[i] = first + i;
  return ids;
}

// Ids that a dimg or auxl reference names make no item of their own: an item is what the file
// declares. The picture opens as it does without them.
TEST(HeifLayout, ReferencesMakeNoItems) {
  constexpr uint32_t T = 64, kIds = 30000;  // ids stay under 65536
  const auto one = test::make_heic_items(int(T), {test::tile(0)}, 1);
  const auto two = test::make_heic_items(int(T), {test::tile(0), test::tile(1)}, 1);
  if (!one || !two) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  std::vector<std::pair<uint32_t, std::vector<uint32_t>>> to_picture;
  for (uint32_t k = 0; k < 8000; ++k) to_picture.push_back({10000 + k, {1}});
  const struct {
    const char* what;
    const Bytes& plain;
    Bytes file;
  } cases[] = {
      {"dimg ids from an item the file does not declare", *one,
       with_references(*one, "dimg",
                       {{9999, ids_from(100, kIds)},
                        {9998, ids_from(100 + kIds, kIds)},
                        {9999, ids_from(1, kIds)}})},
      {"dimg ids from an item the picture is not made of", *two,
       with_references(*two, "dimg", {{2, ids_from(10, kIds)}, {2, ids_from(10 + kIds, kIds)}})},
      {"auxl ids naming items the file does not declare", *two,
       with_references(*two, "auxl", {{2, ids_from(10, kIds)}, {2, ids_from(10 + kIds, kIds)}})},
      {"auxl references to the picture from items the file does not declare", *one,
       with_references(*one, "auxl", to_picture)},
  };
  const auto want = decode_photo(*one);
  ASSERT_TRUE(want) << want.error().message();
  for (const auto& c : cases) {
    const HeifLayout plain = read_heif_layout(c.plain);
    const HeifLayout layout = read_heif_layout(c.file);
    EXPECT_EQ(layout.items.size(), plain.items.size()) << c.what;
    const auto got = decode_photo(c.file);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    EXPECT_TRUE(std::ranges::equal(got->image.data(), want->image.data())) << c.what;
  }
}

Bytes meta_of(const Bytes& children) { return ftyp() + box("meta", children, 0); }

// Reading a file holds no memory for each entry of its lists, boxes or brands.
TEST(HeifLayout, ReadingHoldsNoMemoryForTheFilesLists) {
  // An Exif item of 12 bytes in idat, describing the picture (item 1) at the end of 4 million ids.
  Bytes exif(4, 0);
  exif += Bytes{'I', 'I', 0x2A, 0, 8, 0, 0, 0};
  Bytes described = box("iinf", Bytes{0, 2} + infe_box(1, "hvc1") + infe_box(2, "Exif"), 0);
  Bytes iloc;
  put(iloc, 0x4400, 2);
  put(iloc, 1, 2);
  put(iloc, 2, 2);
  put(iloc, 1, 2);  // construction method 1: idat
  put(iloc, 0, 2);
  put(iloc, 1, 2);
  put(iloc, 0, 4);
  put(iloc, exif.size(), 4);
  described += box("iloc", iloc, 1);
  Bytes iref;
  for (uint32_t k = 0; k < 62; ++k) {
    Bytes cdsc;
    put(cdsc, 2, 2);
    put(cdsc, 65535, 2);
    for (uint32_t i = 0; i < 65535; ++i) put(cdsc, k == 61 && i == 65534 ? 1 : 100 + i, 2);
    iref += box("cdsc", cdsc);
  }
  described += box("pitm", Bytes{0, 1}, 0) + box("iref", iref, 0) + box("idat", exif);
  const Bytes cdsc_ids = meta_of(described);

  // Item 1 located in 65535 extents of one byte, and 45 more locations of as many.
  Bytes extents;
  put(extents, 0x4400, 2);
  put(extents, 46, 2);
  for (uint32_t k = 0; k < 46; ++k) {
    put(extents, 1, 2);
    put(extents, 0, 2);
    put(extents, 65535, 2);
    for (uint32_t e = 0; e < 65535; ++e) {
      put(extents, e, 4);
      put(extents, 1, 4);
    }
  }
  const Bytes many_extents =
      meta_of(box("pitm", Bytes{0, 1}, 0) + box("iinf", Bytes{0, 1} + infe_box(1, "hvc1"), 0) +
              box("iloc", extents, 0));

  Bytes empty_boxes = box("pitm", Bytes{0, 1}, 0);
  for (uint32_t k = 0; k < (2u << 20); ++k) empty_boxes += box("free", {});
  const Bytes meta_boxes = meta_of(empty_boxes);

  Bytes brands = text("heic") + Bytes(4, 0);
  for (uint32_t k = 0; k < (4u << 20); ++k) brands += text("mif1");
  const Bytes many_brands = box("ftyp", brands);

  const struct {
    const char* what;
    std::function<std::string()> read;
    std::string want;
  } cases[] = {
      {"the metadata of an Exif item of 4 million cdsc ids",
       [&] {
         const auto m = read_heif_metadata(cdsc_ids);
         return m.exif ? strfmt("exif of {} bytes", m.exif->size()) : "no exif";
       },
       "exif of 8 bytes"},
      {"the layout of an item in 3 million extents",
       [&] {
         const HeifLayout l = read_heif_layout(many_extents);
         const HeifItem& it = l.items.at(1);
         return strfmt("{} extents, {} ranges", it.extents, it.data.size());
       },
       strfmt("65535 extents, {} ranges", kCap)},
      {"the layout of a meta box of 2 million boxes",
       [&] { return read_heif_layout(meta_boxes).repeated_box; }, ""},
      {"the brands of an ftyp of 4 million",
       [&] { return std::string(is_heif(many_brands) ? "heif" : "not"); }, "heif"},
  };
  bool measured = true;
  for (const auto& c : cases) {
    std::string got;
    const auto grew = test::peak_growth([&] { got = c.read(); });
    EXPECT_EQ(got, c.want) << c.what;
    measured = measured && grew;
    if (grew) {
      EXPECT_LT(*grew, 32 << 20) << c.what << " raised the peak by " << (*grew >> 20) << " MiB";
    }
  }
  if (!measured) GTEST_SKIP() << "the peak resident memory is not measured here";
}

}  // namespace
}  // namespace bw
