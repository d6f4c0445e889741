#pragma once

// Encodes small HEIC files in memory with libheif for the tests: the left half red, the right blue;
// and grids of them put together by hand.

#include <libheif/heif.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace bw::test {

// Holds libheif initialised: a decode elsewhere ends with heif_deinit, which unloads the plugins
// the encoder needs.
struct HeifInit {
  HeifInit() { heif_init(nullptr); }
  ~HeifInit() { heif_deinit(); }
  HeifInit(const HeifInit&) = delete;
  HeifInit& operator=(const HeifInit&) = delete;
};

// Encoder parameters by name and value, as libheif takes them: its own ("chroma") and, prefixed,
// those of the codec library ("x265:slices").
using EncoderParams = std::vector<std::pair<std::string, std::string>>;

// A w x h RGB picture, its pixels set by `fill(pixels, stride)`, coded in this format at this
// quality (and with these encoder parameters) and written as a HEIF file; nullopt when libheif
// has no encoder for the format, or the encoder refuses one of the parameters. With more than 8
// `bits`, the pixels are 16-bit little-endian samples of that many bits.
template <class Fill>
std::optional<std::vector<uint8_t>> encode_heif(int w, int h, heif_compression_format format,
                                                int quality, Fill fill,
                                                const EncoderParams& params = {}, int bits = 8) {
  const HeifInit init;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  if (heif_context_get_encoder_for_format(ctx, format, &enc).code != heif_error_Ok) {
    heif_context_free(ctx);
    return std::nullopt;
  }
  heif_encoder_set_lossy_quality(enc, quality);
  for (const auto& [name, value] : params) {
    if (heif_encoder_set_parameter_string(enc, name.c_str(), value.c_str()).code != heif_error_Ok) {
      heif_encoder_release(enc);
      heif_context_free(ctx);
      return std::nullopt;
    }
  }
  heif_image* img = nullptr;
  heif_image_create(w, h, heif_colorspace_RGB,
                    bits > 8 ? heif_chroma_interleaved_RRGGBB_LE : heif_chroma_interleaved_RGB, &img);
  heif_image_add_plane(img, heif_channel_interleaved, w, h, bits);
  int stride = 0;
  uint8_t* pixels = heif_image_get_plane(img, heif_channel_interleaved, &stride);
  fill(pixels, stride);
  std::vector<uint8_t> out;
  heif_image_handle* handle = nullptr;
  bool ok = heif_context_encode_image(ctx, img, enc, nullptr, &handle).code == heif_error_Ok;
  if (ok) {
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* user) {
      auto* o = static_cast<std::vector<uint8_t>*>(user);
      const auto* b = static_cast<const uint8_t*>(data);
      o->insert(o->end(), b, b + size);
      return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    };
    ok = heif_context_write(ctx, &writer, &out).code == heif_error_Ok;
  }
  if (handle) heif_image_handle_release(handle);
  heif_image_release(img);
  heif_encoder_release(enc);
  heif_context_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// make_heic's picture: `variant` 0: the left half red, the right blue; others: a busy pattern of
// its own, which shows any pixel out of place. The pixel at x, y of a picture w wide.
inline std::array<uint8_t, 3> heic_pattern(int x, int y, int w, uint32_t variant) {
  const bool left = x < w / 2;
  if (variant == 0) return {uint8_t(left ? 220 : 20), 30, uint8_t(left ? 20 : 220)};
  const uint32_t v = uint32_t(x * 37 + y * 11) ^ (variant * 2654435761u >> 20);
  return {uint8_t(v + (x * y >> 3)), uint8_t(y * 9 + variant * 40 + ((x ^ y) & 15) * 5),
          uint8_t(x * 5 - y * 3 + variant * 71)};
}

// A HEIC of heic_pattern coded with the encoder's defaults, or these parameters; with more than 8
// `bits`, at that depth (each sample the pattern's, scaled).
inline std::optional<std::vector<uint8_t>> make_heic(int w, int h, uint32_t variant = 0,
                                                     const EncoderParams& params = {},
                                                     int bits = 8) {
  // Encoding is the slow part of making a file; tables of files reuse their pictures.
  static std::map<std::tuple<int, int, uint32_t, EncoderParams, int>, std::vector<uint8_t>> made;
  if (auto it = made.find({w, h, variant, params, bits}); it != made.end()) return it->second;
  const auto fill = [&](uint8_t* px, int stride) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const auto rgb = heic_pattern(x, y, w, variant);
        for (int c = 0; c < 3; ++c) {
          if (bits == 8) {
            px[y * stride + x * 3 + c] = rgb[c];
          } else {
            const uint32_t v = uint32_t(rgb[c]) * ((1u << bits) - 1) / 255;
            px[y * stride + x * 6 + c * 2] = uint8_t(v);
            px[y * stride + x * 6 + c * 2 + 1] = uint8_t(v >> 8);
          }
        }
      }
    }
  };
  auto out = encode_heif(w, h, heif_compression_HEVC, 95, fill, params, bits);
  if (out) made.emplace(std::tuple{w, h, variant, params, bits}, *out);
  return out;
}

