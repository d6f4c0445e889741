// libheif, reading the container written from what the checks passed, sees the picture the checks
// saw: the same primary item, its sides, its alpha, its depth, thumbnail and other auxiliary
// planes, and the same items beside it; and reads no more of the file than it holds. Every coded
// picture the primary is made of (tiles, a coded primary, its planes) declares in its parameter
// sets the sides of its ispe, and of a small picture each decodes to them. Any difference is a way
// around the checks, so it ends the run with both sides named.

#include <libheif/heif.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/image.hpp"
#include "formats/api.hpp"
#include "formats/heic/coded_sides.hpp"
#include "formats/heic/container.hpp"
#include "formats/heic/layout.hpp"

namespace {

using bw::HeicContainer;
using bw::HeifItem;
using bw::HeifLayout;
using Ids = std::set<heif_item_id>;

[[noreturn]] void disagree(const std::string& what, const std::string& libheif,
                           const std::string& checks) {
  std::fprintf(stderr, "agreement: %s: libheif sees %s, the checks saw %s\n", what.c_str(),
               libheif.c_str(), checks.c_str());
  std::abort();
}

std::string ids_text(const Ids& ids) {
  std::string s = "{";
  for (const heif_item_id id : ids) s += (s.size() > 1 ? " " : "") + std::to_string(id);
  return s + "}";
}

std::string sides_text(std::pair<uint32_t, uint32_t> s) {
  return std::to_string(s.first) + " x " + std::to_string(s.second);
}

// One property associated with an item, as the file holds it.
struct Property {
  std::string_view type;
  std::span<const uint8_t> payload;
};

uint32_t be32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Every property of the item's association, in its order (the layout keeps the first few by
// name; libheif reads them all).
std::vector<Property> properties_of(const HeicContainer& c, const HeifItem& item) {
  std::vector<Property> out;
  const auto& boxes = c.layout->property_boxes;
  for (const uint16_t link : item.property_links) {
    const size_t index = link & 0x7FFF;
    if (index == 0 || index > boxes.size()) continue;
    const auto box = c.file.subspan(boxes[index - 1].begin, boxes[index - 1].size());
    if (box.size() < 8) continue;
    size_t header = be32(box, 0) == 1 ? 16 : 8;
    const std::string_view type(reinterpret_cast<const char*>(box.data()) + 4, 4);
    if (type == "uuid") header += 16;
    if (box.size() < header) continue;
    out.push_back({type, box.subspan(header)});
  }
  return out;
}

// The type of an auxiliary plane: the text of its last auxC, which is the one libheif keeps.
std::optional<std::string> aux_type(const HeicContainer& c, const HeifItem& item) {
  std::optional<std::string> type;
  for (const Property& p : properties_of(c, item)) {
    if (p.type != "auxC" || p.payload.size() < 4) continue;
    const auto text = p.payload.subspan(4);
    const auto end = std::find(text.begin(), text.end(), uint8_t(0));
    type = std::string(text.begin(), end);
  }
  return type;
}

bool is_alpha(const std::string& type) {
  return type == "urn:mpeg:avc:2015:auxid:1" || type == "urn:mpeg:hevc:2015:auxid:1" ||
         type == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha";
}
bool is_depth(const std::string& type) {
  return type == "urn:mpeg:hevc:2015:auxid:2" ||
         type == "urn:mpeg:mpegB:cicp:systems:auxiliary:depth";
}

// What the checks passed, as libheif should hold it: the items written, and of them the planes
// (an item whose auxl reference names one written item) by the item they belong to.
struct Seen {
  const HeicContainer& c;
  Ids written;
  std::vector<std::pair<heif_item_id, heif_item_id>> planes;  // plane, of item

