// The checks made on a HEIF container before libheif reads it, and the container written from
// what they passed, which is all libheif is given to read.

#include "formats/heic/container.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/image.hpp"
#include "core/strfmt.hpp"
#include "formats/heic/coded_sides.hpp"

namespace bw {

std::string heic_result_code(const heif_error& e) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x",
                (uint32_t(uint16_t(e.code)) << 16) | uint32_t(uint16_t(e.subcode)));
  return buf;
}

std::string heic_call_failed(const heif_error& e) {
  // Only a codec or feature this libheif has no decoder for is a missing codec; a decoder plugin
  // that ran and failed (heif_error_Decoder_plugin_error) met damaged data.
  const bool missing =
      e.code == heif_error_Unsupported_feature && e.subcode == heif_suberror_Unsupported_codec;
  std::string msg = e.message != nullptr ? e.message : "";
  return strfmt("{}: {} {}", missing ? "heic-no-codec" : "heic-failed", heic_result_code(e), msg);
}

std::string heic_refused(heif_suberror_code sub, const std::string& why) {
  return heic_call_failed(heif_error{heif_error_Invalid_input, sub, why.c_str()});
}

bool heic_side_out_of_range(int64_t w, int64_t h) {
  return w < 1 || h < 1 || w > Image::kMaxSide || h > Image::kMaxSide;
}

std::string heic_side_text(int64_t w, int64_t h) {
  return strfmt("image side is out of range: {} × {} (limit {})", w, h, Image::kMaxSide);
}

const HeifItem* find_item(const HeifLayout& layout, uint32_t id) {
  auto it = layout.items.find(id);
  return it == layout.items.end() ? nullptr : &it->second;
}

std::optional<std::pair<uint32_t, uint32_t>> heic_tile_sides(const HeifLayout& layout,
                                                             const HeifItem& grid) {
  const HeifItem* first = find_item(layout, grid.derived_from.front());
  return first != nullptr ? first->sides : std::nullopt;
}

namespace {

// Whether any byte of the file is read twice for these items, by one item or by two.
bool overlaps(const std::vector<const HeifItem*>& items) {
  std::vector<FileRange> ranges;
  for (const HeifItem* item : items)
    ranges.insert(ranges.end(), item->data.begin(), item->data.end());
  std::sort(ranges.begin(), ranges.end(),
            [](const FileRange& a, const FileRange& b) { return a.begin < b.begin; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].begin < ranges[i - 1].end) return true;
  }
  return false;
}

// Items libheif decodes from the items they name: a grid of tiles, an identity (a transformed
// copy) and an overlay. It decodes each item as often as it is named.
bool is_derived(const HeifItem& item) {
  return item.type == "grid" || item.type == "iden" || item.type == "iovl";
}

// An item the file declares (in iinf), and one libheif holds as a picture. A derived item naming
// anything else trips an assertion inside libheif instead of an error.
bool is_declared(const HeifItem& item) { return !item.type.empty(); }
bool is_picture(const HeifItem& item) {
  return is_derived(item) || item.type == "hvc1" || item.type == "av01";
}

// libheif follows derived items, and the alpha planes of what it decodes, by recursion: a long
// chain of them runs it out of stack.
constexpr size_t kMaxDerivation = 8;

// A grid's own checks that need no more than its descriptor and its tile count.
std::optional<std::string> check_grid_shape(const HeifItem& item) {
  const HeifGrid& grid = *item.grid;
  if (!grid.readable) {
    return heic_refused(heif_suberror_Invalid_grid_data, "the grid descriptor cannot be read");
  }
  if (heic_side_out_of_range(grid.width, grid.height)) {
    return heic_side_text(grid.width, grid.height);
  }
  if (item.derived_from.size() != uint64_t(grid.rows) * grid.columns) {
    return heic_refused(heif_suberror_Missing_grid_images,
                        strfmt("the grid has {} tiles for {} × {}", item.derived_from.size(),
                               grid.columns, grid.rows));
  }
  return std::nullopt;
}