// libheif's own decode of a file's primary item, read from the file itself and composed whole:
// its sides and its RGB8 rows; or, without `rgb`, its sides as its decoder outputs them, in the
// decoder's colours and with no conversion; or the message of its failure.
struct LibheifPicture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};
inline std::expected<LibheifPicture, std::string> libheif_picture(std::span<const uint8_t> file,
                                                                  bool rgb = true) {
  const HeifInit init;
  heif_context* ctx = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* img = nullptr;
  heif_error e = heif_context_read_from_memory_without_copy(ctx, file.data(), file.size(), nullptr);
  if (e.code == heif_error_Ok) e = heif_context_get_primary_image_handle(ctx, &handle);
  if (e.code == heif_error_Ok) {
    e = rgb ? heif_decode_image(handle, &img, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                                nullptr)
            : heif_decode_image(handle, &img, heif_colorspace_undefined, heif_chroma_undefined,
                                nullptr);
  }
  std::expected<LibheifPicture, std::string> out = std::unexpected(std::string(e.message));
  if (e.code == heif_error_Ok) {
    LibheifPicture p{heif_image_get_primary_width(img), heif_image_get_primary_height(img), {}};
    if (rgb) {
      int stride = 0;
      const uint8_t* px = heif_image_get_plane_readonly(img, heif_channel_interleaved, &stride);
      for (int y = 0; y < p.height; ++y) {
        p.rgb.insert(p.rgb.end(), px + y * stride, px + y * stride + p.width * 3);
      }
    }
    out = std::move(p);
  }
  if (img) heif_image_release(img);
  if (handle) heif_image_handle_release(handle);
  heif_context_free(ctx);
  return out;
}

