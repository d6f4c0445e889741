// The table of photo formats is the one list of them: the checked-in golden file, which the web
// interface's tests compare its accepted extensions and open-dialog filter with, is made from it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "formats/api.hpp"
#include "formats/decode.hpp"
#include "formats/tests/fixtures.hpp"

namespace bw {
namespace {

std::string quoted_list(const std::vector<std::string_view>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", \"" : "\"") + std::string(items[i]) + "\"";
  }
  return out + "]";
}

// The open dialog's filter (its name lists the formats, its extensions are all theirs), the
// desktop file's MIME types and the text for a file of none of the formats.
std::string golden_from_table() {
  std::string names;
  std::vector<std::string_view> extensions, types;
  for (const PhotoFormat& f : photo_formats()) {
    names += (names.empty() ? "" : ", ") + std::string(f.name);
    extensions.insert(extensions.end(), f.extensions.begin(), f.extensions.end());
    types.insert(types.end(), f.mime_types.begin(), f.mime_types.end());
  }
  return "{\n  \"open_filter\": {\n    \"name\": \"" + names +
         "\",\n    \"extensions\": " + quoted_list(extensions) +
         "\n  },\n  \"mime_types\": " + quoted_list(types) + ",\n  \"not_a_photo\": \"" +
         not_a_photo_text() + "\"\n}\n";
}

TEST(PhotoFormats, TheGoldenFileIsTheTable) {
  const std::string dir = test::test_data_dir().string();
  std::ifstream in(dir + "/photo_formats.golden.json", std::ios::binary);
  const std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(golden, golden_from_table()) << "formats/tests/photo_formats.golden.json should read:\n"
                                         << golden_from_table();
}

// Each format's own signature sends its files to it, in the table's order, and a file of none
// is refused with the text made from the table.
TEST(PhotoFormats, SniffingFollowsTheTable) {
  const std::vector<uint8_t> heif = {0,   0,   0,   16,  'f', 't', 'y', 'p',
                                     'h', 'e', 'i', 'c', 0,   0,   0,   0};
  const struct {
    std::vector<uint8_t> file;
    std::optional<SourceFormat> format;
  } cases[] = {
      {{0xFF, 0xD8, 0xFF}, SourceFormat::Jpeg},
      {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, SourceFormat::Png},
      {{'M', 'M', 0, 0x2B}, SourceFormat::Tiff},
      {{'I', 'I', 0x2A}, std::nullopt},  // one byte short of a TIFF header
      {heif, SourceFormat::Heif},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_format(c.file), c.format) << c.file.size();
  EXPECT_EQ(not_a_photo_text(), "not a JPEG, PNG, TIFF or HEIC file");
  EXPECT_EQ(decode_photo(std::vector<uint8_t>{'I', 'I', 0x2A}).error(),
            FormatsError::unsupported("not a JPEG, PNG, TIFF or HEIC file"));
  // decode_image is the same but for HEIF, which it leaves to libheif's decoder.
  EXPECT_EQ(decode_image(heif).error(), FormatsError::heic());
  EXPECT_EQ(decode_photo(heif).error().kind, FormatsError::Kind::HeicFailed);
}

}  // namespace
}  // namespace bw