std::string reused(const HeifItem& by) {
  return heic_refused(
      heif_suberror_Invalid_grid_data,
      by.grid ? "the grid uses a tile more than once" : "the picture uses an item more than once");
}

// Follows the primary picture's derived items down to its coded tiles, and from every item met
// to its auxiliary planes and their own items. Every item must be reached once: one tile's bytes
// back one tile of one picture, through however many derived items.
std::expected<HeicDerivation, std::string> follow_derivation(const HeifLayout& layout) {
  HeicDerivation d;
  if (!layout.primary) return d;
  const HeifItem* primary = find_item(layout, *layout.primary);
  if (primary == nullptr || !is_picture(*primary)) return d;
  struct Step {
    const HeifItem* item;
    size_t depth;
  };
  std::vector<Step> stack{{primary, 1}};
  std::unordered_set<uint32_t> reached{primary->id};
  d.reached.push_back(primary);
  if (!is_derived(*primary)) d.tiles.push_back(primary);
  while (!stack.empty()) {
    const auto [item, depth] = stack.back();
    stack.pop_back();
    if (item->grid) {
      if (auto bad = check_grid_shape(*item)) return std::unexpected(*bad);
      d.grids.push_back(item);
    }
    if (item->type == "iovl") d.overlays.push_back(item);
    // libheif holds as an auxiliary plane only a picture; it decodes the alpha plane of each
    // picture it decodes, tiles and planes included.
    for (const uint32_t id : item->auxiliaries) {
      const HeifItem* aux = find_item(layout, id);
      if (aux == nullptr || !is_picture(*aux)) continue;
      if (!reached.insert(id).second) return std::unexpected(reused(*item));
      if (depth >= kMaxDerivation) {
        return std::unexpected(heic_refused(
            heif_suberror_Invalid_grid_data,
            strfmt("the picture's auxiliary planes are nested more than {} deep", kMaxDerivation)));
      }
      d.reached.push_back(aux);
      if (!is_derived(*aux)) d.tiles.push_back(aux);
      stack.push_back({aux, depth + 1});
    }
    // Pushed in reverse, so that tiles are taken in reference order.
    for (auto id = item->derived_from.rbegin(); id != item->derived_from.rend(); ++id) {
      if (!reached.insert(*id).second) return std::unexpected(reused(*item));
      const HeifItem* next = find_item(layout, *id);
      if (next == nullptr || !is_declared(*next)) {
        return std::unexpected(
            heic_refused(heif_suberror_Nonexisting_item_referenced,
                         strfmt("the picture names item {}, which the file does not hold", *id)));
      }
      if (!is_picture(*next)) {
        return std::unexpected(
            heic_refused(heif_suberror_Nonexisting_item_referenced,
                         strfmt("the picture names item {}, which is not a picture", *id)));
      }
      d.reached.push_back(next);
      if (!is_derived(*next)) {
        d.tiles.push_back(next);
        if (!next->auxiliaries.empty()) stack.push_back({next, depth + 1});
        continue;
      }
      if (depth >= kMaxDerivation) {
        return std::unexpected(heic_refused(
            heif_suberror_Invalid_grid_data,
            strfmt("the picture is derived through more than {} items", kMaxDerivation)));
      }
      stack.push_back({next, depth + 1});
    }
  }
  // libheif holds a plane without an ispe apart from its picture (it counts no alpha for it)
  // and sizes pictures by it: every item reached declares its sides.
  for (const HeifItem* item : d.reached) {
    if (!item->sides) {
      return std::unexpected(
          heic_refused(heif_suberror_Invalid_image_size,
                       strfmt("the picture's item {} declares no size (ispe)", item->id)));
    }
  }
  return d;
}