namespace grid_detail {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes& b, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline Bytes box(std::string_view type, const Bytes& payload, int version = -1) {
  Bytes b;
  put(b, payload.size() + 8 + (version >= 0 ? 4 : 0), 4);
  b.insert(b.end(), type.begin(), type.end());
  if (version >= 0) put(b, uint32_t(version) << 24, 4);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// An item's declaration (infe, version 2), flagged hidden when asked (as a grid's tiles are).
inline Bytes infe_box(uint32_t id, std::string_view type, bool hidden = false) {
  Bytes infe;
  put(infe, id, 2);
  put(infe, 0, 2);
  infe.insert(infe.end(), type.begin(), type.end());
  infe.push_back(0);
  Bytes b = box("infe", infe, 2);
  if (hidden) b[11] = 1;
  return b;
}
// A reference box of iref (version 0): from item `from` to the items `to`.
inline Bytes reference_box(std::string_view type, uint32_t from, const std::vector<uint32_t>& to) {
  Bytes ref;
  put(ref, from, 2);
  put(ref, to.size(), 2);
  for (const uint32_t id : to) put(ref, id, 2);
  return box(type, ref);
}
// An ispe property: the sides an item declares.
inline Bytes ispe_box(uint32_t width, uint32_t height) {
  Bytes ispe;
  for (const uint32_t v : {0u, width, height}) put(ispe, v, 4);
  return box("ispe", ispe);
}
inline uint32_t be32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
// Where the box of this type is found by a walk of `b` from `from` (entering meta, iprp, ipco).
inline std::optional<size_t> box_at(const Bytes& b, std::string_view type, size_t from = 0,
                                    size_t to = SIZE_MAX) {
  to = std::min(to, b.size());
  for (size_t at = from; at + 8 <= to;) {
    const size_t size = be32(b, at);
    if (size < 8 || at + size > to) return std::nullopt;
    const std::string_view t(reinterpret_cast<const char*>(b.data()) + at + 4, 4);
    if (t == type) return at;
    const size_t skip = t == "meta" ? 12 : (t == "iprp" || t == "ipco") ? 8 : size;
    if (skip != size) {
      if (auto inner = box_at(b, type, at + skip, at + size)) return inner;
    }
    at += size;
  }
  return std::nullopt;
}
// The whole box of this type, as box_at finds it.
inline std::optional<Bytes> find_box(const Bytes& b, std::string_view type) {
  const auto at = box_at(b, type);
  if (!at) return std::nullopt;
  return Bytes(b.begin() + long(*at), b.begin() + long(*at + be32(b, *at)));
}

}  // namespace grid_detail

// A HEIC whose primary picture is a grid of `rows` x `columns` references to tiles, declared as
// `width` x `height` in the grid descriptor and `ispe_w` x `ispe_h` in its ispe. The tiles are
// `distinct` items, coded pictures of tile x tile pixels, referenced in turn (so a tile is used
// more than once when there are fewer distinct tiles than references). The file holds `copies`
// copies of the coded picture (0: one for each item), item i's data being copy i modulo copies:
// with fewer copies than items, distinct items share their bytes.
inline std::optional<std::vector<uint8_t>> make_heic_grid(int tile, uint32_t rows, uint32_t columns,
                                                          uint32_t width, uint32_t height,
                                                          uint32_t ispe_w, uint32_t ispe_h,
                                                          uint32_t distinct, uint32_t copies = 0) {
  using namespace grid_detail;
  auto single = make_heic(tile, tile);
  if (!single) return std::nullopt;
  auto ftyp = find_box(*single, "ftyp"), hdlr = find_box(*single, "hdlr");
  auto hvcc = find_box(*single, "hvcC"), ispe = find_box(*single, "ispe");
  auto mdat = find_box(*single, "mdat");
  if (!ftyp || !hdlr || !hvcc || !ispe || !mdat) return std::nullopt;
  const Bytes coded(mdat->begin() + 8, mdat->end());
  const uint32_t grid_id = distinct + 1;
  if (copies == 0) copies = distinct;
  Bytes grid_data;
  const bool wide = width > 0xFFFF || height > 0xFFFF;
  put(grid_data, 0, 1);
  put(grid_data, wide ? 1 : 0, 1);
  put(grid_data, rows - 1, 1);
  put(grid_data, columns - 1, 1);
  put(grid_data, width, wide ? 4 : 2);
  put(grid_data, height, wide ? 4 : 2);

  // Everything but the item offsets is known up front; build twice to place the data.
  auto build = [&](uint32_t data_at) {
    Bytes pitm, iloc, iinf, ipco, ipma;
    put(pitm, grid_id, 2);
    put(iloc, 0x4400, 2);  // 4-byte offsets and lengths, no base offset
    put(iloc, grid_id, 2);
    for (uint32_t i = 1; i <= grid_id; ++i) {
      const bool is_grid = i == grid_id;
      put(iloc, i, 2);
      put(iloc, 0, 2);
      put(iloc, 1, 2);
      put(iloc,
          is_grid ? data_at + copies * coded.size() : data_at + (i - 1) % copies * coded.size(), 4);
      put(iloc, is_grid ? grid_data.size() : coded.size(), 4);
    }
    put(iinf, grid_id, 2);
    for (uint32_t i = 1; i <= grid_id; ++i) {
      const Bytes b = infe_box(i, i == grid_id ? "grid" : "hvc1", i != grid_id);
      iinf.insert(iinf.end(), b.begin(), b.end());
    }
    std::vector<uint32_t> tiles;
    for (uint32_t k = 0; k < rows * columns; ++k) tiles.push_back(k % distinct + 1);
    const Bytes dimg = reference_box("dimg", grid_id, tiles);
    for (const Bytes& b : {*hvcc, *ispe, ispe_box(ispe_w, ispe_h)}) {
      ipco.insert(ipco.end(), b.begin(), b.end());
    }
    put(ipma, grid_id, 4);
    for (uint32_t i = 1; i <= grid_id; ++i) {
      put(ipma, i, 2);
      if (i == grid_id) {
        put(ipma, 1, 1);
        put(ipma, 3, 1);
      } else {
        put(ipma, 2, 1);
        put(ipma, 0x81, 1);
        put(ipma, 2, 1);
      }
    }
    Bytes iprp = box("ipco", ipco);
    const Bytes ipma_box = box("ipma", ipma, 0);
    iprp.insert(iprp.end(), ipma_box.begin(), ipma_box.end());
    Bytes meta = *hdlr;
    for (const Bytes& b : {box("pitm", pitm, 0), box("iloc", iloc, 0), box("iinf", iinf, 0),
                           box("iref", dimg, 0), box("iprp", iprp)}) {
      meta.insert(meta.end(), b.begin(), b.end());
    }
    Bytes file = *ftyp;
    const Bytes m = box("meta", meta, 0);
    file.insert(file.end(), m.begin(), m.end());
    Bytes payload;
    for (uint32_t i = 0; i < copies; ++i) payload.insert(payload.end(), coded.begin(), coded.end());
    payload.insert(payload.end(), grid_data.begin(), grid_data.end());
    const Bytes d = box("mdat", payload);
    file.insert(file.end(), d.begin(), d.end());
    return file;
  };
  const Bytes probe = build(0);
  return build(uint32_t(probe.size() - (copies * coded.size() + grid_data.size())));
}

// An image item of make_heic_items: a coded picture ("hvc1", the fixture's tile), or one derived
// from the items it names (item ids count from 1 in list order).
struct HeicItem {
  std::string_view type = "hvc1";
  std::vector<uint32_t> refs = {};  // its dimg references
  uint32_t width = 0, height = 0;   // its ispe
  std::vector<uint8_t> data = {};   // a grid's descriptor, or the coded data beside `config`
  uint32_t copy = 0;                // hvc1: which copy of the coded picture is its data
  // A coded picture of its own: its decoder configuration box (whole), its coded data in `data`.
  std::vector<uint8_t> config = {};
  uint32_t alpha_of = 0;            // the item whose alpha plane it is (auxl, with an auxC)
  std::vector<std::vector<uint8_t>> properties = {};  // further property boxes, after its ispe
  bool hidden = false;                                // not a picture of its own (a grid's tile)
  // Extents (offset, length) into the file's blob, in place of the item's own data.
  std::vector<std::pair<uint32_t, uint32_t>> blob_extents = {};
  uint32_t describes = 0;  // the item a cdsc reference from it names (Exif and the like)
};

// Property boxes for HeicItem::properties.
inline std::vector<uint8_t> irot_box(uint32_t quarter_turns) {
  return grid_detail::box("irot", {uint8_t(quarter_turns & 3)});
}
inline std::vector<uint8_t> imir_box(uint32_t axis) {
  return grid_detail::box("imir", {uint8_t(axis & 1)});
}
// An nclx colour box: primaries, transfer, matrix and full range.
inline std::vector<uint8_t> nclx_box(uint16_t primaries, uint16_t transfer, uint16_t matrix,
                                     bool full) {
  std::vector<uint8_t> p{'n', 'c', 'l', 'x'};
  for (uint16_t v : {primaries, transfer, matrix}) {
    p.push_back(uint8_t(v >> 8));
    p.push_back(uint8_t(v));
  }
  p.push_back(full ? 0x80 : 0);
  return grid_detail::box("colr", p);
}
// A clean aperture of w x h, centred.
inline std::vector<uint8_t> clap_box(uint32_t w, uint32_t h) {
  std::vector<uint8_t> p;
  for (uint32_t v : {w, 1u, h, 1u, 0u, 1u, 0u, 1u}) grid_detail::put(p, v, 4);
  return grid_detail::box("clap", p);
}

// A grid descriptor of rows x columns tiles for a width x height picture.
inline std::vector<uint8_t> grid_descriptor(uint32_t rows, uint32_t columns, uint32_t width,
                                            uint32_t height) {
  using grid_detail::put;
  std::vector<uint8_t> d;
  const bool wide = width > 0xFFFF || height > 0xFFFF;
  put(d, 0, 1);
  put(d, wide ? 1 : 0, 1);
  put(d, rows - 1, 1);
  put(d, columns - 1, 1);
  put(d, width, wide ? 4 : 2);
  put(d, height, wide ? 4 : 2);
  return d;
}

// A coded tile of 64 pixels for make_heic_items (its data the copy-th coded picture), and a grid
// of rows x columns of them; either may be the alpha plane of another item.
inline constexpr uint32_t kTile = 64;
inline HeicItem tile(uint32_t copy = 0, uint32_t alpha_of = 0) {
  HeicItem t{"hvc1", {}, kTile, kTile};
  t.copy = copy;
  t.alpha_of = alpha_of;
  return t;
}
inline HeicItem grid(std::vector<uint32_t> refs, uint32_t rows, uint32_t columns,
                     uint32_t alpha_of = 0) {
  HeicItem g{"grid", std::move(refs), columns * kTile, rows * kTile,
             grid_descriptor(rows, columns, columns * kTile, rows * kTile)};
  g.alpha_of = alpha_of;
  return g;
}

// A grid as phones write it, for make_heic_items: rows x columns hidden tiles, each its own coded
// picture declared `side` pixels square, then the grid over them. The tiles are to be items
// first_id, first_id + 1, ... of the list, the grid the next; their data the coded pictures
// first_copy, first_copy + 1, ...
struct TiledGrid {
  uint32_t rows = 2, columns = 2;
  uint32_t side = kTile;
  uint32_t width = 0, height = 0;  // the grid's picture; 0: the tiles' whole cover
  uint32_t first_id = 1, first_copy = 0;
};
inline std::vector<HeicItem> tiled_grid(const TiledGrid& g) {
  std::vector<HeicItem> items;
  std::vector<uint32_t> refs;
  for (uint32_t i = 0; i < g.rows * g.columns; ++i) {
    HeicItem t{"hvc1", {}, g.side, g.side};
    t.copy = g.first_copy + i;
    t.hidden = true;
    items.push_back(std::move(t));
    refs.push_back(g.first_id + i);
  }
  const uint32_t w = g.width != 0 ? g.width : g.columns * g.side;
  const uint32_t h = g.height != 0 ? g.height : g.rows * g.side;
  items.push_back(
      HeicItem{"grid", std::move(refs), w, h, grid_descriptor(g.rows, g.columns, w, h)});
  return items;
}

// An overlay descriptor: a white width x height canvas with the overlay's items at these places.
inline std::vector<uint8_t> overlay_descriptor(uint32_t width, uint32_t height,
                                               const std::vector<std::pair<int32_t, int32_t>>& at) {
  using grid_detail::put;
  std::vector<uint8_t> d;
  const bool wide = width > 0xFFFF || height > 0xFFFF;
  const int field = wide ? 4 : 2;
  put(d, 0, 1);
  put(d, wide ? 1 : 0, 1);
  for (int i = 0; i < 4; ++i) put(d, 0xFFFF, 2);
  put(d, width, field);
  put(d, height, field);
  for (const auto& [x, y] : at) {
    put(d, uint32_t(x), field);
    put(d, uint32_t(y), field);
  }
  return d;
}

// A HEIC whose primary picture is item `primary` of `items`; every hvc1 item without a `config`
// of its own is a coded picture of tile x tile pixels. The file holds as many copies of the coded
// picture as the items ask for; with `varied`, each copy is a picture of its own (make_heic's
// variant copy + 1). After them come `blob` bytes (0x5A) for items' blob_extents.
inline std::optional<std::vector<uint8_t>> make_heic_items(int tile,
                                                           const std::vector<HeicItem>& items,
                                                           uint32_t primary, bool varied = false,
                                                           uint32_t blob = 0) {
  using namespace grid_detail;
  auto single = make_heic(tile, tile);
  if (!single) return std::nullopt;
  auto ftyp = find_box(*single, "ftyp"), hdlr = find_box(*single, "hdlr");
  if (!ftyp || !hdlr) return std::nullopt;
  auto is_copy = [](const HeicItem& it) { return it.type == "hvc1" && it.config.empty(); };
  uint32_t copies = 0;
  for (const HeicItem& it : items) {
    if (is_copy(it)) copies = std::max(copies, it.copy + 1);
  }
  // Each copy's coded data and its decoder configuration.
  std::vector<Bytes> coded_copies, configs;
  for (uint32_t c = 0; c < (varied ? copies : 1); ++c) {
    auto one = varied ? make_heic(tile, tile, c + 1) : single;
    if (!one) return std::nullopt;
    auto hvcc = find_box(*one, "hvcC"), mdat = find_box(*one, "mdat");
    if (!hvcc || !mdat) return std::nullopt;
    coded_copies.emplace_back(mdat->begin() + 8, mdat->end());
    configs.push_back(*hvcc);
  }
  auto coded_of = [&](uint32_t c) -> const Bytes& { return coded_copies[varied ? c : 0]; };
  // Properties: the copies' hvcC boxes, the items' own configurations, then one ispe for each
  // size in use.
  std::vector<uint32_t> config_index;  // each item's configuration property, 0 for none
  for (const HeicItem& it : items) {
    if (!it.config.empty()) configs.push_back(it.config);
    config_index.push_back(!it.config.empty() ? uint32_t(configs.size())
                           : is_copy(it)      ? 1 + (varied ? it.copy : 0)
                                              : 0);
  }
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const HeicItem& it : items) {
    if (std::find(sizes.begin(), sizes.end(), std::pair{it.width, it.height}) == sizes.end()) {
      sizes.emplace_back(it.width, it.height);
    }
  }
  std::vector<size_t> copy_at;
  for (uint32_t c = 0, at = 0; c < copies; at += uint32_t(coded_of(c).size()), ++c) {
    copy_at.push_back(at);
  }
  auto build = [&](uint32_t data_at) {
    Bytes pitm, iloc, iinf, iref, ipco, ipma, payload;
    for (const Bytes& c : configs) ipco.insert(ipco.end(), c.begin(), c.end());
    put(pitm, primary, 2);
    for (uint32_t c = 0; c < copies; ++c) {
      payload.insert(payload.end(), coded_of(c).begin(), coded_of(c).end());
    }
    const size_t blob_at = payload.size();
    payload.resize(payload.size() + blob, 0x5A);
    Bytes entries;
    for (uint32_t i = 1; i <= items.size(); ++i) {
      const HeicItem& it = items[i - 1];
      put(entries, i, 2);
      put(entries, 0, 2);
      if (!it.blob_extents.empty()) {
        put(entries, it.blob_extents.size(), 2);
        for (const auto& [offset, length] : it.blob_extents) {
          put(entries, data_at + blob_at + offset, 4);
          put(entries, length, 4);
        }
        continue;
      }
      put(entries, !is_copy(it) && it.data.empty() ? 0 : 1, 2);  // an iden item has no data
      if (!is_copy(it) && it.data.empty()) continue;
      if (is_copy(it)) {
        put(entries, data_at + copy_at[it.copy], 4);
        put(entries, coded_of(it.copy).size(), 4);
      } else {
        put(entries, data_at + payload.size(), 4);
        put(entries, it.data.size(), 4);
        payload.insert(payload.end(), it.data.begin(), it.data.end());
      }
    }
    put(iloc, 0x4400, 2);  // 4-byte offsets and lengths, no base offset
    put(iloc, items.size(), 2);
    iloc.insert(iloc.end(), entries.begin(), entries.end());
    put(iinf, items.size(), 2);
    for (uint32_t i = 1; i <= items.size(); ++i) {
      const Bytes b = infe_box(i, items[i - 1].type, items[i - 1].hidden);
      iinf.insert(iinf.end(), b.begin(), b.end());
    }
    auto add_references = [&](std::string_view type, auto to_of) {
      for (uint32_t i = 1; i <= items.size(); ++i) {
        const std::vector<uint32_t> to = to_of(items[i - 1]);
        if (to.empty()) continue;
        const Bytes b = reference_box(type, i, to);
        iref.insert(iref.end(), b.begin(), b.end());
      }
    };
    auto one = [](uint32_t id) { return id == 0 ? std::vector<uint32_t>{} : std::vector{id}; };
    add_references("dimg", [](const HeicItem& it) { return it.refs; });
    const uint32_t first_ispe = uint32_t(configs.size()) + 1;
    const uint32_t auxc_index = first_ispe + uint32_t(sizes.size());
    for (const auto& [w, h] : sizes) {
      const Bytes b = ispe_box(w, h);
      ipco.insert(ipco.end(), b.begin(), b.end());
    }
    {
      const std::string_view urn = "urn:mpeg:hevc:2015:auxid:1";
      Bytes auxc(urn.begin(), urn.end());
      auxc.push_back(0);
      const Bytes b = box("auxC", auxc, 0);
      ipco.insert(ipco.end(), b.begin(), b.end());
    }
    // Each item's further properties, in item order after the auxC.
    std::vector<uint32_t> first_extra;
    for (uint32_t i = 1, next = auxc_index + 1; i <= items.size(); ++i) {
      first_extra.push_back(next);
      for (const Bytes& b : items[i - 1].properties) {
        ipco.insert(ipco.end(), b.begin(), b.end());
        ++next;
      }
    }
    add_references("cdsc", [&](const HeicItem& it) { return one(it.describes); });
    add_references("auxl", [&](const HeicItem& it) { return one(it.alpha_of); });
    put(ipma, items.size(), 4);
    for (uint32_t i = 1; i <= items.size(); ++i) {
      const HeicItem& it = items[i - 1];
      const auto size_at = std::find(sizes.begin(), sizes.end(), std::pair{it.width, it.height});
      const uint32_t ispe_index = uint32_t(size_at - sizes.begin()) + first_ispe;
      const uint32_t config = config_index[i - 1];
      put(ipma, i, 2);
      put(ipma, 1 + (config != 0 ? 1 : 0) + (it.alpha_of != 0 ? 1 : 0) + it.properties.size(), 1);
      if (config != 0) put(ipma, 0x8000 | config, 2);  // essential
      put(ipma, ispe_index, 2);
      if (it.alpha_of != 0) put(ipma, auxc_index, 2);
      for (uint32_t k = 0; k < it.properties.size(); ++k) put(ipma, first_extra[i - 1] + k, 2);
    }
    Bytes iprp = box("ipco", ipco);
    Bytes ipma_box = box("ipma", ipma, 0);
    ipma_box[11] = 1;  // flags: 2-byte property indices
    iprp.insert(iprp.end(), ipma_box.begin(), ipma_box.end());
    Bytes meta = *hdlr;
    for (const Bytes& b : {box("pitm", pitm, 0), box("iloc", iloc, 0), box("iinf", iinf, 0),
                           box("iref", iref, 0), box("iprp", iprp)}) {
      meta.insert(meta.end(), b.begin(), b.end());
    }
    Bytes file = *ftyp;
    const Bytes m = box("meta", meta, 0);
    file.insert(file.end(), m.begin(), m.end());
    const size_t payload_size = payload.size();
    const Bytes d = box("mdat", payload);
    file.insert(file.end(), d.begin(), d.end());
    return std::pair{file, payload_size};
  };
  const auto [probe, payload_size] = build(0);
  return build(uint32_t(probe.size() - payload_size)).first;
}

