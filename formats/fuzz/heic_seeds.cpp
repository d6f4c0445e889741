// Writes the seeds of the HEIC fuzz targets (heic_decode_fuzz and heic_agreement_fuzz, which
// share them): files that say one thing twice or in two ways (an item declared twice, associated
// twice), items that the picture is not made of but that cost a reader to open, grids that
// libheif composes otherwise than they declare, coded pictures whose parameter sets give other
// sides than their ispe or give them in ways a reader of the parameter sets cannot settle, and
// legitimate pictures with the planes, thumbnails and turns a phone writes. Built beside the
// targets; not run by scripts/fuzz.
//
//   heic_seeds OUT_DIR [SEEDS_DIR]
//
// With SEEDS_DIR (the targets' seeds), each file there is written again with its primary item
// declared a second time.

#include <libheif/heif.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "formats/tests/av1_fixture.hpp"
#include "formats/tests/heic_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using bw::test::grid;
using bw::test::HeicItem;
using bw::test::tile;
using bw::test::tiled_grid;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t T = bw::test::kTile;

// A grid of rows x columns distinct hidden tiles (items 1...), the grid last; with `props` on the
// grid.
std::optional<Bytes> tiled(uint32_t rows, uint32_t columns, std::vector<Bytes> props = {}) {
  std::vector<HeicItem> items = tiled_grid({.rows = rows, .columns = columns});
  items.back().properties = std::move(props);
  return bw::test::make_heic_items(int(T), items, uint32_t(items.size()));
}

// The file with every occurrence of `from` replaced by `to`, of the same length.
Bytes replaced(Bytes f, std::string_view from, std::string_view to) {
  for (size_t at = 0; at + from.size() <= f.size(); ++at) {
    if (std::equal(from.begin(), from.end(), f.begin() + long(at))) {
      std::copy(to.begin(), to.end(), f.begin() + long(at));
    }
  }
  return f;
}

// The primary item's id, from the pitm box; empty when the file has none the fixtures can read.
std::optional<uint32_t> primary_of(const Bytes& f) {
  using namespace bw::test::grid_detail;
  const auto at = box_at(f, "pitm");
  if (!at || *at + 14 > f.size() || f[*at + 8] != 0) return std::nullopt;
  return uint32_t(f[*at + 12] << 8 | f[*at + 13]);
}
// Whether the fixtures' editors can move this file's data: an iloc of 4-byte offsets and lengths
// and no base offset, as the fixtures write.
bool editable(const Bytes& f) {
  using namespace bw::test::grid_detail;
  const auto at = box_at(f, "iloc");
  return at && box_at(f, "iinf") && *at + 16 <= f.size() && f[*at + 8] == 0 &&
         f[*at + 12] == 0x44 && f[*at + 13] == 0x00;
}

// The file with every hvcC declaring NAL unit lengths of `bytes` bytes; the data keeps its own.
Bytes with_nal_length_size(Bytes f, uint32_t bytes) {
  using namespace bw::test::grid_detail;
  for (auto at = box_at(f, "hvcC"); at && *at + 30 <= f.size();
       at = box_at(f, "hvcC", *at + be32(f, *at))) {
    f[*at + 8 + 21] = uint8_t((f[*at + 8 + 21] & ~3u) | (bytes - 1));
  }
  return f;
}