std::optional<std::string> check_counts(const HeifCounts& n) {
  const std::pair<uint64_t, const char*> lists[] = {
      {n.items, "items"},
      {n.locations, "item locations"},
      {n.references, "item references"},
      {n.associations, "property associations"},
      {n.properties, "properties"},
  };
  for (const auto& [count, what] : lists) {
    if (count > kMaxHeifListEntries) {
      return heic_refused(
          heif_suberror_Security_limit_exceeded,
          strfmt("the file declares {} {}, more than {}", count, what, kMaxHeifListEntries));
    }
  }
  return std::nullopt;
}

// libheif sizes a grid's picture from the grid descriptor, not from the ispe that the handle
// reports, and decodes every tile it names: check both before anything is decoded.
std::optional<std::string> check_grid_tiles(const HeifLayout& layout, const HeifItem& item) {
  const HeifGrid& grid = *item.grid;
  // Tiles are placed by the first tile's size; the last row and column may overhang the picture,
  // but not lie wholly outside it.
  const auto first = heic_tile_sides(layout, item);
  if (!first || uint64_t(grid.columns) * first->first < grid.width ||
      uint64_t(grid.rows) * first->second < grid.height) {
    return heic_refused(heif_suberror_Invalid_grid_data,
                        "the grid's tiles do not cover its picture");
  }
  if (heic_side_out_of_range(first->first, first->second)) {
    return heic_side_text(first->first, first->second);
  }
  if (uint64_t(grid.columns - 1) * first->first >= grid.width ||
      uint64_t(grid.rows - 1) * first->second >= grid.height) {
    return heic_refused(heif_suberror_Invalid_grid_data, "the grid has tiles outside its picture");
  }
  return std::nullopt;
}

std::optional<std::string> check_derivation(const HeifLayout& layout, const HeicDerivation& d) {
  // libheif composes an overlay from each picture's declared sides, not its decoded ones, and
  // reads past a picture that decodes smaller: overlays are not opened.
  if (!d.overlays.empty()) {
    return heic_refused(
        heif_suberror_Unsupported_data_version,
        strfmt("the picture is an overlay (item {}), which is not opened", d.overlays.front()->id));
  }
  for (const HeifItem* grid : d.grids) {
    if (auto bad = check_grid_tiles(layout, *grid)) return bad;
  }
  return std::nullopt;
}

// libheif reads every item's data when it opens a file, and copies the list of every location
// each time: the data read must lie in the file, once, and the list stay short. One extent an
// item is the rule (a 30000 × 30000 grid with an alpha plane of 512-pixel tiles has about 7000);
// the bound is that of the lists, so the copies cost no more than those of a legitimate grid.
constexpr uint64_t kMaxExtents = kMaxHeifListEntries;

std::optional<std::string> check_data(const std::vector<const HeifItem*>& items) {
  uint64_t extents = 0;
  for (const HeifItem* item : items) {
    if (item->located && !item->data_readable) {
      return heic_refused(heif_suberror_End_of_data,
                          strfmt("the data of item {} lies outside the file", item->id));
    }
    extents += item->extents;
  }
  if (extents > kMaxExtents) {
    return heic_refused(
        heif_suberror_Security_limit_exceeded,
        strfmt("the picture's items are located in {} pieces, more than {}", extents, kMaxExtents));
  }
  if (overlaps(items)) {
    return heic_refused(heif_suberror_Invalid_grid_data,
                        "the picture's items use some bytes of the file more than once");
  }
  return std::nullopt;
}

// What a coded item is to the picture, for the texts of refusals.
struct Roles {
  std::unordered_set<uint32_t> tiles, planes;
};
Roles item_roles(const HeicDerivation& d) {
  Roles r;
  for (const HeifItem* grid : d.grids) {
    r.tiles.insert(grid->derived_from.begin(), grid->derived_from.end());
  }
  for (const HeifItem* item : d.reached) {
    r.planes.insert(item->auxiliaries.begin(), item->auxiliaries.end());
  }
  return r;
}