// The offset and length of an item's one extent in a file of make_heic_grid, and changing them.
inline size_t grid_extent_at(const std::vector<uint8_t>& file, uint32_t item) {
  // Box header, version and flags, sizes, count; then 14 bytes an item, in id order from 1, the
  // extent after the id, the data reference and the extent count.
  return grid_detail::box_at(file, "iloc").value() + 16 + (item - 1) * 14 + 6;
}
inline std::pair<uint32_t, uint32_t> grid_item_extent(const std::vector<uint8_t>& file,
                                                      uint32_t item) {
  const size_t at = grid_extent_at(file, item);
  return {grid_detail::be32(file, at), grid_detail::be32(file, at + 4)};
}
inline void set_grid_item_extent(std::vector<uint8_t>& file, uint32_t item, uint32_t offset,
                                 uint32_t length) {
  const size_t at = grid_extent_at(file, item);
  for (int i = 0; i < 4; ++i) {
    file[at + size_t(i)] = uint8_t(offset >> (24 - 8 * i));
    file[at + 4 + size_t(i)] = uint8_t(length >> (24 - 8 * i));
  }
}

// A pixi property: the bits of each channel.
inline std::vector<uint8_t> pixi_box(const std::vector<uint8_t>& bits) {
  std::vector<uint8_t> p{0, 0, 0, 0, uint8_t(bits.size())};
  p.insert(p.end(), bits.begin(), bits.end());
  return grid_detail::box("pixi", p);
}

