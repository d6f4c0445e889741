// HEIF pictures through libheif, with the checks made on the container before it decodes.

#include <libheif/heif.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "core/strfmt.hpp"
#include "formats/api.hpp"
#include "formats/decode.hpp"
#include "formats/heif.hpp"

namespace bw {

namespace {

// libheif's code and subcode as one 32-bit result code, written like "0x00040bb8".
std::string result_code(const heif_error& e) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x",
                (uint32_t(uint16_t(e.code)) << 16) | uint32_t(uint16_t(e.subcode)));
  return buf;
}

// Only a codec or feature this libheif has no decoder for is a missing codec; a decoder plugin
// that ran and failed (heif_error_Decoder_plugin_error) met damaged data.
bool is_missing_codec(const heif_error& e) {
  return e.code == heif_error_Unsupported_feature && e.subcode == heif_suberror_Unsupported_codec;
}

std::string call_failed(const heif_error& e) {
  const char* word = is_missing_codec(e) ? "heic-no-codec" : "heic-failed";
  std::string msg = e.message != nullptr ? e.message : "";
  return strfmt("{}: {} {}", word, result_code(e), msg);
}

std::string refused(heif_suberror_code sub, const std::string& why) {
  return call_failed(heif_error{heif_error_Invalid_input, sub, why.c_str()});
}

bool out_of_range(int64_t w, int64_t h) {
  return w < 1 || h < 1 || w > Image::kMaxSide || h > Image::kMaxSide;
}

std::string side_text(int64_t w, int64_t h) {
  return strfmt("image side is out of range: {} × {} (limit {})", w, h, Image::kMaxSide);
}

// Whether bytes of the file back more than one coded tile: distinct items whose data overlap
// would be decoded once for each, as one item used many times would.
bool shares_data(const std::vector<const HeifItem*>& tiles) {
  struct Piece {
    FileRange range;
    size_t tile;
  };
  std::vector<Piece> pieces;
  for (size_t t = 0; t < tiles.size(); ++t) {
    for (const FileRange& r : tiles[t]->data) pieces.push_back({r, t});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& b) { return a.range.begin < b.range.begin; });
  // The furthest end reached so far, and the furthest reached by any other tile than its own:
  // a piece overlaps another tile's when it starts before the furthest end of the others.
  Piece first{{0, 0}, SIZE_MAX}, second{{0, 0}, SIZE_MAX};
  for (const Piece& p : pieces) {
    const Piece& other = first.tile != p.tile ? first : second;
    if (other.tile != SIZE_MAX && p.range.begin < other.range.end) return true;
    if (p.range.end > first.range.end) {
      if (first.tile != p.tile) second = first;
      first = p;
    } else if (p.tile != first.tile && p.range.end > second.range.end) {
      second = p;
    }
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

// The primary picture's items as libheif decodes them: each derived item reached from the primary
// (first the primary itself) and each coded picture under them, their auxiliary planes (alpha,
// depth) and theirs included.
struct Derivation {
  std::vector<const HeifItem*> grids, overlays, tiles;
};

const HeifItem* find_item(const HeifLayout& layout, uint32_t id) {
  auto it = layout.items.find(id);
  return it == layout.items.end() ? nullptr : &it->second;
}

// A grid's own checks that need no more than its descriptor and its tile count.
std::optional<std::string> check_grid_shape(const HeifItem& item) {
  const HeifGrid& grid = *item.grid;
  if (!grid.readable) {
    return refused(heif_suberror_Invalid_grid_data, "the grid descriptor cannot be read");
  }
  if (out_of_range(grid.width, grid.height)) return side_text(grid.width, grid.height);
  if (item.derived_from.size() != uint64_t(grid.rows) * grid.columns) {
    return refused(heif_suberror_Missing_grid_images,
                   strfmt("the grid has {} tiles for {} × {}", item.derived_from.size(),
                          grid.columns, grid.rows));
  }
  return std::nullopt;
}

std::string reused(const HeifItem& by) {
  return refused(heif_suberror_Invalid_grid_data, by.grid
                                                      ? "the grid uses a tile more than once"
                                                      : "the picture uses an item more than once");
}

// Follows the primary picture's derived items down to its coded tiles, and from every item met
// to its auxiliary planes and their own items. Every item must be reached once: one tile's bytes
// back one tile of one picture, through however many derived items.
std::expected<Derivation, std::string> follow_derivation(const HeifLayout& layout) {
  Derivation d;
  if (!layout.primary) return d;
  const HeifItem* primary = find_item(layout, *layout.primary);
  if (primary == nullptr || !is_picture(*primary)) return d;
  struct Step {
    const HeifItem* item;
    size_t depth;
  };
  std::vector<Step> stack{{primary, 1}};
  std::unordered_set<uint32_t> reached{primary->id};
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
        return std::unexpected(refused(
            heif_suberror_Invalid_grid_data,
            strfmt("the picture's auxiliary planes are nested more than {} deep", kMaxDerivation)));
      }
      if (!is_derived(*aux)) d.tiles.push_back(aux);
      stack.push_back({aux, depth + 1});
    }
    // Pushed in reverse, so that tiles are taken in reference order.
    for (auto id = item->derived_from.rbegin(); id != item->derived_from.rend(); ++id) {
      if (!reached.insert(*id).second) return std::unexpected(reused(*item));
      const HeifItem* next = find_item(layout, *id);
      if (next == nullptr || !is_declared(*next)) {
        return std::unexpected(
            refused(heif_suberror_Nonexisting_item_referenced,
                    strfmt("the picture names item {}, which the file does not hold", *id)));
      }
      if (!is_picture(*next)) {
        return std::unexpected(
            refused(heif_suberror_Nonexisting_item_referenced,
                    strfmt("the picture names item {}, which is not a picture", *id)));
      }
      if (!is_derived(*next)) {
        d.tiles.push_back(next);
        if (!next->auxiliaries.empty()) stack.push_back({next, depth + 1});
        continue;
      }
      if (depth >= kMaxDerivation) {
        return std::unexpected(
            refused(heif_suberror_Invalid_grid_data,
                    strfmt("the picture is derived through more than {} items", kMaxDerivation)));
      }
      stack.push_back({next, depth + 1});
    }
  }
  return d;
}