// libheif decodes each coded picture at the sides its parameter sets declare, whatever its ispe
// says, and places and sizes what it decoded by the ispe: a grid's tiles, pasted on several
// threads, overlap in an order that differs from one decode to the next or leave pixels
// unwritten, and a plane of other sides than its picture is decoded whole before the picture's
// conversion fails. Every coded item written is held to its ispe before anything is decoded (an
// AV1 one's frames to its sequence header too, for the decoder outputs a frame at the sides its
// header overrides them with, and an item of several frames may override in any of them), and
// one whose sides its decoder's output cannot be known from is refused. An item without its
// decoder configuration, or whose parameter sets declare no sides, is left to libheif, which
// refuses it before any picture is made.
std::optional<std::string> check_coding(std::span<const uint8_t> file, const HeifLayout& layout,
                                        const HeicDerivation& d) {
  const Roles roles = item_roles(d);
  // The grids' tiles in their order first, then the other coded items.
  std::vector<const HeifItem*> coded_items;
  for (const HeifItem* grid : d.grids) {
    for (const uint32_t id : grid->derived_from) coded_items.push_back(find_item(layout, id));
  }
  for (const HeifItem* item : d.tiles) {
    if (!roles.tiles.contains(item->id)) coded_items.push_back(item);
  }
  for (const HeifItem* item : coded_items) {
    if (item->type != "hvc1" && item->type != "av01") continue;
    const bool tile = roles.tiles.contains(item->id);
    const std::string role =
        tile                              ? strfmt("the grid's tile (item {})", item->id)
        : item->id == layout.primary      ? strfmt("the picture (item {})", item->id)
        : roles.planes.contains(item->id) ? strfmt("the auxiliary plane (item {})", item->id)
                                          : strfmt("the picture's item {}", item->id);
    const heif_suberror_code sub =
        tile ? heif_suberror_Invalid_grid_data : heif_suberror_Invalid_image_size;
    const std::string_view config_type = item->type == "hvc1" ? "hvcC" : "av1C";
    const auto config = std::ranges::find_if(item->properties, [&](const HeifProperty& p) {
      return p.type == config_type || p.type == "more";
    });
    if (config == item->properties.end()) continue;
    if (config->type == "more") {
      return heic_refused(sub, strfmt("the coded sides of {} cannot be known: its {} lies past the "
                                      "first 16 of its properties",
                                      role, config_type));
    }
    std::vector<std::span<const uint8_t>> pieces;
    for (const FileRange& r : item->data) pieces.push_back(file.subspan(r.begin, r.size()));
    const auto coded = coded_sides(
        item->type, file.subspan(config->payload.begin, config->payload.size()), pieces);
    if (!coded) {
      return heic_refused(sub,
                          strfmt("the coded sides of {} cannot be known: {}", role, coded.error()));
    }
    if (!*coded) continue;
    if (const auto sequence = (*coded)->sequence) {
      return heic_refused(
          sub, strfmt("{} is coded {} × {} by its frame header, not the {} × {} its sequence "
                      "header declares",
                      role, (*coded)->width, (*coded)->height, sequence->first, sequence->second));
    }
    const auto [w, h] = *item->sides;
    if ((*coded)->width != w || (*coded)->height != h) {
      return heic_refused(sub, strfmt("{} is coded {} × {}, not the {} × {} its ispe declares",
                                      role, (*coded)->width, (*coded)->height, w, h));
    }
  }
  return std::nullopt;
}

// --- The container written from the checked layout.

using Bytes = std::vector<uint8_t>;