namespace grid_detail {

inline void set32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
// Puts `added` into the file at `at`, inside the boxes of these types (which grow by its size),
// and moves the iloc extents (version 0, 4-byte offsets and lengths, no base offset) of the data
// after it along. The file is one of make_heic_items or make_heic_grid.
inline void insert_in(Bytes& f, size_t at, const Bytes& added,
                      std::initializer_list<std::string_view> inside) {
  // Found before any grows: a box grown past the end of the file hides the boxes inside it.
  std::vector<size_t> outers;
  for (std::string_view outer : inside) outers.push_back(box_at(f, outer).value());
  for (const size_t o : outers) set32(f, o, be32(f, o) + uint32_t(added.size()));
  f.insert(f.begin() + long(at), added.begin(), added.end());
  const size_t iloc = box_at(f, "iloc").value();
  size_t p = iloc + 14;
  const uint32_t count = uint32_t(f[p] << 8 | f[p + 1]);
  p += 2;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t extents = uint32_t(f[p + 4] << 8 | f[p + 5]);
    p += 6;
    for (uint32_t e = 0; e < extents; ++e, p += 8) {
      if (be32(f, p) >= at) set32(f, p, be32(f, p) + uint32_t(added.size()));
    }
  }
}

}  // namespace grid_detail

// The file with one more declaration (infe) of item `id`, as `type`, after the others (or before
// them, with `first`).
inline std::vector<uint8_t> with_declaration(std::vector<uint8_t> f, uint32_t id,
                                             std::string_view type, bool first = false) {
  using namespace grid_detail;
  const size_t iinf = box_at(f, "iinf").value();
  const uint32_t count = uint32_t(f[iinf + 12] << 8 | f[iinf + 13]) + 1;
  f[iinf + 12] = uint8_t(count >> 8);
  f[iinf + 13] = uint8_t(count);
  insert_in(f, first ? iinf + 14 : iinf + be32(f, iinf), infe_box(id, type), {"meta", "iinf"});
  return f;
}

