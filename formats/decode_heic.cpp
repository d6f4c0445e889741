// HEIF pictures through libheif, and the one entry point that opens any photo file.

#include <libheif/heif.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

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

// Whether bytes of the file back more than one tile: distinct items whose data overlap would be
// decoded once for each, as one item used many times would.
bool shares_data(const HeifGrid& grid) {
  struct Piece {
    FileRange range;
    size_t tile;
  };
  std::vector<Piece> pieces;
  for (size_t t = 0; t < grid.tiles.size(); ++t) {
    for (const FileRange& r : grid.tiles[t].data) pieces.push_back({r, t});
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

// libheif sizes a grid's picture from the grid descriptor, not from the ispe that the handle
// reports, and decodes every tile it names: check both before anything is decoded.
std::optional<std::string> check_grid(const std::optional<HeifGrid>& grid) {
  if (!grid) return std::nullopt;
  if (!grid->readable) {
    return refused(heif_suberror_Invalid_grid_data, "the grid descriptor cannot be read");
  }
  if (out_of_range(grid->width, grid->height)) return side_text(grid->width, grid->height);
  if (grid->tiles.size() != uint64_t(grid->rows) * grid->columns) {
    return refused(
        heif_suberror_Missing_grid_images,
        strfmt("the grid has {} tiles for {} × {}", grid->tiles.size(), grid->columns, grid->rows));
  }
  std::vector<uint32_t> items;
  for (const HeifGrid::Tile& t : grid->tiles) items.push_back(t.item);
  std::sort(items.begin(), items.end());
  if (std::adjacent_find(items.begin(), items.end()) != items.end()) {
    return refused(heif_suberror_Invalid_grid_data, "the grid uses a tile more than once");
  }
  if (shares_data(*grid)) {
    return refused(heif_suberror_Invalid_grid_data, "the grid's tiles share their data");
  }
  // Tiles are placed by the first tile's size; the last row and column may overhang the picture,
  // but not lie wholly outside it.
  const auto& first = grid->tiles.front().sides;
  if (!first || uint64_t(grid->columns) * first->first < grid->width ||
      uint64_t(grid->rows) * first->second < grid->height) {
    return refused(heif_suberror_Invalid_grid_data, "the grid's tiles do not cover its picture");
  }
  if (out_of_range(first->first, first->second)) return side_text(first->first, first->second);
  if (uint64_t(grid->columns - 1) * first->first >= grid->width ||
      uint64_t(grid->rows - 1) * first->second >= grid->height) {
    return refused(heif_suberror_Invalid_grid_data, "the grid has tiles outside its picture");
  }
  return std::nullopt;
}

// The pixels libheif decodes for a grid checked by check_grid: all its tiles.
uint64_t tile_pixels(const HeifGrid& grid) {
  const auto& [w, h] = *grid.tiles.front().sides;
  return uint64_t(grid.columns) * w * grid.rows * h;
}

// libheif refuses a picture whose side reaches its limit, and stops decoding a grid once its
// tiles come to more pixels than the limit squared: one more than our side limit, or more for a
// grid whose last tiles overhang its picture.
int libheif_limit(const std::optional<HeifGrid>& grid) {
  uint64_t side = Image::kMaxSide;
  if (grid) {
    const uint64_t pixels = tile_pixels(*grid);
    while (side * side < pixels) ++side;
  }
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

// The primary picture of a HEIF file as RGB8. Failures of the library begin with
// "heic-no-codec" (no decoder for the picture's coding) or "heic-failed".
std::expected<Image, std::string> decode_heic(std::span<const uint8_t> file, uint64_t max_pixels) {
  HeifCall c;
  c.inited = heif_init(nullptr).code == heif_error_Ok;
  c.ctx = heif_context_alloc();
  if (c.ctx == nullptr) return std::unexpected(std::string("heic-failed: 0x00000000 no context"));
  // libheif's own limit on the pictures it reads; the checks below hold to ours.
  heif_context_set_maximum_image_size_limit(c.ctx, libheif_limit(std::nullopt));

  heif_error e =
      heif_context_read_from_memory_without_copy(c.ctx, file.data(), file.size(), nullptr);
  const HeifLayout layout = read_heif_layout(file);
  if (e.subcode == heif_suberror_Security_limit_exceeded && layout.sides &&
      out_of_range(layout.sides->first, layout.sides->second)) {
    return std::unexpected(side_text(layout.sides->first, layout.sides->second));
  }
  if (e.code != heif_error_Ok) {
    // The container itself is unreadable: no decoder can take this file.
    return std::unexpected(strfmt("heic-failed: not a readable HEIC ({})", result_code(e)));
  }
  if (!layout.repeated_box.empty()) {
    return std::unexpected(
        refused(heif_suberror_Unspecified,
                strfmt("the file holds more than one {} box", layout.repeated_box)));
  }
  e = heif_context_get_primary_image_handle(c.ctx, &c.handle);
  if (e.code != heif_error_Ok) return std::unexpected(call_failed(e));

  const int hw = heif_image_handle_get_width(c.handle);
  const int hh = heif_image_handle_get_height(c.handle);
  if (out_of_range(hw, hh)) return std::unexpected(side_text(hw, hh));
  if (auto bad = check_grid(layout.grid)) return std::unexpected(*bad);
  // The largest picture decoded: a grid's or one of its tiles (which lie within the grid's
  // picture, but for the overhang of the last row and column).
  uint64_t pixels = uint64_t(hw) * uint64_t(hh);
  if (layout.grid) {
    const auto& [tw, th] = *layout.grid->tiles.front().sides;
    pixels = std::max(uint64_t(layout.grid->width) * layout.grid->height, uint64_t(tw) * th);
  }
  if (pixels > max_pixels) {
    return std::unexpected(
        refused(heif_suberror_Security_limit_exceeded, "picture exceeds the decoding limit"));
  }
  heif_context_set_maximum_image_size_limit(c.ctx, libheif_limit(layout.grid));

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

std::expected<DecodedImage, std::string> decode_photo(std::span<const uint8_t> file,
                                                      const DecodeLimits& limits) {
  if (!is_heif(file)) {
    auto d = decode_image(file, limits);
    if (!d) return std::unexpected(d.error().message());
    return std::move(*d);
  }
  auto img = decode_heic(file, limits.max_pixels);
  if (!img) return std::unexpected(std::move(img.error()));
  // The program applies no orientation to a HEIC picture: it is taken as libheif delivers it.
  return DecodedImage{std::move(*img), read_heif_metadata(file), 1};
}

}  // namespace bw