void put(Bytes& b, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

// Opens a box whose size is set by close().
size_t open_box(Bytes& b, std::string_view type, int version = -1, uint32_t flags = 0) {
  const size_t at = b.size();
  put(b, 0, 4);
  b.insert(b.end(), type.begin(), type.end());
  if (version >= 0) put(b, uint32_t(version) << 24 | flags, 4);
  return at;
}
void close_box(Bytes& b, size_t at) {
  const uint64_t size = b.size() - at;
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(size >> (24 - 8 * i));
}

// A box of the file copied whole, under a plain header of its true size (a box of the file may
// run "to the end" or carry a 64-bit size, which would mean something else in its new place).
// Returns where its payload begins.
size_t copy_box(Bytes& b, std::span<const uint8_t> file, FileRange box) {
  const uint8_t* at = file.data() + box.begin;
  const uint32_t declared =
      uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
  const size_t header = declared == 1 ? 16 : 8;
  const uint64_t payload = box.size() - header;
  if (payload + 8 > UINT32_MAX) {
    put(b, 1, 4);
    b.insert(b.end(), at + 4, at + 8);
    put(b, payload + 16, 8);
  } else {
    put(b, payload + 8, 4);
    b.insert(b.end(), at + 4, at + 8);
  }
  const size_t payload_at = b.size();
  b.insert(b.end(), at + header, at + box.size());
  return payload_at;
}

// The items written: those reached, or else the primary's declaration alone, so that libheif
// refuses a primary that is no picture in its own words (it still reads that one's data when it
// opens the file, so the data is checked as a reached item's is).
std::vector<const HeifItem*> written_items(const HeifLayout& layout, const HeicDerivation& d) {
  std::vector<const HeifItem*> items = d.reached;
  if (items.empty() && layout.primary) {
    if (const HeifItem* p = find_item(layout, *layout.primary); p && is_declared(*p)) {
      items.push_back(p);
    }
  }
  return items;
}

// What the writers of the meta box's boxes share: the items written, in id order as libheif
// holds them, and the width of item ids.
struct Written {
  std::span<const uint8_t> file;
  const HeifLayout& layout;
  std::vector<const HeifItem*> items;
  std::unordered_set<uint32_t> ids;
  bool wide_ids = false;
  int id_bytes() const { return wide_ids ? 4 : 2; }
};

Written written_of(std::span<const uint8_t> file, const HeifLayout& layout,
                   const std::vector<const HeifItem*>& to_write) {
  Written w{file, layout, to_write, {}, layout.primary && *layout.primary > 0xFFFF};
  std::sort(w.items.begin(), w.items.end(),
            [](const HeifItem* a, const HeifItem* b) { return a->id < b->id; });
  for (const HeifItem* it : w.items) {
    w.ids.insert(it->id);
    w.wide_ids |= it->id > 0xFFFF;
  }
  return w;
}

void write_pitm(Bytes& b, const Written& w) {
  const size_t pitm = open_box(b, "pitm", w.wide_ids ? 1 : 0);
  put(b, *w.layout.primary, w.id_bytes());
  close_box(b, pitm);
}

void write_iinf(Bytes& b, const Written& w) {
  const size_t iinf = open_box(b, "iinf", 0);
  put(b, w.items.size(), 2);
  for (const HeifItem* it : w.items) {
    const size_t payload = copy_box(b, w.file, it->declaration);
    // Only the primary keeps its own flag: the tiles are decoded by their own handles.
    if (it->id != w.layout.primary && b.size() > payload + 3) b[payload + 3] &= uint8_t(~1u);
  }
  close_box(b, iinf);
}

// Returns where each extent's file offset is written, for point_into_mdat.
std::vector<size_t> write_iloc(Bytes& b, const Written& w) {
  std::vector<size_t> offsets;
  const size_t iloc = open_box(b, "iloc", w.wide_ids ? 2 : 0);
  put(b, 0x8800, 2);  // 8-byte offsets and lengths, no base offset
  size_t count = 0;
  for (const HeifItem* it : w.items) count += it->located ? 1 : 0;
  put(b, count, w.wide_ids ? 4 : 2);
  for (const HeifItem* it : w.items) {
    if (!it->located) continue;
    put(b, it->id, w.id_bytes());
    if (w.wide_ids) put(b, 0, 2);  // construction method 0: from this file
    put(b, 0, 2);                  // data reference: this file
    put(b, it->data.size(), 2);
    for (const FileRange& r : it->data) {
      offsets.push_back(b.size());
      put(b, r.begin, 8);
      put(b, r.size(), 8);
    }
  }
  close_box(b, iloc);
  return offsets;
}

// References, in the file's order: an item's first dimg box, which is the one libheif follows;
// the planes' auxl boxes that name a written item (or more than one item, which libheif refuses
// in its own words); prem boxes between written items. No box when none is kept.
void write_iref(Bytes& b, const Written& w) {
  Bytes iref;
  std::unordered_set<uint32_t> derived;
  for (const HeifReference& r : w.layout.references) {
    if (!w.ids.contains(r.from)) continue;
    const bool all_written =
        std::ranges::all_of(r.to, [&](uint32_t id) { return w.ids.contains(id); });
    bool keep = false;
    if (r.type == "dimg") {
      keep = derived.insert(r.from).second;
    } else if (r.type == "auxl") {
      keep = r.to.size() != 1 || all_written;
    } else if (r.type == "prem") {
      keep = all_written;
    }
    if (!keep) continue;
    const size_t at = open_box(iref, r.type);
    put(iref, r.from, w.id_bytes());
    put(iref, r.to.size(), 2);
    for (const uint32_t to : r.to) put(iref, to, w.id_bytes());
    close_box(iref, at);
  }
  if (iref.empty()) return;
  const size_t at = open_box(b, "iref", w.wide_ids ? 1 : 0);
  b.insert(b.end(), iref.begin(), iref.end());
  close_box(b, at);
}

// Each property a written item names, once, in the file's order, and the items' associations
// renumbered to them.
void write_iprp(Bytes& b, const Written& w) {
  const size_t iprp = open_box(b, "iprp");
  const size_t count = w.layout.property_boxes.size();
  std::vector<uint32_t> renumbered(count + 1, 0);
  for (const HeifItem* it : w.items) {
    for (const uint16_t link : it->property_links) {
      const uint16_t index = link & 0x7FFF;
      if (index != 0 && index <= count) renumbered[index] = 1;
    }
  }
  uint32_t next = 0;
  for (size_t i = 1; i <= count; ++i) {
    if (renumbered[i] != 0) renumbered[i] = ++next;
  }
  if (w.layout.boxes.ipco) {
    const size_t ipco = open_box(b, "ipco");
    for (size_t i = 1; i <= count; ++i) {
      if (renumbered[i] != 0) copy_box(b, w.file, w.layout.property_boxes[i - 1]);
    }
    close_box(b, ipco);
  }
  if (w.layout.boxes.ipma) {
    // An index that names no property stays one, for libheif to refuse in its own words.
    const uint32_t missing = next + 1;
    const bool wide_links = missing > 0x7F;
    const size_t ipma = open_box(b, "ipma", w.wide_ids ? 1 : 0, wide_links ? 1 : 0);
    size_t entries = 0;
    for (const HeifItem* it : w.items) entries += it->associated ? 1 : 0;
    put(b, entries, 4);
    for (const HeifItem* it : w.items) {
      if (!it->associated) continue;
      put(b, it->id, w.id_bytes());
      put(b, it->property_links.size(), 1);
      for (const uint16_t link : it->property_links) {
        const uint16_t index = link & 0x7FFF;
        const uint32_t to = index == 0 ? 0 : index <= count ? renumbered[index] : missing;
        const bool essential = (link & 0x8000) != 0;
        if (wide_links) {
          put(b, (essential ? 0x8000u : 0u) | to, 2);
        } else {
          put(b, (essential ? 0x80u : 0u) | to, 1);
        }
      }
    }
    close_box(b, ipma);
  }
  close_box(b, iprp);
}

// The file follows the header as the payload of an mdat box: the extents written as offsets
// into the file become offsets into the container.
void point_into_mdat(Bytes& b, const std::vector<size_t>& offsets) {
  const uint64_t data_at = b.size() + 16;
  for (const size_t at : offsets) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | b[at + size_t(i)];
    v += data_at;
    for (int i = 0; i < 8; ++i) b[at + size_t(i)] = uint8_t(v >> (56 - 8 * i));
  }
}