// The file with a property box added to ipco and one more association (ipma entry) of item `id`,
// with it alone, after the others.
inline std::vector<uint8_t> with_association(std::vector<uint8_t> f, uint32_t id,
                                             const std::vector<uint8_t>& property) {
  using namespace grid_detail;
  const size_t ipco = box_at(f, "ipco").value();
  uint32_t properties = 0;
  for (size_t at = ipco + 8; at < ipco + be32(f, ipco); at += be32(f, at)) ++properties;
  insert_in(f, ipco + be32(f, ipco), property, {"meta", "iprp", "ipco"});
  const size_t ipma = box_at(f, "ipma").value();
  const bool wide = (f[ipma + 11] & 1) != 0;
  set32(f, ipma + 12, be32(f, ipma + 12) + 1);
  Bytes entry;
  put(entry, id, 2);
  put(entry, 1, 1);
  put(entry, properties + 1, wide ? 2 : 1);
  insert_in(f, ipma + be32(f, ipma), entry, {"meta", "iprp", "ipma"});
  return f;
}

// The file with one more reference box in iref: from item `from` to the items `to`.
inline std::vector<uint8_t> with_reference(std::vector<uint8_t> f, std::string_view type,
                                           uint32_t from, const std::vector<uint32_t>& to) {
  using namespace grid_detail;
  const size_t iref = box_at(f, "iref").value();
  insert_in(f, iref + be32(f, iref), reference_box(type, from, to), {"meta", "iref"});
  return f;
}