// libheif looks each item up in these lists once for every item, so its reading grows with their
// product. A phone's picture has tens to a few hundred items; a 30000 × 30000 grid of 512-pixel
// tiles with an alpha plane of the same, about 7000.
constexpr uint64_t kMaxListEntries = 8192;

std::optional<std::string> check_counts(const HeifCounts& n) {
  const std::pair<uint64_t, const char*> lists[] = {
      {n.items, "items"},
      {n.locations, "item locations"},
      {n.references, "item references"},
      {n.associations, "property associations"},
      {n.properties, "properties"},
  };
  for (const auto& [count, what] : lists) {
    if (count > kMaxListEntries) {
      return refused(heif_suberror_Security_limit_exceeded,
                     strfmt("the file declares {} {}, more than {}", count, what, kMaxListEntries));
    }
  }
  return std::nullopt;
}

// A grid's tiles' sides, from their ispe: libheif places tiles by them.
std::optional<std::pair<uint32_t, uint32_t>> tile_sides(const HeifLayout& layout,
                                                        const HeifItem& grid) {
  const HeifItem* first = find_item(layout, grid.derived_from.front());
  return first != nullptr ? first->sides : std::nullopt;
}

// libheif sizes a grid's picture from the grid descriptor, not from the ispe that the handle
// reports, and decodes every tile it names: check both before anything is decoded.
std::optional<std::string> check_grid_tiles(const HeifLayout& layout, const HeifItem& item) {
  const HeifGrid& grid = *item.grid;
  // Tiles are placed by the first tile's size; the last row and column may overhang the picture,
  // but not lie wholly outside it.
  const auto first = tile_sides(layout, item);
  if (!first || uint64_t(grid.columns) * first->first < grid.width ||
      uint64_t(grid.rows) * first->second < grid.height) {
    return refused(heif_suberror_Invalid_grid_data, "the grid's tiles do not cover its picture");
  }
  if (out_of_range(first->first, first->second)) return side_text(first->first, first->second);
  if (uint64_t(grid.columns - 1) * first->first >= grid.width ||
      uint64_t(grid.rows - 1) * first->second >= grid.height) {
    return refused(heif_suberror_Invalid_grid_data, "the grid has tiles outside its picture");
  }
  return std::nullopt;
}