Bytes write_container(std::span<const uint8_t> file, const HeifLayout& layout,
                      const std::vector<const HeifItem*>& to_write) {
  const Written w = written_of(file, layout, to_write);
  Bytes b;
  if (layout.boxes.ftyp) copy_box(b, file, *layout.boxes.ftyp);
  if (layout.boxes.meta) {
    const size_t meta = open_box(b, "meta", 0);
    if (layout.boxes.hdlr) copy_box(b, file, *layout.boxes.hdlr);
    if (layout.boxes.pitm && layout.primary) write_pitm(b, w);
    if (layout.boxes.iinf) write_iinf(b, w);
    std::vector<size_t> offsets;
    if (layout.boxes.iloc) offsets = write_iloc(b, w);
    write_iref(b, w);
    if (layout.boxes.iprp) write_iprp(b, w);
    close_box(b, meta);
    point_into_mdat(b, offsets);
  }
  put(b, 1, 4);
  b.insert(b.end(), {'m', 'd', 'a', 't'});
  put(b, 16 + file.size(), 8);
  return b;
}

}  // namespace

std::expected<HeicContainer, std::string> read_heic_container(std::span<const uint8_t> file) {
  auto layout = std::make_unique<HeifLayout>(read_heif_layout(file));
  if (!layout->repeated_box.empty()) {
    return std::unexpected(
        heic_refused(heif_suberror_Unspecified,
                     strfmt("the file holds more than one {} box", layout->repeated_box)));
  }
  if (auto bad = check_counts(layout->counts)) return std::unexpected(*bad);
  auto derivation = follow_derivation(*layout);
  if (!derivation) return std::unexpected(derivation.error());
  if (auto bad = check_derivation(*layout, *derivation)) return std::unexpected(*bad);
  std::vector<const HeifItem*> written = written_items(*layout, *derivation);
  if (auto bad = check_data(written)) return std::unexpected(*bad);
  if (auto bad = check_coding(file, *layout, *derivation)) return std::unexpected(*bad);
  HeicContainer c{file, nullptr, std::move(*derivation), std::move(written), {}};
  c.header = write_container(file, *layout, c.written);
  c.layout = std::move(layout);
  return c;
}