// The file with one more location (iloc entry) of item `id`: one extent, after the others.
inline std::vector<uint8_t> with_location(std::vector<uint8_t> f, uint32_t id, uint32_t offset,
                                          uint32_t length) {
  using namespace grid_detail;
  const size_t iloc = box_at(f, "iloc").value();
  const uint32_t count = uint32_t(f[iloc + 14] << 8 | f[iloc + 15]) + 1;
  f[iloc + 14] = uint8_t(count >> 8);
  f[iloc + 15] = uint8_t(count);
  Bytes entry;
  put(entry, id, 2);
  put(entry, 0, 2);
  put(entry, 1, 2);
  put(entry, 0, 4);
  put(entry, length, 4);
  // The new extent's offset is set once the data has moved along.
  const size_t at = iloc + be32(f, iloc);
  insert_in(f, at, entry, {"meta", "iloc"});
  set32(f, at + 6, offset + uint32_t(entry.size()));
  return f;
}

// The file with item `id`'s data (one extent) moved into an idat box at the end of meta, as
// phones store a grid's descriptor: iloc becomes version 1, with construction methods.
inline std::vector<uint8_t> in_idat(const std::vector<uint8_t>& f, uint32_t id) {
  using namespace grid_detail;
  const size_t meta = box_at(f, "meta").value(), iloc = box_at(f, "iloc").value();
  size_t p = iloc + 14;
  const uint32_t count = uint32_t(f[p] << 8 | f[p + 1]);
  p += 2;
  struct Entry {
    uint32_t id;
    std::vector<std::pair<uint32_t, uint32_t>> extents;
  };
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    Entry e{uint32_t(f[p] << 8 | f[p + 1]), {}};
    const uint32_t n = uint32_t(f[p + 4] << 8 | f[p + 5]);
    p += 6;
    for (uint32_t k = 0; k < n; ++k, p += 8) e.extents.emplace_back(be32(f, p), be32(f, p + 4));
    entries.push_back(std::move(e));
  }
  Bytes idat_data;
  // Every other item's data lies after meta, which grows by the new iloc's two bytes an entry and
  // the idat box.
  size_t grown = 2 * entries.size() + 8;
  for (const Entry& e : entries) {
    if (e.id != id) continue;
    const auto [offset, length] = e.extents.at(0);
    idat_data.assign(f.begin() + offset, f.begin() + offset + length);
    grown += idat_data.size();
  }
  Bytes iloc_payload;
  put(iloc_payload, 0x4400, 2);
  put(iloc_payload, count, 2);
  for (const Entry& e : entries) {
    put(iloc_payload, e.id, 2);
    put(iloc_payload, e.id == id ? 1 : 0, 2);  // construction method
    put(iloc_payload, 0, 2);
    put(iloc_payload, e.extents.size(), 2);
    for (const auto& [offset, length] : e.extents) {
      put(iloc_payload, e.id == id ? 0 : offset + grown, 4);
      put(iloc_payload, length, 4);
    }
  }
  const size_t meta_end = meta + be32(f, meta);
  Bytes out(f.begin(), f.begin() + long(iloc));
  const Bytes new_iloc = box("iloc", iloc_payload, 1);
  out.insert(out.end(), new_iloc.begin(), new_iloc.end());
  out.insert(out.end(), f.begin() + long(iloc + be32(f, iloc)), f.begin() + long(meta_end));
  const Bytes idat = box("idat", idat_data);
  out.insert(out.end(), idat.begin(), idat.end());
  out.insert(out.end(), f.begin() + long(meta_end), f.end());
  set32(out, meta, be32(f, meta) + uint32_t(grown));
  return out;
}

// The OBUs of coded AV1 data in order: each one's type, and where it and its payload begin and
// where it ends (every OBU libheif's encoder and libaom write has a size field).
struct Obu {
  uint32_t type;
  size_t begin, payload, end;
};
inline std::vector<Obu> obus_of(const std::vector<uint8_t>& data) {
  std::vector<Obu> out;
  for (size_t at = 0; at < data.size();) {
    size_t p = at + 1 + ((data[at] & 0x04) != 0 ? 1 : 0);
    uint64_t size = 0;
    for (int i = 0;; ++i) {
      size |= uint64_t(data[p] & 0x7F) << (7 * i);
      if ((data[p++] & 0x80) == 0) break;
    }
    out.push_back({uint32_t(data[at] >> 3 & 0x0F), at, p, p + size});
    at = p + size;
  }
  return out;
}

// The first sequence header OBU of coded AV1 data, whole; empty when there is none.
inline std::vector<uint8_t> first_sequence_header(const std::vector<uint8_t>& data) {
  for (const Obu& o : obus_of(data)) {
    if (o.type == 1)
      return std::vector<uint8_t>(data.begin() + long(o.begin), data.begin() + long(o.end));
  }
  return {};
}

}  // namespace bw::test