std::optional<std::string> check_derivation(const HeifLayout& layout, const Derivation& d) {
  if (shares_data(d.tiles)) {
    return refused(heif_suberror_Invalid_grid_data, "the grid's tiles share their data");
  }
  // libheif composes an overlay from each picture's declared sides, not its decoded ones, and
  // reads past a picture that decodes smaller: overlays are not opened.
  if (!d.overlays.empty()) {
    return refused(
        heif_suberror_Unsupported_data_version,
        strfmt("the picture is an overlay (item {}), which is not opened", d.overlays.front()->id));
  }
  for (const HeifItem* grid : d.grids) {
    if (auto bad = check_grid_tiles(layout, *grid)) return bad;
  }
  return std::nullopt;
}

// The pixels libheif decodes for a grid checked by check_grid_tiles: all its tiles.
uint64_t tile_pixels(const HeifLayout& layout, const HeifItem& grid) {
  const auto [w, h] = *tile_sides(layout, grid);
  return uint64_t(grid.grid->columns) * w * grid.grid->rows * h;
}

// libheif refuses a picture whose side reaches its limit, and stops decoding a grid once its
// tiles come to more pixels than the limit squared: one more than our side limit, or more for a
// grid whose last tiles overhang its picture.
int libheif_limit(const HeifLayout& layout, const Derivation& d) {
  uint64_t pixels = 0;
  for (const HeifItem* grid : d.grids) pixels = std::max(pixels, tile_pixels(layout, *grid));
  uint64_t side = Image::kMaxSide;
  while (side * side < pixels) ++side;
  return int(side + 1);
}

// Owns what one decode makes and releases it in reverse order on every path.
struct HeifCall {
  bool inited = false;
  heif_context* ctx = nullptr;
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  ~HeifCall() {
    if (img) heif_image_release(img);
    if (handle) heif_image_handle_release(handle);
    if (ctx) heif_context_free(ctx);
    if (inited) heif_deinit();
  }
};

// The orientation, as OrientedCanvas takes it, that a grid's irot and imir properties come to when
// applied in the order they are associated; empty when it has a property that libheif would apply
// some other way, or one that is not known to leave its tiles' pixels as they are.
std::optional<uint8_t> grid_orientation(const HeifItem& grid) {
  // A 3 x 2 picture of distinct labels, turned and mirrored as the properties say, is matched
  // against each orientation's result.
  using Grid = std::vector<std::vector<int>>;
  const Grid start{{0, 1, 2}, {3, 4, 5}};
  auto turn_left = [](const Grid& g) {  // a quarter turn anticlockwise
    const size_t h = g.size(), w = g[0].size();
    Grid out(w, std::vector<int>(h));
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) out[w - 1 - x][y] = g[y][x];
    }
    return out;
  };
  auto flip_sides = [](Grid g) {
    for (auto& row : g) std::reverse(row.begin(), row.end());
    return g;
  };
  auto flip_rows = [](Grid g) {
    std::reverse(g.begin(), g.end());
    return g;
  };
  auto transpose = [](const Grid& g) {
    const size_t h = g.size(), w = g[0].size();
    Grid out(w, std::vector<int>(h));
    for (size_t y = 0; y < h; ++y) {
      for (size_t x = 0; x < w; ++x) out[x][y] = g[y][x];
    }
    return out;
  };
  Grid g = start;
  // libheif refuses an item with more than one of either.
  const auto count = [&](std::string_view type) {
    return std::ranges::count_if(grid.properties,
                                 [&](const HeifProperty& p) { return p.type == type; });
  };
  if (count("irot") > 1 || count("imir") > 1) return std::nullopt;
  for (const HeifProperty& p : grid.properties) {
    if (p.type == "irot") {
      for (int i = 0; i < (p.first & 3); ++i) g = turn_left(g);
    } else if (p.type == "imir") {
      g = (p.first & 1) == 0 ? flip_rows(g) : flip_sides(g);
    } else if (p.type != "ispe" && p.type != "colr" && p.type != "pixi") {
      return std::nullopt;
    }
  }
  const Grid oriented[8] = {
      start,
      flip_sides(start),
      flip_rows(flip_sides(start)),
      flip_rows(start),
      transpose(start),
      flip_sides(transpose(start)),
      flip_rows(flip_sides(transpose(start))),
      flip_rows(transpose(start)),
  };
  for (uint8_t o = 0; o < 8; ++o) {
    if (oriented[o] == g) return uint8_t(o + 1);
  }
  return std::nullopt;
}