HeicSource::HeicSource(const HeicContainer& container)
    : header_(container.header), file_(container.file) {}

heif_error HeicSource::open(heif_context* ctx) {
  pos_ = 0;
  return heif_context_read_from_reader(ctx, &reader_, this, nullptr);
}

const heif_reader HeicSource::reader_ = [] {
  heif_reader r{};
  r.reader_api_version = 1;
  r.get_position = [](void* self) { return int64_t(static_cast<HeicSource*>(self)->pos_); };
  r.read = [](void* data, size_t size, void* self) {
    auto& s = *static_cast<HeicSource*>(self);
    const uint64_t total = s.header_.size() + s.file_.size();
    if (s.pos_ > total || size > total - s.pos_) return 1;
    auto* out = static_cast<uint8_t*>(data);
    if (s.pos_ < s.header_.size()) {
      const size_t n = std::min<uint64_t>(size, s.header_.size() - s.pos_);
      std::memcpy(out, s.header_.data() + s.pos_, n);
      out += n;
      s.pos_ += n;
      size -= n;
    }
    if (size > 0) {
      std::memcpy(out, s.file_.data() + (s.pos_ - s.header_.size()), size);
      s.pos_ += size;
      s.file_bytes_read_ += size;
    }
    return 0;
  };
  r.seek = [](int64_t position, void* self) {
    auto& s = *static_cast<HeicSource*>(self);
    if (position < 0 || uint64_t(position) > s.header_.size() + s.file_.size()) return 1;
    s.pos_ = uint64_t(position);
    return 0;
  };
  r.wait_for_file_size = [](int64_t size, void* self) {
    auto& s = *static_cast<HeicSource*>(self);
    return size >= 0 && uint64_t(size) <= s.header_.size() + s.file_.size()
               ? heif_reader_grow_status_size_reached
               : heif_reader_grow_status_size_beyond_eof;
  };
  return r;
}();

}  // namespace bw
