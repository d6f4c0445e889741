// HEIF pictures through libheif, read from the container that container.cpp writes once its
// checks pass: the whole decode, and a plain grid's decode a row of tiles at a time.

#include "formats/decode.hpp"

#include <libde265/de265.h>
#include <libheif/heif.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/strfmt.hpp"
#include "formats/api.hpp"
#include "formats/heic/container.hpp"
#include "formats/heic/layout.hpp"

namespace bw {

namespace {

// The pixels libheif decodes for a grid that passed the checks: all its tiles.
uint64_t tile_pixels(const HeifLayout& layout, const HeifItem& grid) {
  const auto [w, h] = *heic_tile_sides(layout, grid);
  return uint64_t(grid.grid->columns) * w * grid.grid->rows * h;
}

// libheif refuses a picture whose side reaches its limit, and stops decoding a grid once its
// tiles come to more pixels than the limit squared: one more than our side limit, or more for a
// grid whose last tiles overhang its picture.
int libheif_limit(const HeifLayout& layout, const HeicDerivation& d) {
  uint64_t pixels = 0;
  for (const HeifItem* grid : d.grids) pixels = std::max(pixels, tile_pixels(layout, *grid));
  uint64_t side = Image::kMaxSide;
  while (side * side < pixels) ++side;
  return int(side + 1);
}

// libde265 writes a picture only where its coded data reaches: where damaged data ends a slice
// early or drops one, the rest keeps whatever the memory held before, and libheif passes it on.
// The same file would then open differently each time and might show pixels of an earlier
// picture. So every picture libde265 allocates starts cleared, and such parts are zero. libheif
// gives no way to set a decoder's own allocation, and libde265 would not use it for a picture
// its loop filters still have to work on (SAO), so its default allocation is replaced, once for
// the process and before anything is decoded.
int cleared_picture(de265_decoder_context*, de265_image_spec* spec, de265_image* img, void*) {
  const de265_chroma chroma = de265_get_chroma_format(img);
  const int planes = chroma == de265_chroma_mono ? 1 : 3;
  const int sub_w = chroma == de265_chroma_444 ? 1 : 2;
  const int sub_h = chroma == de265_chroma_420 ? 2 : 1;
  const int align = std::max(spec->alignment, 1);
  void* raw[3] = {};
  int strides[3] = {};  // in bytes, as de265_set_image_plane takes them
  for (int c = 0; c < planes; ++c) {
    const int w = c == 0 ? spec->width : spec->width / sub_w;
    const int h = c == 0 ? spec->height : spec->height / sub_h;
    strides[c] = (w + align - 1) / align * align * ((de265_get_bits_per_pixel(img, c) + 7) / 8);
    // libde265's vector code reads a little past a plane's end; 63 more bytes align its start.
    raw[c] = std::calloc(size_t(strides[c]) * size_t(h) + 64 + 63, 1);
    if (raw[c] == nullptr) {
      for (void* r : raw) std::free(r);
      return 0;
    }
  }
  for (int c = 0; c < 3; ++c) {
    auto* plane = static_cast<uint8_t*>(raw[c]);
    if (plane != nullptr) plane += -reinterpret_cast<uintptr_t>(plane) & 63;
    de265_set_image_plane(img, c, plane, strides[c], raw[c]);
  }
  return 1;
}

void release_picture(de265_decoder_context*, de265_image* img, void*) {
  for (int c = 0; c < 3; ++c) std::free(de265_get_image_plane_user_data(img, c));
}

void clear_decoded_pictures() {
  [[maybe_unused]] static const bool replaced = [] {
    // The defaults are a mutable object of libde265's; it hands them out read-only.
    auto* defaults =
        const_cast<de265_image_allocation*>(de265_get_default_image_allocation_functions());
    defaults->get_buffer = cleared_picture;
    defaults->release_buffer = release_picture;
    return true;
  }();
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

// Whether libheif composes this grid from 8-bit tiles: it gives the picture the depth its pixi
// property declares (its first), and refuses a grid whose tiles differ from it.
bool eight_bit_grid(std::span<const uint8_t> file, const HeifItem& grid) {
  const auto pixi =
      std::ranges::find_if(grid.properties, [](const HeifProperty& p) { return p.type == "pixi"; });
  if (pixi == grid.properties.end()) return true;
  // Version and flags, the number of channels, then each one's bits.
  const auto p = file.subspan(pixi->payload.begin, pixi->payload.size());
  if (p.size() < 5 || p[4] < 1 || p.size() < 5u + p[4] || p[5] != 8) return false;
  return p[4] != 3 || (p[6] == 8 && p[7] == 8);
}

// A primary grid whose tiles can be decoded one at a time into the picture with the same pixels
// as libheif's own composition of the grid: plain 8-bit coded tiles with no planes or properties
// of their own beyond their coding, size and colour, all of one even size (chroma is shared by
// pairs of pixels, which then never straddle two tiles), in a grid that libheif composes at 8
// bits.
struct TilePlan {
  const HeifItem* grid;
  uint32_t tile_w, tile_h;
  uint8_t orientation;
};

std::optional<TilePlan> plan_tiles(const HeicContainer& c) {
  const HeifLayout& layout = *c.layout;
  const HeicDerivation& d = c.derivation;
  if (d.grids.empty() || d.grids.front()->id != layout.primary) return std::nullopt;
  const HeifItem& grid = *d.grids.front();
  if (!grid.auxiliaries.empty() || !eight_bit_grid(c.file, grid)) return std::nullopt;
  const auto orientation = grid_orientation(grid);
  const auto sides = heic_tile_sides(layout, grid);
  if (!orientation || !sides || sides->first % 2 != 0 || sides->second % 2 != 0) {
    return std::nullopt;
  }
  for (const uint32_t id : grid.derived_from) {
    const auto found = layout.items.find(id);
    if (found == layout.items.end()) return std::nullopt;
    const HeifItem& tile = found->second;
    if (tile.type != "hvc1" || !tile.auxiliaries.empty() || tile.sides != sides) {
      return std::nullopt;
    }
    for (const HeifProperty& p : tile.properties) {
      if (p.type != "hvcC" && p.type != "ispe" && p.type != "colr" && p.type != "pixi") {
        return std::nullopt;
      }
    }
  }
  return TilePlan{&grid, sides->first, sides->second, *orientation};
}

// One decoded tile, released on every path.
struct TileCall {
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  ~TileCall() {
    if (img) heif_image_release(img);
    if (handle) heif_image_handle_release(handle);
  }
};

// Whether libheif hands out every tile of the plan as a plain 8-bit picture of its own. Read
// from the tiles' configurations before anything is decoded.
bool tiles_as_planned(heif_context* ctx, const TilePlan& plan) {
  for (const uint32_t id : plan.grid->derived_from) {
    TileCall t;
    if (heif_context_get_image_handle(ctx, id, &t.handle).code != heif_error_Ok ||
        heif_image_handle_get_luma_bits_per_pixel(t.handle) != 8 ||
        heif_image_handle_get_chroma_bits_per_pixel(t.handle) != 8 ||
        heif_image_handle_has_alpha_channel(t.handle)) {
      return false;
    }
  }
  return true;
}

// Decodes one tile into its columns of the band; the refusal or failure text otherwise.
std::optional<std::string> decode_tile(TileCall& t, uint32_t id, const TilePlan& plan, uint32_t x0,
                                       uint32_t rows, uint8_t* band) {
  const heif_error e = heif_decode_image(t.handle, &t.img, heif_colorspace_RGB,
                                         heif_chroma_interleaved_RGB, nullptr);
  if (e.code != heif_error_Ok) return heic_call_failed(e);
  if (t.img == nullptr) return "heic-failed: 0x00000000 the decoder returned no picture";
  const int w = heif_image_get_width(t.img, heif_channel_interleaved);
  const int h = heif_image_get_height(t.img, heif_channel_interleaved);
  if (w != int(plan.tile_w) || h != int(plan.tile_h)) {
    return heic_refused(heif_suberror_Invalid_grid_data,
                        strfmt("the grid's tile (item {}) decodes to {} × {}, not the {} × {} its "
                               "ispe declares",
                               id, w, h, plan.tile_w, plan.tile_h));
  }
  int src_stride = 0;
  const uint8_t* src = heif_image_get_plane_readonly(t.img, heif_channel_interleaved, &src_stride);
  if (src == nullptr) return "heic-failed: 0x00000000 the decoder returned no pixels";
  // The last column and row overhang the picture.
  const size_t stride = size_t(plan.grid->grid->width) * 3;
  const uint32_t cols = std::min(plan.tile_w, plan.grid->grid->width - x0);
  for (uint32_t y = 0; y < rows; ++y) {
    std::memcpy(band + y * stride + size_t(x0) * 3, src + size_t(y) * size_t(src_stride),
                size_t(cols) * 3);
  }
  heif_image_release(t.img);
  t.img = nullptr;
  return std::nullopt;
}

// Decodes the grid a row of tiles at a time, each tile straight into a band of the picture's
// rows, which the canvas takes: the picture is held once, with a band and the tiles in decoding
// beside it, where libheif would compose the whole grid and then convert it whole. The tiles are
// pictures of their own in the written container, so libheif hands out each by its item id.
// Empty when the tiles are not as the plan expects, or the canvas cannot be made: the caller
// then lets libheif decode the grid, which gives its own result; nothing is decoded by then. Once
// tiles are decoded, the first that fails or decodes to other sides, in the grid's order, ends
// the decode with its text, as libheif's own decode of the grid would end: no tile is decoded
// twice.
std::optional<std::expected<Image, std::string>> decode_tiles(heif_context* ctx,
                                                              const TilePlan& plan) {
  const HeifGrid& grid = *plan.grid->grid;
  const uint32_t w = grid.width, h = grid.height, th = plan.tile_h;
  if (!tiles_as_planned(ctx, plan)) return std::nullopt;
  auto canvas = OrientedCanvas::create(w, h, plan.orientation);
  if (!canvas) return std::nullopt;
  const size_t stride = size_t(w) * 3;
  auto band = try_alloc<uint8_t>(stride * th);
  if (!band) return std::nullopt;
  for (uint32_t r = 0; r < grid.rows; ++r) {
    const uint32_t y0 = r * th, rows = std::min(th, h - y0);
    const uint32_t* ids = plan.grid->derived_from.data() + size_t(r) * grid.columns;
    std::vector<TileCall> tiles(grid.columns);
    std::vector<std::optional<std::string>> failed(grid.columns);
    for (uint32_t col = 0; col < grid.columns; ++col) {
      const heif_error e = heif_context_get_image_handle(ctx, ids[col], &tiles[col].handle);
      if (e.code != heif_error_Ok) return std::unexpected(heic_call_failed(e));
    }
    tbb::parallel_for(uint32_t(0), grid.columns, [&](uint32_t col) {
      failed[col] = decode_tile(tiles[col], ids[col], plan, col * plan.tile_w, rows, band->data());
    });
    for (const auto& f : failed) {
      if (f) return std::unexpected(*f);
    }
    for (uint32_t y = 0; y < rows; ++y) canvas->put_row(y0 + y, band->data() + y * stride);
  }
  return canvas->finish();
}

// The primary picture of a HEIF file as RGB8. Failures of the library begin with
// "heic-no-codec" (no decoder for the picture's coding) or "heic-failed".
std::expected<Image, std::string> decode_heic(std::span<const uint8_t> file, uint64_t max_pixels) {
  // The container is checked before libheif reads it, and libheif reads only the container
  // written from what the checks passed.
  const auto container = read_heic_container(file);
  if (!container) return std::unexpected(container.error());
  const HeifLayout& layout = *container->layout;
  const HeicDerivation& derivation = container->derivation;
  HeicSource source(*container);

  clear_decoded_pictures();
  HeifCall c;
  c.inited = heif_init(nullptr).code == heif_error_Ok;
  c.ctx = heif_context_alloc();
  if (c.ctx == nullptr) return std::unexpected(std::string("heic-failed: 0x00000000 no context"));
  // libheif's own limit on the pictures it reads; the checks here hold to ours.
  heif_context_set_maximum_image_size_limit(c.ctx, int(Image::kMaxSide) + 1);
  heif_error e = source.open(c.ctx);
  if (e.subcode == heif_suberror_Security_limit_exceeded && layout.sides &&
      heic_side_out_of_range(layout.sides->first, layout.sides->second)) {
    return std::unexpected(heic_side_text(layout.sides->first, layout.sides->second));
  }
  if (e.code != heif_error_Ok) {
    // The container itself is unreadable: no decoder can take this file.
    return std::unexpected(strfmt("heic-failed: not a readable HEIC ({})", heic_result_code(e)));
  }
  e = heif_context_get_primary_image_handle(c.ctx, &c.handle);
  if (e.code != heif_error_Ok) return std::unexpected(heic_call_failed(e));

  const int hw = heif_image_handle_get_width(c.handle);
  const int hh = heif_image_handle_get_height(c.handle);
  if (heic_side_out_of_range(hw, hh)) return std::unexpected(heic_side_text(hw, hh));
  // The largest picture decoded: a grid's or one of its tiles (which lie within the grid's
  // picture, but for the overhang of the last row and column). A grid's picture comes from its
  // descriptor, whatever its ispe says.
  const bool primary_grid =
      !derivation.grids.empty() && derivation.grids.front()->id == layout.primary;
  uint64_t pixels = primary_grid ? 0 : uint64_t(hw) * uint64_t(hh);
  for (const HeifItem* grid : derivation.grids) {
    const auto [tw, th] = *heic_tile_sides(layout, *grid);
    pixels =
        std::max({pixels, uint64_t(grid->grid->width) * grid->grid->height, uint64_t(tw) * th});
  }
  if (pixels > max_pixels) {
    return std::unexpected(
        heic_refused(heif_suberror_Security_limit_exceeded, "picture exceeds the decoding limit"));
  }
  const int size_limit = libheif_limit(layout, derivation);
  heif_context_set_maximum_image_size_limit(c.ctx, size_limit);

  if (const auto plan = plan_tiles(*container)) {
    if (auto tiled = decode_tiles(c.ctx, *plan)) return std::move(*tiled);
  }
  e = heif_decode_image(c.handle, &c.img, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                        nullptr);
  if (e.code != heif_error_Ok) return std::unexpected(heic_call_failed(e));
  if (c.img == nullptr) {
    return std::unexpected(std::string("heic-failed: 0x00000000 the decoder returned no picture"));
  }

  const int w = heif_image_get_width(c.img, heif_channel_interleaved);
  const int h = heif_image_get_height(c.img, heif_channel_interleaved);
  if (heic_side_out_of_range(w, h)) return std::unexpected(heic_side_text(w, h));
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