// A primary grid whose tiles can be decoded one at a time into the picture with the same pixels
// as libheif's own composition of the grid: plain 8-bit coded tiles with no planes or properties
// of their own beyond their coding, size and colour, all of one even size (chroma is shared by
// pairs of pixels, which then never straddle two tiles).
struct TilePlan {
  const HeifItem* grid;
  uint32_t tile_w, tile_h;
  uint8_t orientation;
  // Where the tiles' hidden flags lie in the file: libheif gives no handle to a hidden item.
  std::vector<uint64_t> hidden_flags;
};

std::optional<TilePlan> plan_tiles(const HeifLayout& layout, const Derivation& d) {
  if (d.grids.empty() || d.grids.front()->id != layout.primary) return std::nullopt;
  const HeifItem& grid = *d.grids.front();
  if (!grid.auxiliaries.empty()) return std::nullopt;
  const auto orientation = grid_orientation(grid);
  const auto sides = tile_sides(layout, grid);
  if (!orientation || !sides || sides->first % 2 != 0 || sides->second % 2 != 0) {
    return std::nullopt;
  }
  std::vector<uint64_t> hidden_flags;
  for (const uint32_t id : grid.derived_from) {
    const HeifItem* tile = find_item(layout, id);
    if (tile == nullptr || tile->type != "hvc1" || !tile->auxiliaries.empty() ||
        tile->sides != sides || tile->flags_at.size() != 1) {
      return std::nullopt;
    }
    hidden_flags.push_back(tile->flags_at.front());
    for (const HeifProperty& p : tile->properties) {
      if (p.type != "hvcC" && p.type != "ispe" && p.type != "colr" && p.type != "pixi") {
        return std::nullopt;
      }
    }
  }
  std::sort(hidden_flags.begin(), hidden_flags.end());
  return TilePlan{&grid, sides->first, sides->second, *orientation, std::move(hidden_flags)};
}

// The file as libheif reads it for the tiles: the same bytes, but for the tiles' hidden flags,
// cleared so that each tile is a picture libheif hands out by its item id. Nothing is copied.
struct ShownTiles {
  std::span<const uint8_t> file;
  const std::vector<uint64_t>* flags;
  uint64_t pos = 0;

  static heif_reader reader() {
    heif_reader r{};
    r.reader_api_version = 1;
    r.get_position = [](void* self) { return int64_t(static_cast<ShownTiles*>(self)->pos); };
    r.read = [](void* data, size_t size, void* self) {
      auto& s = *static_cast<ShownTiles*>(self);
      if (s.pos > s.file.size() || size > s.file.size() - s.pos) return 1;
      auto* out = static_cast<uint8_t*>(data);
      std::memcpy(out, s.file.data() + s.pos, size);
      for (auto at = std::lower_bound(s.flags->begin(), s.flags->end(), s.pos);
           at != s.flags->end() && *at < s.pos + size; ++at) {
        out[*at - s.pos] &= uint8_t(~1u);
      }
      s.pos += size;
      return 0;
    };
    r.seek = [](int64_t position, void* self) {
      auto& s = *static_cast<ShownTiles*>(self);
      if (position < 0 || uint64_t(position) > s.file.size()) return 1;
      s.pos = uint64_t(position);
      return 0;
    };
    r.wait_for_file_size = [](int64_t size, void* self) {
      return size <= int64_t(static_cast<ShownTiles*>(self)->file.size())
                 ? heif_reader_grow_status_size_reached
                 : heif_reader_grow_status_size_beyond_eof;
    };
    return r;
  }
};

struct ContextCall {
  heif_context* ctx = heif_context_alloc();
  ~ContextCall() {
    if (ctx) heif_context_free(ctx);
  }
};

// One decoded tile, released on every path.
struct TileCall {
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  ~TileCall() {
    if (img) heif_image_release(img);
    if (handle) heif_image_handle_release(handle);
  }
};