  explicit Seen(const HeicContainer& container) : c(container) {
    for (const HeifItem* it : c.written) written.insert(it->id);
    for (const bw::HeifReference& r : c.layout->references) {
      if (r.type == "auxl" && written.contains(r.from) && r.to.size() == 1 &&
          written.contains(r.to.front())) {
        planes.emplace_back(r.from, r.to.front());
      }
    }
  }
  const HeifItem& item(heif_item_id id) const { return c.layout->items.at(id); }
  bool is_plane(heif_item_id id) const {
    return std::ranges::any_of(planes, [&](const auto& p) { return p.first == id; });
  }
  Ids planes_of(heif_item_id id) const {
    Ids out;
    for (const auto& [plane, of] : planes) {
      if (of == id) out.insert(plane);
    }
    return out;
  }
  Ids planes_of(heif_item_id id, bool (*kind)(const std::string&)) const {
    Ids out;
    for (const heif_item_id plane : planes_of(id)) {
      if (const auto type = aux_type(c, item(plane)); type && kind(*type)) out.insert(plane);
    }
    return out;
  }
  bool has_alpha(heif_item_id id) const {
    if (!planes_of(id, is_alpha).empty()) return true;
    // A grid has alpha when a tile of it has.
    const HeifItem& it = item(id);
    return it.type == "grid" && std::ranges::any_of(it.derived_from, [&](uint32_t tile) {
             return written.contains(tile) && !planes_of(tile, is_alpha).empty();
           });
  }
  // The sides libheif gives the item's handle: its last ispe, turned by each irot after the
  // first ispe; empty where a clean aperture crops them (libheif rounds its fractions).
  std::optional<std::pair<uint32_t, uint32_t>> handle_sides(const HeifItem& it) const {
    std::pair<uint32_t, uint32_t> s{0, 0};
    bool ispe = false;
    for (const Property& p : properties_of(c, it)) {
      if (p.type == "ispe" && p.payload.size() >= 12) {
        s = {be32(p.payload, 4), be32(p.payload, 8)};
        ispe = true;
      }
      if (!ispe) continue;
      if (p.type == "clap") return std::nullopt;
      if (p.type == "irot" && !p.payload.empty() && (p.payload[0] & 1) != 0) {
        std::swap(s.first, s.second);
      }
    }
    return s;
  }
};

Ids id_list(int n, auto fill) {
  std::vector<heif_item_id> v(size_t(std::max(n, 0)));
  const int got = v.empty() ? 0 : fill(v.data(), n);
  v.resize(size_t(std::clamp(got, 0, n)));
  return Ids(v.begin(), v.end());
}

struct Handle {
  heif_image_handle* h = nullptr;
  ~Handle() {
    if (h) heif_image_handle_release(h);
  }
};

// The item's handle against what the checks saw of it, and its planes in turn.
void compare_item(const Seen& seen, heif_image_handle* h, heif_item_id id, size_t level) {
  const HeifItem& it = seen.item(id);
  const std::string who = "item " + std::to_string(id);
  const std::pair<uint32_t, uint32_t> ispe{uint32_t(heif_image_handle_get_ispe_width(h)),
                                           uint32_t(heif_image_handle_get_ispe_height(h))};
  const auto checked = it.sides.value_or(std::pair{0u, 0u});
  if (ispe != checked) disagree(who + "'s ispe", sides_text(ispe), sides_text(checked));
  if (const auto want = seen.handle_sides(it)) {
    const std::pair<uint32_t, uint32_t> got{uint32_t(heif_image_handle_get_width(h)),
                                            uint32_t(heif_image_handle_get_height(h))};
    if (got != *want) disagree(who + "'s sides", sides_text(got), sides_text(*want));
  }
  const bool alpha = heif_image_handle_has_alpha_channel(h) != 0;
  if (alpha != seen.has_alpha(id)) {
    disagree(who + "'s alpha", alpha ? "alpha" : "none", alpha ? "none" : "alpha");
  }

  const Ids planes = seen.planes_of(id);
  const Ids aux =
      id_list(heif_image_handle_get_number_of_auxiliary_images(h, 0), [&](auto* v, int n) {
        return heif_image_handle_get_list_of_auxiliary_image_IDs(h, 0, v, n);
      });
  if (aux != planes) disagree(who + "'s auxiliary planes", ids_text(aux), ids_text(planes));

  // libheif holds one depth plane of a picture, whichever it met last.
  const Ids depths = seen.planes_of(id, is_depth);
  const Ids depth = id_list(heif_image_handle_get_number_of_depth_images(h), [&](auto* v, int n) {
    return heif_image_handle_get_list_of_depth_image_IDs(h, v, n);
  });
  if (depth.size() != (depths.empty() ? 0u : 1u) || !std::ranges::includes(depths, depth)) {
    disagree(who + "'s depth plane", ids_text(depth), "one of " + ids_text(depths));
  }
  // The container carries no thumbnails: the checks reach none.
  const Ids thumbs = id_list(heif_image_handle_get_number_of_thumbnails(h), [&](auto* v, int n) {
    return heif_image_handle_get_list_of_thumbnail_IDs(h, v, n);
  });
  if (!thumbs.empty()) disagree(who + "'s thumbnails", ids_text(thumbs), "none");

  if (level > 8) return;  // the checks refuse planes nested deeper
  for (const heif_item_id plane : planes) {
    Handle p;
    if (heif_image_handle_get_auxiliary_image_handle(h, plane, &p.h).code != heif_error_Ok) {
      disagree(who + "'s plane " + std::to_string(plane), "no handle", "a plane");
    }
    const char* type = nullptr;
    std::string got = "no type";
    if (heif_image_handle_get_auxiliary_type(p.h, &type).code == heif_error_Ok && type) {
      got = type;
    }
    if (type) heif_image_handle_free_auxiliary_types(p.h, &type);
    const std::string want = aux_type(seen.c, seen.item(plane)).value_or("no type");
    if (got != want) disagree("the type of plane " + std::to_string(plane), got, want);
    compare_item(seen, p.h, plane, level + 1);
  }
}

struct Context {
  heif_context* ctx = heif_context_alloc();
  ~Context() { heif_context_free(ctx); }
};

// --- The coded pictures, held to their sides.

// The coded pictures of small inputs are decoded, as heic_decode_fuzz caps its pictures: within
// the target's time and memory, a plane counted twice (its picture's decode decodes it too).
constexpr uint64_t kMaxDecodedArea = uint64_t(1) << 22;

// The sides that the item's parameter sets declare, from its first configuration box (the one
// libheif hands its decoder) and its data.
std::expected<std::optional<bw::CodedSides>, std::string> declared_coded_sides(
    const HeicContainer& c, const HeifItem& item) {
  const std::string_view config_type = item.type == "hvc1" ? "hvcC" : "av1C";
  std::span<const uint8_t> config;
  for (const Property& p : properties_of(c, item)) {
    if (p.type == config_type) {
      config = p.payload;
      break;
    }
  }
  std::vector<std::span<const uint8_t>> pieces;
  for (const bw::FileRange& r : item.data) pieces.push_back(c.file.subspan(r.begin, r.size()));
  return bw::coded_sides(item.type, config, pieces);
}

// The handle of a written picture: the primary's, another picture's by its id, a plane's through
// the picture it belongs to; null where libheif gives none (the comparisons above judge that).
heif_image_handle* handle_of(heif_context* ctx, const Seen& seen, heif_item_id id,
                             heif_item_id primary, size_t level) {
  heif_image_handle* h = nullptr;
  const auto plane =
      std::ranges::find_if(seen.planes, [&](const auto& p) { return p.first == id; });
  if (plane == seen.planes.end()) {
    const heif_error e = id == primary ? heif_context_get_primary_image_handle(ctx, &h)
                                       : heif_context_get_image_handle(ctx, id, &h);
    return e.code == heif_error_Ok ? h : nullptr;
  }
  if (level > 8) return nullptr;
  Handle of{handle_of(ctx, seen, plane->second, primary, level + 1)};
  if (of.h == nullptr ||
      heif_image_handle_get_auxiliary_image_handle(of.h, id, &h).code != heif_error_Ok) {
    return nullptr;
  }
  return h;
}

// The sides the picture's decoder outputs, before any turn or crop; empty where it fails.
std::optional<std::pair<uint32_t, uint32_t>> decoded_sides(heif_image_handle* h) {
  heif_decoding_options* options = heif_decoding_options_alloc();
  options->ignore_transformations = 1;
  heif_image* img = nullptr;
  const heif_error e =
      heif_decode_image(h, &img, heif_colorspace_undefined, heif_chroma_undefined, options);
  heif_decoding_options_free(options);
  std::optional<std::pair<uint32_t, uint32_t>> out;
  if (e.code == heif_error_Ok) {
    out = {uint32_t(heif_image_get_primary_width(img)),
           uint32_t(heif_image_get_primary_height(img))};
  }
  if (img) heif_image_release(img);
  return out;
}

// Each coded picture the primary is made of declares its ispe's sides in its parameter sets, which
// can be read as its decoder reads them; and, in a small picture, its decoder outputs those sides,
// or nothing.
void compare_coded_pictures(const Seen& seen, heif_context* ctx, heif_item_id primary) {
  using Sides = std::pair<uint32_t, uint32_t>;
  std::vector<std::pair<const HeifItem*, std::optional<Sides>>> pictures;  // and their coded sides
  uint64_t area = 0;
  for (const HeifItem* it : seen.c.derivation.tiles) {
    const auto coded = declared_coded_sides(seen.c, *it);
    if (!coded) {
      disagree("item " + std::to_string(it->id) + "'s parameter sets", "a picture to decode",
               "sides that cannot be read: " + coded.error());
    }
    std::optional<Sides> sides;
    if (*coded) sides = Sides{(*coded)->width, (*coded)->height};
    const Sides ispe = it->sides.value_or(Sides{0, 0});
    const Sides larger = sides.value_or(ispe);
    area +=
        2 * std::max(uint64_t(ispe.first) * ispe.second, uint64_t(larger.first) * larger.second);
    pictures.emplace_back(it, sides);
  }
  const bool decode = area <= kMaxDecodedArea;
  for (const auto& [it, coded] : pictures) {
    std::optional<Sides> decoded;
    if (decode) {
      Handle h{handle_of(ctx, seen, it->id, primary, 1)};
      if (h.h != nullptr) decoded = decoded_sides(h.h);
    }
    const Sides ispe = it->sides.value_or(Sides{0, 0});
    // Parameter sets that declare no sides leave the picture to its decoder, which refuses it.
    if ((coded && coded != ispe) || (decoded && (decoded != ispe || decoded != coded))) {
      disagree("item " + std::to_string(it->id) + "'s sides",
               decoded  ? sides_text(*decoded) + " decoded"
               : decode ? "no picture decoded"
                        : "a picture too large to decode here",
               sides_text(ispe) + " in its ispe, " + (coded ? sides_text(*coded) : "none") +
                   " in its parameter sets");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool inited = heif_init(nullptr).code == heif_error_Ok;
  (void)inited;
  const std::span<const uint8_t> file(data, size);
  // Other files never reach libheif.
  if (!bw::is_heif(file)) return 0;
  const auto container = bw::read_heic_container(file);
  if (!container) return 0;
  // Opened as the decoder opens it; a container that libheif refuses is refused in its words.
  bw::HeicSource source(*container);
  Context c;
  heif_context_set_maximum_image_size_limit(c.ctx, int(bw::Image::kMaxSide) + 1);
  if (source.open(c.ctx).code != heif_error_Ok) return 0;
  // What libheif reads of the file when it opens it is at most the checked items' data, which
  // lies in the file once.
  uint64_t checked_bytes = 0;
  for (const HeifItem* item : container->written) {
    for (const bw::FileRange& r : item->data) checked_bytes += r.size();
  }
  if (source.file_bytes_read() > std::min<uint64_t>(checked_bytes, size)) {
    disagree("the bytes read at opening", std::to_string(source.file_bytes_read()),
             "the checked items' " + std::to_string(checked_bytes) + " in a file of " +
                 std::to_string(size));
  }
  Handle primary;
  if (heif_context_get_primary_image_handle(c.ctx, &primary.h).code != heif_error_Ok) return 0;

  const Seen seen(*container);
  const HeifLayout& layout = *container->layout;
  heif_item_id primary_id = 0;
  heif_context_get_primary_image_ID(c.ctx, &primary_id);
  if (!layout.primary || primary_id != *layout.primary) {
    disagree("the primary item", std::to_string(primary_id),
             layout.primary ? std::to_string(*layout.primary) : "none");
  }
  if (!seen.written.contains(primary_id)) {
    disagree("the primary item", std::to_string(primary_id), "no picture");
  }
  // Every picture libheif holds is one the checks passed: the pictures reached from the primary,
  // but for the planes, which belong to their picture.
  Ids top;
  for (const heif_item_id id : seen.written) {
    // libheif lists a picture flagged hidden nowhere; only the primary keeps its flag.
    if (!seen.is_plane(id) && !(id == primary_id && seen.item(id).hidden)) top.insert(id);
  }
  const Ids listed = id_list(
      heif_context_get_number_of_top_level_images(c.ctx),
      [&](auto* v, int n) { return heif_context_get_list_of_top_level_image_IDs(c.ctx, v, n); });
  if (listed != top) disagree("the pictures", ids_text(listed), ids_text(top));
  compare_item(seen, primary.h, primary_id, 1);
  // The items the primary is made of (a grid's tiles, an identity's picture), each as the checks
  // saw it.
  for (const heif_item_id id : top) {
    if (id == primary_id) continue;
    Handle h;
    if (heif_context_get_image_handle(c.ctx, id, &h.h).code != heif_error_Ok) {
      disagree("item " + std::to_string(id), "no picture", "a picture");
    }
    compare_item(seen, h.h, id, 1);
  }
  compare_coded_pictures(seen, c.ctx, primary_id);
  return 0;
}
