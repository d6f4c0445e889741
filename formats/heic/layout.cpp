// HEIF/HEIC container reading, without decoding any picture: recognition by the ftyp brands; the
// EXIF, XMP and ICC blocks of the primary item found through the top-level meta box; and the
// layout of the primary picture's items (declarations, locations, references, properties, grid
// descriptors) that container.cpp checks before libheif reads the file.

#include "formats/heic/layout.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "formats/api.hpp"

namespace bw {

namespace {

using View = std::span<const uint8_t>;

constexpr uint64_t kMaxItemData = 16u << 20;

uint16_t be16(View b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
uint32_t be32(View b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
bool is_type(View four, std::string_view t) {
  return four.size() == 4 && std::memcmp(four.data(), t.data(), 4) == 0;
}

struct Box {
  View type;
  View payload;
  View whole;  // header included
};

// Walks the boxes of a byte range; a malformed header ends the walk.
class BoxWalk {
 public:
  explicit BoxWalk(View space) : space_(space) {}
  std::optional<Box> next() {
    size_t r = space_.size() - pos_;
    if (r < 8) return std::nullopt;
    View at = space_.subspan(pos_);
    uint64_t size = be32(at, 0);
    size_t header = 8;
    if (size == 0) {
      size = r;
    } else if (size == 1) {
      if (r < 16) return std::nullopt;
      size = uint64_t(be32(at, 8)) << 32 | be32(at, 12);
      header = 16;
    }
    if (size < header) return std::nullopt;
    if (size > r) size = r;
    Box box{at.subspan(4, 4), at.subspan(header, size_t(size) - header), at.first(size_t(size))};
    pos_ += size_t(size);
    return box;
  }

 private:
  View space_;
  size_t pos_ = 0;
};

// Sequential big-endian reads within a payload; any read past the end sets `bad`.
struct Cursor {
  View b;
  size_t pos = 0;
  bool bad = false;
  uint64_t read(size_t bytes) {
    if (bad || bytes > b.size() - pos) {
      bad = true;
      return 0;
    }
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = v << 8 | b[pos + i];
    pos += bytes;
    return v;
  }
  void skip(uint64_t bytes) {
    if (bad || bytes > b.size() - pos) {
      bad = true;
      return;
    }
    pos += size_t(bytes);
  }
};

struct ItemInfo {
  uint32_t item_id;
  View item_type;  // empty for an entry of version 0 or 1, which has none
  View content_type;
  View box;       // its infe box, whole
  uint8_t flags;  // the low byte of its flags (bit 0: hidden)
};
struct ItemExtent {
  uint64_t offset, length;
  uint32_t repeat = 1;  // consecutive identical extents
};
// An item's location; its extents are read from the box each time they are walked.
struct ItemLocation {
  uint32_t item_id;
  uint8_t construction_method;
  uint64_t base_offset;
  uint64_t extent_count;
  View extents;  // as stored: index, offset and length fields of these sizes, extent after extent
  uint8_t index_size, offset_size, length_size;
};

// Calls `f` with each extent of `loc` in order until it returns false; returns whether it never
// did. Extents that take no bytes are all (0, 0): they come as one with their count.
template <class F>
bool each_extent(const ItemLocation& loc, F f) {
  if (loc.index_size == 0 && loc.offset_size == 0 && loc.length_size == 0) {
    return loc.extent_count == 0 || f(ItemExtent{0, 0, uint32_t(loc.extent_count)});
  }
  Cursor c{loc.extents};
  for (uint64_t e = 0; e < loc.extent_count; ++e) {
    c.read(loc.index_size);
    const uint64_t offset = c.read(loc.offset_size);
    const uint64_t length = c.read(loc.length_size);
    if (!f(ItemExtent{offset, length})) return false;
  }
  return true;
}

// One reference box of iref with the items it names, as stored.
struct ItemReference {
  // cdsc (describes), dimg (derived from), auxl (auxiliary of) or prem (premultiplied by)
  View type;
  uint32_t from_item;
  View to_items;  // ids of id_bytes each
  size_t id_bytes;
  size_t size() const { return to_items.size() / id_bytes; }
  uint32_t to(size_t i) const {
    return id_bytes == 2 ? be16(to_items, i * 2) : be32(to_items, i * 4);
  }
};
struct PropertyAssociation {
  uint32_t item_id;
  std::vector<uint16_t> property_indices;
  std::vector<uint16_t> links;  // the same with their essential bit (bit 15)
};

struct HeifMeta {
  std::vector<ItemInfo> items;
  std::vector<ItemLocation> locations;
  std::vector<ItemReference> references;
  std::vector<Box> properties;
  std::vector<PropertyAssociation> associations;
  View idat;
  std::optional<uint32_t> primary;
  HeifCounts counts;
};

std::vector<ItemInfo> read_iinf(View p, HeifCounts& counts) {
  std::vector<ItemInfo> items;
  if (p.size() < 4) return items;
  size_t count_bytes = p[0] == 0 ? 2 : 4;
  if (p.size() < 4 + count_bytes) return items;
  View rest = p.subspan(4 + count_bytes);
  if (rest.size() < 8) return items;
  counts.items = 0;
  BoxWalk walk(rest);
  while (const auto next = walk.next()) {
    // Past the bound, entries are counted and not read.
    if (++counts.items > kMaxHeifListEntries) continue;
    const Box& child = *next;
    if (!is_type(child.type, "infe") || child.payload.size() < 4) continue;
    uint8_t version = child.payload[0];
    if (version < 2) {
      // It declares an item of no type (its 16-bit id first), which no reader takes for a
      // picture.
      if (child.payload.size() >= 6) {
        items.push_back({be16(child.payload, 4), {}, {}, child.whole, child.payload[3]});
      }
      continue;
    }
    View c = child.payload.subspan(4);
    size_t id_bytes = version == 2 ? 2 : 4;
    if (c.size() < id_bytes + 2 + 4) continue;
    uint32_t id = version == 2 ? be16(c, 0) : be32(c, 0);
    View type = c.subspan(id_bytes + 2, 4);
    View name = c.subspan(id_bytes + 6);
    View content_type;
    if (is_type(type, "mime")) {
      auto nul = std::find(name.begin(), name.end(), uint8_t(0));
      if (nul != name.end()) {
        View after = name.subspan(size_t(nul - name.begin()) + 1);
        auto end = std::find(after.begin(), after.end(), uint8_t(0));
        content_type = after.first(size_t(end - after.begin()));
      }
    }
    items.push_back({id, type, content_type, child.whole, child.payload[3]});
  }
  return items;
}

// Reads every entry, keeping the first kMaxHeifListEntries; `counts` gets how many there are (none
// when the box is malformed).
std::vector<ItemLocation> read_iloc(View p, HeifCounts& counts) {
  std::vector<ItemLocation> out;
  counts.locations = 0;
  if (p.size() < 6) return {};
  uint8_t version = p[0];
  if (version > 2) return {};
  Cursor c{p, 4};
  uint64_t sizes = c.read(1), sizes2 = c.read(1);
  size_t offset_size = sizes >> 4, length_size = sizes & 15, base_size = sizes2 >> 4;
  size_t index_size = version >= 1 ? (sizes2 & 15) : 0;
  for (size_t s : {offset_size, length_size, base_size, index_size}) {
    if (s != 0 && s != 4 && s != 8) return {};
  }
  const uint64_t count = c.read(version == 2 ? 4 : 2);
  const size_t extent_bytes = index_size + offset_size + length_size;
  uint64_t i = 0;
  for (; i < count && !c.bad; ++i) {
    ItemLocation loc{};
    loc.item_id = uint32_t(c.read(version == 2 ? 4 : 2));
    loc.construction_method = version >= 1 ? uint8_t(c.read(2) & 15) : 0;
    c.read(2);  // data_reference_index
    loc.base_offset = c.read(base_size);
    loc.extent_count = c.read(2);
    const size_t at = c.pos;
    c.skip(loc.extent_count * extent_bytes);
    if (c.bad) return {};
    loc.extents = p.subspan(at, c.pos - at);
    loc.index_size = uint8_t(index_size);
    loc.offset_size = uint8_t(offset_size);
    loc.length_size = uint8_t(length_size);
    if (out.size() < kMaxHeifListEntries) out.push_back(loc);
  }
  if (c.bad) return {};
  counts.locations = i;
  return out;
}

// References are read one after another as libheif reads them, whatever size each one's header
// declares: a reader that followed the sizes would see other references than the decoder. A
// reference whose ids run past the box keeps those that fit and ends the reading. Every one is
// counted; the first kMaxHeifListEntries that name an item are kept.
std::vector<ItemReference> read_iref(View p, HeifCounts& counts) {
  std::vector<ItemReference> out;
  if (p.size() < 12) return out;
  const size_t id_bytes = p[0] == 0 ? 2 : 4;
  Cursor c{p, 4};
  while (c.pos < p.size()) {
    const uint64_t size = c.read(4);
    if (c.bad || p.size() - c.pos < 4) break;
    const View type = p.subspan(c.pos, 4);
    c.pos += 4;
    if (size == 1) c.read(8);
    if (is_type(type, "uuid")) c.skip(16);
    const uint64_t from = c.read(id_bytes);
    const uint64_t n = c.read(2);
    if (c.bad) break;
    ++counts.references;
    const uint64_t whole = std::min<uint64_t>(n, (p.size() - c.pos) / id_bytes);
    const View ids = p.subspan(c.pos, size_t(whole) * id_bytes);
    c.pos += ids.size();
    const bool kept = is_type(type, "cdsc") || is_type(type, "dimg") || is_type(type, "auxl") ||
                      is_type(type, "prem");
    if (kept && whole > 0 && out.size() < kMaxHeifListEntries) {
      out.push_back({type, uint32_t(from), ids, id_bytes});
    }
    if (whole < n) break;
  }
  return out;
}

void read_ipma(View p, std::vector<PropertyAssociation>& out, HeifCounts& counts) {
  if (p.size() < 8) return;
  uint8_t version = p[0];
  bool wide = (p[3] & 1) != 0;
  Cursor c{p, 4};
  uint64_t count = c.read(4);
  counts.associations += count;
  // Past the bound, entries are counted and not read.
  if (counts.associations > kMaxHeifListEntries) return;
  std::vector<PropertyAssociation> read;
  for (uint64_t i = 0; i < count; ++i) {
    PropertyAssociation a;
    a.item_id = uint32_t(c.read(version == 0 ? 2 : 4));
    uint64_t n = c.read(1);
    for (uint64_t k = 0; k < n && !c.bad; ++k) {
      const uint64_t v = c.read(wide ? 2 : 1);
      const uint16_t link = wide ? uint16_t(v) : uint16_t((v & 0x80) << 8 | (v & 0x7F));
      a.property_indices.push_back(link & 0x7FFF);
      a.links.push_back(link);
    }
    if (c.bad) return;
    read.push_back(std::move(a));
  }
  out.insert(out.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
}

// Returns false when the whole reading must end with nothing.
bool read_meta(View meta, HeifMeta& m) {
  BoxWalk walk(meta.subspan(4));
  while (auto box = walk.next()) {
    View p = box->payload;
    if (is_type(box->type, "idat")) {
      m.idat = p;
    } else if (is_type(box->type, "iinf")) {
      m.items = read_iinf(p, m.counts);
    } else if (is_type(box->type, "iloc")) {
      m.locations = read_iloc(p, m.counts);
    } else if (is_type(box->type, "iprp")) {
      BoxWalk children(p);
      while (const auto child = children.next()) {
        if (is_type(child->type, "ipco")) {
          // Past the bound, properties are counted and not kept.
          m.properties.clear();
          m.counts.properties = 0;
          BoxWalk properties(child->payload);
          while (const auto property = properties.next()) {
            if (++m.counts.properties <= kMaxHeifListEntries) m.properties.push_back(*property);
          }
        }
        if (is_type(child->type, "ipma")) read_ipma(child->payload, m.associations, m.counts);
      }
    } else if (is_type(box->type, "iref")) {
      m.references = read_iref(p, m.counts);
    } else if (is_type(box->type, "pitm")) {
      if (p.size() < 4) return false;
      size_t id_bytes = p[0] == 0 ? 2 : 4;
      if (p.size() >= 4 + id_bytes) {
        m.primary = id_bytes == 2 ? be16(p, 4) : be32(p, 4);
      } else {
        m.primary.reset();
      }
    }
  }
  return true;
}

// The data of the item at `loc`, or its first `limit` bytes; nothing when an extent lies outside
// its source or the whole is over kMaxItemData.
std::optional<ByteVec> location_data(const HeifMeta& m, View file, const ItemLocation& loc,
                                     uint64_t limit = UINT64_MAX) {
  View source;
  if (loc.construction_method == 0) {
    source = file;
  } else if (loc.construction_method == 1) {
    source = m.idat;
  } else {
    return std::nullopt;
  }
  // Check every extent before copying anything.
  uint64_t total = 0;
  const bool fits = each_extent(loc, [&](const ItemExtent& e) {
    uint64_t start = loc.base_offset + e.offset;
    if (start < loc.base_offset) return false;
    uint64_t end = source.size();
    if (e.length != 0) {
      end = start + e.length;
      if (end < start) return false;
    }
    if (start > end || end > source.size()) return false;
    total += (end - start) * e.repeat;
    return total <= kMaxItemData;
  });
  if (!fits) return std::nullopt;
  ByteVec data;
  data.reserve(size_t(std::min(total, limit)));
  each_extent(loc, [&](const ItemExtent& e) {
    uint64_t start = loc.base_offset + e.offset;
    uint64_t end = e.length != 0 ? start + e.length : source.size();
    for (uint32_t r = 0; r < e.repeat && end > start && data.size() < limit; ++r) {
      const uint64_t take = std::min(end - start, limit - data.size());
      data.insert(data.end(), source.begin() + long(start), source.begin() + long(start + take));
    }
    return data.size() < limit;
  });
  return data;
}

std::optional<ByteVec> gather_item_data(const HeifMeta& m, View file, uint32_t item_id) {
  auto loc = std::find_if(m.locations.begin(), m.locations.end(),
                          [&](const ItemLocation& l) { return l.item_id == item_id; });
  if (loc == m.locations.end()) return std::nullopt;
  return location_data(m, file, *loc);
}

// Items of one kind that describe the primary picture (or no item at all), those referring to
// the primary item first. An item declared twice is one candidate: its data is the same.
std::vector<uint32_t> candidates(const HeifMeta& m, bool xmp) {
  // Each item that describes something, and whether the primary picture is among what it does.
  std::unordered_map<uint32_t, bool> describes_primary;
  for (const ItemReference& r : m.references) {
    if (!is_type(r.type, "cdsc")) continue;
    bool& to_primary = describes_primary[r.from_item];
    for (size_t i = 0; i < r.size() && m.primary && !to_primary; ++i) {
      to_primary = r.to(i) == *m.primary;
    }
  }
  std::vector<uint32_t> first, rest;
  std::unordered_set<uint32_t> seen;
  for (const ItemInfo& item : m.items) {
    bool match = xmp ? is_type(item.item_type, "mime") &&
                           std::string_view(reinterpret_cast<const char*>(item.content_type.data()),
                                            item.content_type.size()) == "application/rdf+xml"
                     : is_type(item.item_type, "Exif");
    if (!match || !seen.insert(item.item_id).second) continue;
    const auto described = describes_primary.find(item.item_id);
    if (described == describes_primary.end()) {
      rest.push_back(item.item_id);
    } else if (described->second) {
      first.push_back(item.item_id);
    }
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

bool tiff_magic(View b, size_t at) {
  if (b.size() < at + 4) return false;
  static const uint8_t le[4] = {0x49, 0x49, 0x2A, 0x00}, be[4] = {0x4D, 0x4D, 0x00, 0x2A};
  return std::memcmp(b.data() + at, le, 4) == 0 || std::memcmp(b.data() + at, be, 4) == 0;
}

std::optional<ByteVec> heif_exif(const HeifMeta& m, View file) {
  for (uint32_t id : candidates(m, false)) {
    auto data = gather_item_data(m, file, id);
    if (!data) continue;
    View d = *data;
    if (d.size() < 4) return std::nullopt;
    uint64_t at = 4 + uint64_t(be32(d, 0));
    if (at > d.size()) return std::nullopt;
    static const uint8_t marker[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (!tiff_magic(d, size_t(at))) {
      if (d.size() < 14 || std::memcmp(d.data() + 4, marker, 6) != 0 || !tiff_magic(d, 10)) {
        return std::nullopt;
      }
      at = 10;
    }
    // Drop the prefix in place rather than copying the block again.
    data->erase(data->begin(), data->begin() + long(at));
    return data;
  }
  return std::nullopt;
}

std::optional<ByteVec> heif_xmp(const HeifMeta& m, View file) {
  for (uint32_t id : candidates(m, true)) {
    if (auto data = gather_item_data(m, file, id)) return data;
  }
  return std::nullopt;
}

std::optional<ByteVec> heif_icc(const HeifMeta& m) {
  auto profile = [](const Box& prop) -> std::optional<ByteVec> {
    if (!is_type(prop.type, "colr") || prop.payload.size() <= 4) return std::nullopt;
    View kind = prop.payload.first(4);
    if (!is_type(kind, "prof") && !is_type(kind, "rICC")) return std::nullopt;
    return ByteVec(prop.payload.begin() + 4, prop.payload.end());
  };
  if (m.primary) {
    for (const PropertyAssociation& a : m.associations) {
      if (a.item_id != *m.primary) continue;
      for (uint16_t index : a.property_indices) {
        if (index == 0 || index > m.properties.size()) continue;
        if (auto p = profile(m.properties[index - 1])) return p;
      }
    }
  }
  for (const Box& prop : m.properties) {
    if (auto p = profile(prop)) return p;
  }
  return std::nullopt;
}

// Where the data of the item at `loc` lies in the file, extent by extent; false when an extent
// lies outside its source or is built some other way than from the file or its idat box.
bool item_ranges(const HeifMeta& m, View file, const ItemLocation& loc, HeifItem& item) {
  uint64_t shift = 0;
  View source = file;
  if (loc.construction_method == 1) {
    source = m.idat;
    shift = m.idat.empty() ? 0 : uint64_t(m.idat.data() - file.data());
  } else if (loc.construction_method != 0) {
    return false;
  }
  return each_extent(loc, [&](const ItemExtent& e) {
    item.extents += e.repeat;
    const uint64_t start = loc.base_offset + e.offset;
    if (start < loc.base_offset || start > source.size()) return false;
    const uint64_t end = e.length != 0 ? start + e.length : source.size();
    if (end < start || end > source.size()) return false;
    // An item in more pieces than the bound is refused wherever it is read: its ranges are not
    // needed.
    if (end == start || item.extents > kMaxHeifListEntries) return true;
    // An extent read more than once is given twice: its bytes serve more than one place.
    for (uint32_t r = 0; r < std::min<uint32_t>(e.repeat, 2); ++r) {
      item.data.push_back({shift + start, shift + end});
    }
    return true;
  });
}

// The name of a box that the meta box (or its iprp box) holds more than once, or of the meta box
// itself when the file holds more than one at its top level. Readers differ in which of several
// they take, so a check on one of them would not hold for the other.
std::string repeated_box(View file) {
  int metas = 0;
  std::optional<Box> meta;
  BoxWalk top(file);
  while (auto box = top.next()) {
    if (!is_type(box->type, "meta")) continue;
    if (++metas > 1) return "meta";
    meta = box;
  }
  if (!meta || meta->payload.size() < 4) return {};
  auto repeated = [](View space, std::initializer_list<std::string_view> types) -> std::string {
    std::vector<std::string_view> seen;
    BoxWalk walk(space);
    while (const auto b = walk.next()) {
      for (std::string_view t : types) {
        if (!is_type(b->type, t)) continue;
        if (std::find(seen.begin(), seen.end(), t) != seen.end()) return std::string(t);
        seen.push_back(t);
      }
    }
    return {};
  };
  if (auto r = repeated(meta->payload.subspan(4), {"pitm", "iinf", "iloc", "iref", "iprp", "idat"});
      !r.empty()) {
    return r;
  }
  BoxWalk children(meta->payload.subspan(4));
  while (const auto b = children.next()) {
    if (!is_type(b->type, "iprp")) continue;
    if (auto r = repeated(b->payload, {"ipco", "ipma"}); !r.empty()) return r;
  }
  return {};
}

FileRange range_in(View file, View part) {
  const uint64_t at = uint64_t(part.data() - file.data());
  return {at, at + part.size()};
}

// The boxes libheif looks for: the last ftyp of the top level, and in the first meta box its first
// hdlr and whether it has the others.
HeifBoxes find_boxes(View file) {
  HeifBoxes found;
  std::optional<Box> meta;
  BoxWalk top(file);
  while (auto box = top.next()) {
    if (is_type(box->type, "ftyp")) found.ftyp = range_in(file, box->whole);
    if (is_type(box->type, "meta") && !meta) meta = box;
  }
  if (!meta || meta->payload.size() < 4) return found;
  found.meta = true;
  BoxWalk children(meta->payload.subspan(4));
  while (const auto b = children.next()) {
    if (is_type(b->type, "hdlr") && !found.hdlr) found.hdlr = range_in(file, b->whole);
    found.pitm |= is_type(b->type, "pitm");
    found.iinf |= is_type(b->type, "iinf");
    found.iloc |= is_type(b->type, "iloc");
    found.iref |= is_type(b->type, "iref");
    if (!is_type(b->type, "iprp")) continue;
    found.iprp = true;
    BoxWalk properties(b->payload);
    while (const auto c = properties.next()) {
      found.ipco |= is_type(c->type, "ipco");
      found.ipma |= is_type(c->type, "ipma");
    }
  }
  return found;
}

// The file's first top-level meta box, read.
std::optional<HeifMeta> read_file_meta(std::span<const uint8_t> file) {
  BoxWalk walk(file);
  while (auto box = walk.next()) {
    if (!is_type(box->type, "meta")) continue;
    HeifMeta m;
    if (box->payload.size() < 4 || !read_meta(box->payload, m)) return std::nullopt;
    return m;
  }
  return std::nullopt;
}

std::string type_name(View type) {
  return type.size() == 4 ? std::string(reinterpret_cast<const char*>(type.data()), 4)
                          : std::string();
}

}  // namespace

HeifLayout read_heif_layout(std::span<const uint8_t> file) {
  HeifLayout layout;
  layout.repeated_box = repeated_box(file);
  layout.boxes = find_boxes(file);
  const std::optional<HeifMeta> read = read_file_meta(file);
  if (!read) return layout;
  layout.counts = read->counts;
  const HeifCounts& n = read->counts;
  if (!read->primary || std::max({n.items, n.locations, n.references, n.associations,
                                  n.properties}) > kMaxHeifListEntries) {
    return layout;
  }
  const HeifMeta& m = *read;
  layout.primary = m.primary;
  for (const Box& b : m.properties) layout.property_boxes.push_back(range_in(file, b.whole));
  for (const ItemInfo& i : m.items) {
    const auto [at, first] = layout.items.try_emplace(i.item_id);
    if (!first) continue;
    HeifItem& it = at->second;
    it.id = i.item_id;
    it.type = type_name(i.item_type);
    it.declaration = range_in(file, i.box);
    it.hidden = (i.flags & 1) != 0;
  }
  // References come one box at a time: an item's first dimg box gives its tiles, and every auxl
  // box makes it a plane of the items it names. A reference from an item the file does not
  // declare serves no picture.
  std::unordered_set<uint32_t> derived;
  for (const ItemReference& r : m.references) {
    if (is_type(r.type, "cdsc")) continue;
    const bool first_dimg = is_type(r.type, "dimg") && derived.insert(r.from_item).second;
    const auto from = layout.items.find(r.from_item);
    if (from == layout.items.end()) continue;
    HeifReference ref{type_name(r.type), r.from_item, {}};
    ref.to.reserve(r.size());
    for (size_t i = 0; i < r.size(); ++i) ref.to.push_back(r.to(i));
    if (first_dimg) {
      from->second.derived_from = ref.to;
    } else if (ref.type == "auxl") {
      for (const uint32_t to : ref.to) {
        if (const auto plane_of = layout.items.find(to); plane_of != layout.items.end()) {
          plane_of->second.auxiliaries.push_back(ref.from);
        }
      }
    }
    layout.references.push_back(std::move(ref));
  }
  // An item's first association gives its properties; its sides are those of its last ispe
  // there, as libheif reads them.
  constexpr size_t kMaxKept = 16;  // past these, one entry of type "more" stands for the rest
  std::unordered_set<uint32_t> associated;
  for (const PropertyAssociation& a : m.associations) {
    auto found = layout.items.find(a.item_id);
    if (found == layout.items.end() || !associated.insert(a.item_id).second) continue;
    HeifItem& it = found->second;
    it.associated = true;
    it.property_links = a.links;
    for (uint16_t index : a.property_indices) {
      if (index == 0 || index > m.properties.size()) continue;
      const Box& prop = m.properties[index - 1];
      if (is_type(prop.type, "ispe") && prop.payload.size() >= 12) {
        it.sides = std::pair{be32(prop.payload, 4), be32(prop.payload, 8)};
      }
      if (it.properties.size() > kMaxKept) continue;
      if (it.properties.size() == kMaxKept) {
        it.properties.push_back({"more", 0, {}});
        continue;
      }
      it.properties.push_back({type_name(prop.type),
                               prop.payload.empty() ? uint8_t(0) : prop.payload[0],
                               range_in(file, prop.payload)});
    }
  }
  if (auto it = layout.items.find(*m.primary); it != layout.items.end()) {
    layout.sides = it->second.sides;
  }
  // An item's data comes from its first location.
  for (const ItemLocation& loc : m.locations) {
    auto found = layout.items.find(loc.item_id);
    if (found == layout.items.end() || found->second.located) continue;
    HeifItem& it = found->second;
    it.located = true;
    it.data_readable = item_ranges(m, file, loc, it);
    if (it.type != "grid") continue;
    // The descriptor: version, flags (bit 0: 32-bit sides), rows - 1, columns - 1, sides.
    HeifGrid& grid = it.grid.emplace();
    auto data = location_data(m, file, loc, 12);
    if (data && data->size() >= 8 && (*data)[0] == 0) {
      const bool wide = ((*data)[1] & 1) != 0;
      Cursor c{*data, 2};
      grid.rows = uint32_t(c.read(1)) + 1;
      grid.columns = uint32_t(c.read(1)) + 1;
      grid.width = uint32_t(c.read(wide ? 4 : 2));
      grid.height = uint32_t(c.read(wide ? 4 : 2));
      grid.readable = !c.bad;
    }
  }
  for (auto& [id, it] : layout.items) {
    if (it.type == "grid" && !it.grid) it.grid.emplace();
  }
  return layout;
}

bool is_heif(std::span<const uint8_t> file) {
  if (file.size() < 8) return false;
  auto box = BoxWalk(file).next();
  if (!box || !is_type(box->type, "ftyp") || box->payload.size() < 8) return false;
  // The major brand, then the compatible ones.
  const View p = box->payload;
  auto any = [&](std::initializer_list<std::string_view> names) {
    auto named = [&](View brand) {
      return std::ranges::any_of(names, [&](std::string_view n) { return is_type(brand, n); });
    };
    if (named(p.first(4))) return true;
    for (size_t at = 8; at + 4 <= p.size(); at += 4) {
      if (named(p.subspan(at, 4))) return true;
    }
    return false;
  };
  if (any({"heic", "heix", "heim", "heis", "hevc", "hevx", "hevm", "hevs"})) return true;
  if (any({"avif", "avis"})) return false;
  return any({"mif1", "msf1"});
}

ImageMetadata read_heif_metadata(std::span<const uint8_t> file) {
  const std::optional<HeifMeta> m = read_file_meta(file);
  if (!m) return {};
  return ImageMetadata{heif_exif(*m, file), heif_icc(*m), heif_xmp(*m, file)};
}

}  // namespace bw