// Decodes the grid a row of tiles at a time, each tile straight into a band of the picture's
// rows, which the canvas takes: the picture is held once, with a band and the tiles in decoding
// beside it, where libheif would compose the whole grid and then convert it whole. Empty when a
// tile is not as the plan expects, or fails: the caller then lets libheif decode the grid, which
// gives its own result.
std::optional<Image> decode_tiles(std::span<const uint8_t> file, const TilePlan& plan,
                                  int size_limit) {
  ContextCall shown;
  if (shown.ctx == nullptr) return std::nullopt;
  heif_context_set_maximum_image_size_limit(shown.ctx, size_limit);
  ShownTiles source{file, &plan.hidden_flags};
  const heif_reader reader = ShownTiles::reader();
  if (heif_context_read_from_reader(shown.ctx, &reader, &source, nullptr).code != heif_error_Ok) {
    return std::nullopt;
  }
  heif_context* ctx = shown.ctx;
  const HeifGrid& grid = *plan.grid->grid;
  const uint32_t w = grid.width, h = grid.height, tw = plan.tile_w, th = plan.tile_h;
  auto canvas = OrientedCanvas::create(w, h, plan.orientation);
  if (!canvas) return std::nullopt;
  const size_t stride = size_t(w) * 3;
  auto band = try_alloc<uint8_t>(stride * th);
  if (!band) return std::nullopt;
  for (uint32_t r = 0; r < grid.rows; ++r) {
    const uint32_t y0 = r * th, rows = std::min(th, h - y0);
    std::vector<TileCall> tiles(grid.columns);
    for (uint32_t col = 0; col < grid.columns; ++col) {
      const uint32_t id = plan.grid->derived_from[size_t(r) * grid.columns + col];
      if (heif_context_get_image_handle(ctx, id, &tiles[col].handle).code != heif_error_Ok) {
        return std::nullopt;
      }
    }
    std::atomic<bool> failed = false;
    tbb::parallel_for(uint32_t(0), grid.columns, [&](uint32_t col) {
      TileCall& t = tiles[col];
      if (heif_image_handle_get_luma_bits_per_pixel(t.handle) != 8 ||
          heif_image_handle_get_chroma_bits_per_pixel(t.handle) != 8 ||
          heif_image_handle_has_alpha_channel(t.handle) ||
          heif_decode_image(t.handle, &t.img, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                            nullptr)
                  .code != heif_error_Ok ||
          t.img == nullptr) {
        failed = true;
        return;
      }
      int src_stride = 0;
      const uint8_t* src =
          heif_image_get_plane_readonly(t.img, heif_channel_interleaved, &src_stride);
      if (src == nullptr || heif_image_get_width(t.img, heif_channel_interleaved) != int(tw) ||
          heif_image_get_height(t.img, heif_channel_interleaved) != int(th)) {
        failed = true;
        return;
      }
      // The last column and row overhang the picture.
      const uint32_t x0 = col * tw, cols = std::min(tw, w - x0);
      for (uint32_t y = 0; y < rows; ++y) {
        std::memcpy(band->data() + y * stride + size_t(x0) * 3,
                    src + size_t(y) * size_t(src_stride), size_t(cols) * 3);
      }
      heif_image_release(t.img);
      t.img = nullptr;
    });
    if (failed) return std::nullopt;
    for (uint32_t y = 0; y < rows; ++y) canvas->put_row(y0 + y, band->data() + y * stride);
  }
  return canvas->finish();
}