constexpr uint8_t kSpsType = 33;
// Where the first hvcC's array of SPS NAL units starts (its type byte).
std::optional<size_t> sps_array(const Bytes& f) {
  using namespace bw::test::grid_detail;
  const auto at = box_at(f, "hvcC");
  if (!at) return std::nullopt;
  const size_t end = *at + be32(f, *at);
  size_t p = *at + 8 + 22;
  if (p >= end) return std::nullopt;
  const uint32_t arrays = f[p++];
  for (uint32_t a = 0; a < arrays && p + 3 <= end; ++a) {
    if ((f[p] & 0x3F) == kSpsType) return p;
    const uint32_t units = uint32_t(f[p + 1] << 8 | f[p + 2]);
    p += 3;
    for (uint32_t u = 0; u < units && p + 2 <= end; ++u) p += 2 + size_t(f[p] << 8 | f[p + 1]);
  }
  return std::nullopt;
}
// The first SPS of the file's first hvcC, with its 2-byte length.
std::optional<Bytes> first_sps(const Bytes& f) {
  const auto at = sps_array(f);
  if (!at || *at + 5 > f.size()) return std::nullopt;
  const size_t length = size_t(f[*at + 3] << 8 | f[*at + 4]);
  if (*at + 5 + length > f.size()) return std::nullopt;
  return Bytes(f.begin() + long(*at + 3), f.begin() + long(*at + 5 + length));
}
// The file (of one hvcC) with `sps` (with its length) put before the SPSs of its hvcC.
std::optional<Bytes> with_sps_first(Bytes f, const Bytes& sps) {
  using namespace bw::test::grid_detail;
  const auto at = sps_array(f);
  if (!at) return std::nullopt;
  const uint32_t units = uint32_t(f[*at + 1] << 8 | f[*at + 2]) + 1;
  f[*at + 1] = uint8_t(units >> 8);
  f[*at + 2] = uint8_t(units);
  insert_in(f, *at + 3, sps, {"meta", "iprp", "ipco", "hvcC"});
  return f;
}

// The file (of make_heic_items, one hvcC) with item `id` coded as the picture of `other` (a file
// of make_heic): that picture's data added at the end of mdat, its hvcC at the end of ipco, and
// the item's first association naming that hvcC in place of the file's.
std::optional<Bytes> with_coded_picture(Bytes f, uint32_t id, const Bytes& other) {
  using namespace bw::test::grid_detail;
  const auto hvcc = find_box(other, "hvcC"), mdat = find_box(other, "mdat");
  if (!hvcc || !mdat) return std::nullopt;
  const size_t ipco = box_at(f, "ipco").value();
  uint32_t properties = 0;
  for (size_t at = ipco + 8; at < ipco + be32(f, ipco); at += be32(f, at)) ++properties;
  insert_in(f, ipco + be32(f, ipco), *hvcc, {"meta", "iprp", "ipco"});
  // ipma as make_heic_items writes it: version 0, 2-byte indices, the hvcC first.
  const size_t ipma = box_at(f, "ipma").value();
  size_t p = ipma + 16;
  for (uint32_t i = be32(f, ipma + 12); i > 0 && p + 3 <= f.size(); --i) {
    const uint32_t item = uint32_t(f[p] << 8 | f[p + 1]), count = f[p + 2];
    if (item == id && count > 0) {
      f[p + 3] = uint8_t(0x80 | (properties + 1) >> 8);
      f[p + 4] = uint8_t(properties + 1);
      break;
    }
    p += 3 + 2 * size_t(count);
  }
  const size_t at = box_at(f, "mdat").value();
  if (at + be32(f, at) != f.size()) return std::nullopt;
  set32(f, at, be32(f, at) + uint32_t(mdat->size() - 8));
  const uint32_t data_at = uint32_t(f.size());
  f.insert(f.end(), mdat->begin() + 8, mdat->end());
  bw::test::set_grid_item_extent(f, id, data_at, uint32_t(mdat->size() - 8));
  return f;
}

