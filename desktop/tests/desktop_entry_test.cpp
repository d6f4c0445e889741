// The desktop file offers the program for the MIME types of every photo format it opens: those of
// the formats' table.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "formats/api.hpp"
#include "formats/tests/fixtures.hpp"

namespace bw {
namespace {

TEST(DesktopEntry, MimeTypesAreThoseOfThePhotoFormats) {
  const std::filesystem::path dir = test::test_data_dir();
  std::string expected = "MimeType=";
  for (const PhotoFormat& f : photo_formats()) {
    for (std::string_view type : f.mime_types) expected += std::string(type) + ";";
  }
  int entries = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir / ".." / "icons")) {
    if (file.path().extension() != ".desktop") continue;
    ++entries;
    std::ifstream in(file.path());
    std::string line, found;
    while (std::getline(in, line)) {
      if (line.starts_with("MimeType=")) found = line;
    }
    EXPECT_EQ(found, expected) << file.path();
  }
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace bw