// The primary picture of a HEIF file as RGB8. Failures of the library begin with
// "heic-no-codec" (no decoder for the picture's coding) or "heic-failed".
std::expected<Image, std::string> decode_heic(std::span<const uint8_t> file, uint64_t max_pixels) {
  HeifCall c;
  c.inited = heif_init(nullptr).code == heif_error_Ok;
  c.ctx = heif_context_alloc();
  if (c.ctx == nullptr) return std::unexpected(std::string("heic-failed: 0x00000000 no context"));
  // libheif's own limit on the pictures it reads; the checks here hold to ours.
  heif_context_set_maximum_image_size_limit(c.ctx, int(Image::kMaxSide) + 1);

  // The container is checked before libheif reads it: its reading costs time in proportion to
  // the square of the items, as many as a chain of derived items or a grid of reused data holds.
  const HeifLayout layout = read_heif_layout(file);
  if (!layout.repeated_box.empty()) {
    return std::unexpected(
        refused(heif_suberror_Unspecified,
                strfmt("the file holds more than one {} box", layout.repeated_box)));
  }
  const auto derivation = follow_derivation(layout);
  if (!derivation) return std::unexpected(derivation.error());
  if (auto bad = check_derivation(layout, *derivation)) return std::unexpected(*bad);
  if (auto bad = check_counts(layout.counts)) return std::unexpected(*bad);

  heif_error e =
      heif_context_read_from_memory_without_copy(c.ctx, file.data(), file.size(), nullptr);
  if (e.subcode == heif_suberror_Security_limit_exceeded && layout.sides &&
      out_of_range(layout.sides->first, layout.sides->second)) {
    return std::unexpected(side_text(layout.sides->first, layout.sides->second));
  }
  if (e.code != heif_error_Ok) {
    // The container itself is unreadable: no decoder can take this file.
    return std::unexpected(strfmt("heic-failed: not a readable HEIC ({})", result_code(e)));
  }
  e = heif_context_get_primary_image_handle(c.ctx, &c.handle);
  if (e.code != heif_error_Ok) return std::unexpected(call_failed(e));

  const int hw = heif_image_handle_get_width(c.handle);
  const int hh = heif_image_handle_get_height(c.handle);
  if (out_of_range(hw, hh)) return std::unexpected(side_text(hw, hh));
  // The largest picture decoded: a grid's or one of its tiles (which lie within the grid's
  // picture, but for the overhang of the last row and column). A grid's picture comes from its
  // descriptor, whatever its ispe says.
  const bool primary_grid =
      !derivation->grids.empty() && derivation->grids.front()->id == layout.primary;
  uint64_t pixels = primary_grid ? 0 : uint64_t(hw) * uint64_t(hh);
  for (const HeifItem* grid : derivation->grids) {
    const auto [tw, th] = *tile_sides(layout, *grid);
    pixels =
        std::max({pixels, uint64_t(grid->grid->width) * grid->grid->height, uint64_t(tw) * th});
  }
  if (pixels > max_pixels) {
    return std::unexpected(
        refused(heif_suberror_Security_limit_exceeded, "picture exceeds the decoding limit"));
  }
  const int size_limit = libheif_limit(layout, *derivation);
  heif_context_set_maximum_image_size_limit(c.ctx, size_limit);

  if (const auto plan = plan_tiles(layout, *derivation)) {
    if (auto img = decode_tiles(file, *plan, size_limit)) return std::move(*img);
  }
  e = heif_decode_image(c.handle, &c.img, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                        nullptr);
  if (e.code != heif_error_Ok) return std::unexpected(call_failed(e));
  if (c.img == nullptr) {
    return std::unexpected(std::string("heic-failed: 0x00000000 the decoder returned no picture"));
  }

  const int w = heif_image_get_width(c.img, heif_channel_interleaved);
  const int h = heif_image_get_height(c.img, heif_channel_interleaved);
  if (out_of_range(w, h)) return std::unexpected(side_text(w, h));
  int src_stride = 0;
  const uint8_t* src = heif_image_get_plane_readonly(c.img, heif_channel_interleaved, &src_stride);
  if (src == nullptr || src_stride < w * 3) {
    return std::unexpected(std::string("heic-failed: 0x00000000 the decoder returned no pixels"));
  }

  const size_t stride = size_t(w) * 3;
  auto buf = try_alloc<uint8_t>(stride * size_t(h));
  if (!buf) return std::unexpected(strfmt("out of memory for a {} × {} image", w, h));
  for (int y = 0; y < h; ++y) {
    std::memcpy(buf->data() + size_t(y) * stride, src + size_t(y) * size_t(src_stride), stride);
  }
  auto image = Image::from_raw(uint32_t(w), uint32_t(h), std::move(*buf));
  if (!image) return std::unexpected(image.error().message());
  return std::move(*image);
}

}  // namespace

std::expected<DecodedImage, FormatsError> decode_heif(std::span<const uint8_t> file,
                                                      const DecodeLimits& limits) {
  auto img = decode_heic(file, limits.max_pixels);
  if (!img) return std::unexpected(FormatsError::heic_failed(std::move(img.error())));
  // The program applies no orientation to a HEIC picture: it is taken as libheif delivers it.
  return DecodedImage{std::move(*img), read_heif_metadata(file), 1};
}

}  // namespace bw