// A legitimate picture as libheif writes it: with a thumbnail and an Exif block.
std::optional<Bytes> with_thumbnail_and_exif() {
  const bw::test::HeifInit init;
  heif_context* ctx = heif_context_alloc();
  heif_encoder* enc = nullptr;
  std::optional<Bytes> out;
  if (heif_context_get_encoder_for_format(ctx, heif_compression_HEVC, &enc).code == heif_error_Ok) {
    heif_encoder_set_lossy_quality(enc, 50);
    heif_image* img = nullptr;
    heif_image_create(96, 64, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &img);
    heif_image_add_plane(img, heif_channel_interleaved, 96, 64, 8);
    int stride = 0;
    uint8_t* px = heif_image_get_plane(img, heif_channel_interleaved, &stride);
    for (int y = 0; y < 64; ++y) {
      for (int x = 0; x < 96 * 3; ++x) px[y * stride + x] = uint8_t(x * 3 + y * 5);
    }
    heif_image_handle* handle = nullptr;
    heif_image_handle* thumb = nullptr;
    // Exif of one IFD with no entries, after the 4-byte offset of its TIFF header.
    const uint8_t exif[] = {0, 0, 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0};
    Bytes written;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = [](heif_context*, const void* data, size_t size, void* user) {
      auto* o = static_cast<Bytes*>(user);
      o->insert(o->end(), static_cast<const uint8_t*>(data),
                static_cast<const uint8_t*>(data) + size);
      return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
    };
    if (heif_context_encode_image(ctx, img, enc, nullptr, &handle).code == heif_error_Ok &&
        heif_context_encode_thumbnail(ctx, img, handle, enc, nullptr, 32, &thumb).code ==
            heif_error_Ok &&
        heif_context_add_exif_metadata(ctx, handle, exif, sizeof exif).code == heif_error_Ok &&
        heif_context_write(ctx, &writer, &written).code == heif_error_Ok) {
      out = std::move(written);
    }
    if (thumb) heif_image_handle_release(thumb);
    if (handle) heif_image_handle_release(handle);
    heif_image_release(img);
    heif_encoder_release(enc);
  }
  heif_context_free(ctx);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: heic_seeds OUT_DIR [SEEDS_DIR]\n");
    return 2;
  }
  const fs::path out = argv[1];
  fs::create_directories(out);
  int failed = 0;
  auto save = [&](const std::string& name, const std::optional<Bytes>& file) {
    if (!file) {
      std::fprintf(stderr, "heic_seeds: %s could not be made\n", name.c_str());
      ++failed;
      return;
    }
    std::ofstream(out / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(file->data()), std::streamsize(file->size()));
  };
  using bw::test::make_heic_items;
  using bw::test::with_association;
  using bw::test::with_declaration;

  // The primary an overlay with an alpha plane, placed far outside its canvas, declared a second
  // time as an unknown type; and the other way round.
  const auto overlay = make_heic_items(
      int(T),
      {tile(0), tile(1, 3),
       HeicItem{"iovl", {1}, T, T, bw::test::overlay_descriptor(T, T, {{-512, 0}})}},
      3);
  if (overlay) {
    save("primary-overlay-then-unknown.heic", with_declaration(*overlay, 3, "unkn"));
    save("primary-unknown-then-overlay.heic", with_declaration(*overlay, 3, "unkn", true));
  }
  // A legitimate grid whose tile and whose grid are declared again.
  const auto grid2x2 = tiled(2, 2);
  if (grid2x2) {
    save("grid-declared-twice.heic", with_declaration(*grid2x2, 5, "Exif"));
    save("tile-declared-twice.heic", with_declaration(*grid2x2, 1, "grid"));
    save("grid-declared-first-as-tile.heic", with_declaration(*grid2x2, 5, "hvc1", true));
  }

  // Hostile files that the checks refuse, with the primary declared a second time.
  {
    std::vector<HeicItem> one_tile_alpha{tile(0), tile(1)};
    one_tile_alpha.push_back(grid(std::vector<uint32_t>(64, 2), 8, 8));
    one_tile_alpha.back().alpha_of = 1;
    std::vector<HeicItem> deep{tile(0)};
    for (uint32_t i = 1; i <= 12; ++i) deep.push_back(tile(i, i));
    const struct {
      const char* name;
      std::optional<Bytes> file;
      uint32_t primary;
    } refused[] = {
        {"one-tile-30000-grid", bw::test::make_heic_grid(int(T), 1, 1, 30000, 30000, T, T, 1), 2},
        {"grid-one-tile-16-times",
         bw::test::make_heic_grid(int(T), 4, 4, 4 * T, 4 * T, 4 * T, 4 * T, 1), 2},
        {"overlay-30000",
         make_heic_items(int(T),
                         {tile(0), tile(1),
                          HeicItem{"iovl",
                                   {1, 2},
                                   30000,
                                   30000,
                                   bw::test::overlay_descriptor(30000, 30000, {{0, 0}, {T, 0}})}},
                         3),
         3},
        {"alpha-grid-of-one-tile", make_heic_items(int(T), one_tile_alpha, 1), 1},
        {"alpha-12-deep", make_heic_items(int(T), deep, 1), 1},
    };
    for (const auto& e : refused) {
      if (!e.file) {
        save(e.name, std::nullopt);
        continue;
      }
      save(std::string(e.name) + "-declared-twice.heic",
           with_declaration(*e.file, e.primary, "unkn"));
    }
  }
  if (argc > 2) {
    for (const auto& entry : fs::directory_iterator(argv[2])) {
      const std::string name = entry.path().stem().string();
      if (name.ends_with("-declared-twice") || name.ends_with("-then-unknown")) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const Bytes f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto primary = primary_of(f);
      if (!primary || !editable(f)) continue;
      save(name + "-declared-twice.heic", with_declaration(f, *primary, "unkn"));
    }
  }

  // A grid associated twice: the second association turns it, mirrors it, or turns a tile.
  if (const auto g = tiled(2, 3)) {
    save("grid-second-association-irot.heic", with_association(*g, 7, bw::test::irot_box(1)));
    save("grid-second-association-imir.heic", with_association(*g, 7, bw::test::imir_box(0)));
    save("tile-second-association-irot.heic", with_association(*g, 2, bw::test::irot_box(2)));
  }

  // Items the picture is not made of, each of 32 extents over one blob, with cdsc references to
  // the primary or without; and items of 32 one-byte extents. Small here: the fuzzer grows them.
  {
    constexpr uint32_t kBlob = 4096;
    auto blob_items = [&](uint32_t count, uint32_t extent, bool described) {
      std::vector<HeicItem> items{tile(0)};
      HeicItem extra{"unkn", {}, T, T};
      extra.blob_extents.assign(32, {0, extent});
      extra.describes = described ? 1 : 0;
      items.resize(count + 1, extra);
      return make_heic_items(int(T), items, 1, false, kBlob);
    };
    save("unreached-extents-described.heic", blob_items(16, kBlob, true));
    save("unreached-extents.heic", blob_items(16, kBlob, false));
    save("unreached-one-byte-extents.heic", blob_items(32, 1, false));
    // A primary that libheif holds as a picture and the checks do not (vvc1), its data the blob
    // 32 times over: libheif reads it when it opens the file.
    HeicItem vvc{"vvc1", {}, T, T};
    vvc.blob_extents.assign(32, {0, kBlob});
    save("primary-vvc1-overlapping-extents.heic", make_heic_items(int(T), {vvc}, 1, false, kBlob));
  }

  // Grids that libheif composes otherwise than they declare: a pixi of another depth than the
  // tiles', and tiles coded larger or smaller than their ispe.
  const struct {
    const char* name;
    std::vector<uint8_t> bits;
  } pixis[] = {{"grid-pixi-10-bits", {10, 10, 10}},
               {"grid-pixi-7-bits", {7, 7, 7}},
               {"grid-pixi-no-channels", {}},
               {"grid-pixi-8-bits", {8, 8, 8}}};
  for (const auto& p : pixis)
    save(std::string(p.name) + ".heic", tiled(2, 2, {bw::test::pixi_box(p.bits)}));
  auto coded_as = [](uint32_t coded, uint32_t declared) {
    return make_heic_items(int(coded), tiled_grid({.side = declared}), 5);
  };
  const auto larger = coded_as(2 * T, T);
  save("grid-tile-coded-larger.heic", larger);
  save("grid-tile-coded-smaller.heic", coded_as(T, 2 * T));

  // Coded pictures whose sides cannot be read from their parameter sets as the decoder reads
  // them: the tiles coded larger with an hvcC that declares 2-byte NAL unit lengths (the data's
  // are 4 bytes, as the decoder splits it whatever hvcC says), or with an SPS of the declared
  // sides before their own (the decoder keeps the later one).
  if (larger) {
    save("grid-tile-coded-larger-nal-length-2.heic", with_nal_length_size(*larger, 2));
    const auto small = bw::test::make_heic(int(T), int(T));
    save("grid-tile-coded-larger-second-sps.heic",
         small ? first_sps(*small).and_then(
                     [&](const Bytes& sps) { return with_sps_first(*larger, sps); })
               : std::nullopt);
  }
  // Coded pictures other than a grid's tiles coded at other sides than their ispe: a primary, an
  // alpha plane and a depth plane declared 64 pixels square and coded larger, a primary coded
  // smaller.
  save("primary-coded-larger.heic", make_heic_items(int(2 * T), {tile(0)}, 1));
  save("primary-coded-smaller.heic",
       make_heic_items(int(T), {HeicItem{"hvc1", {}, 2 * T, 2 * T}}, 1));
  const auto legit_alpha = make_heic_items(int(T), {tile(0), tile(1, 1)}, 1);
  const auto coded_larger = bw::test::make_heic(int(2 * T), int(2 * T));
  if (legit_alpha && coded_larger) {
    const auto plane = with_coded_picture(*legit_alpha, 2, *coded_larger);
    save("alpha-coded-larger.heic", plane);
    save("depth-coded-larger.heic",
         plane ? std::optional(
                     replaced(*plane, "urn:mpeg:hevc:2015:auxid:1", "urn:mpeg:hevc:2015:auxid:2"))
               : std::nullopt);
  }
  // AV1 pictures whose frames libaom's resize mode codes at half the sides their sequence header
  // and ispe declare: a primary, an alpha plane, a grid's tiles; and a legitimate grid whose
  // frames' width superres codes at half.
  {
    using bw::test::av1_item;
    const auto plain = bw::test::encode_av1(T, T), half = bw::test::encode_av1(T, T, 16);
    const auto narrow = bw::test::encode_av1(T, T, 8, 16);
    auto av1_grid = [&](const std::optional<bw::test::Av1Picture>& p) -> std::optional<Bytes> {
      if (!p) return std::nullopt;
      auto items = tiled_grid({});
      for (uint32_t i = 0; i < 4; ++i) {
        items[i] = av1_item(*p, T, T);
        items[i].hidden = true;
      }
      return make_heic_items(int(T), items, 5);
    };
    if (plain && half) {
      save("av01-primary-frame-smaller.heic", make_heic_items(int(T), {av1_item(*half, T, T)}, 1));
      auto plane = av1_item(*half, T, T);
      plane.alpha_of = 1;
      save("av01-alpha-frame-smaller.heic",
           make_heic_items(int(T), {av1_item(*plain, T, T), plane}, 1));
    }
    save("av01-grid-tile-frames-smaller.heic", av1_grid(half));
    save("legit-av01-grid-superres.heic", av1_grid(narrow));
  }

  // Legitimate pictures: a grid turned and mirrored each way, with alpha, with a depth plane, with
  // a thumbnail and Exif.
  for (uint32_t turn = 0; turn < 4; ++turn) {
    for (int mirror = -1; mirror < 2; ++mirror) {
      std::vector<Bytes> props{bw::test::irot_box(turn)};
      if (mirror >= 0) props.push_back(bw::test::imir_box(uint32_t(mirror)));
      save("legit-grid-irot" + std::to_string(turn) +
               (mirror < 0 ? "" : "-imir" + std::to_string(mirror)) + ".heic",
           tiled(1, 2, props));
    }
  }
  save("legit-alpha.heic", legit_alpha);
  if (legit_alpha) {
    // The same plane declared a depth plane: the auxC's text differs in its last digit.
    save("legit-depth.heic",
         replaced(*legit_alpha, "urn:mpeg:hevc:2015:auxid:1", "urn:mpeg:hevc:2015:auxid:2"));
  }
  {
    std::vector<HeicItem> items = tiled_grid({});
    std::ranges::copy(tiled_grid({.first_id = 6, .first_copy = 4}), std::back_inserter(items));
    items.back().alpha_of = 5;
    items.back().hidden = true;
    save("legit-alpha-grid.heic", make_heic_items(int(T), items, 5));
  }
  save("legit-thumbnail-exif.heic", with_thumbnail_and_exif());
  return failed == 0 ? 0 : 1;
}
