// The preview scheme: query decoding, which paths name a slot, and thumbnails by their decoded
// path.

#include "desktop/preview.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/tests/test_files.hpp"
#include "desktop/thumbs.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(QueryParam, DecodesTheFirstMatchingPiece) {
  struct Case {
    std::string_view query, key;
    std::optional<std::string> want;
  };
  // A value's %XX escapes and + are decoded. The first piece whose key matches exactly, case
  // included, decides, so a bad escape there gives nullopt even when a later piece would decode
  // (p=%zz&p=good). A cut escape or a lone %FF byte fails, a bare key gives an empty value, and
  // only the first = splits the key from the value.
  const Case cases[] = {
      {"p=C%3A%5CPhotos%5Ca+b.jpg&v=5", "p", "C:\\Photos\\a b.jpg"},
      {"p=first&p=second", "p", "first"},
      {"P=x", "p", std::nullopt},
      {"p=%zz&p=good", "p", std::nullopt},
      {"p=abc%4", "p", std::nullopt},
      {"p=abc%", "p", std::nullopt},
      {"p", "p", ""},
      {"p=%FF", "p", std::nullopt},
      {"v=3", "p", std::nullopt},
      {"&&p=%C3%A9", "p", "é"},
      {"p=a=b", "p", "a=b"},
      {"", "p", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_param(c.query, c.key), c.want) << c.query;
  }
}

TEST(Preview, PathRules) {
  PreviewStore store;
  const ByteVec jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  store.put("fit_result", SlotEntry{12, std::make_shared<const ByteVec>(jpeg)});
  const std::optional<fs::path> no_thumbs;

  struct Case {
    std::string_view path;
    std::optional<std::string_view> query;
    int status;
  };
  // Any number of leading slashes, none included, is dropped, and the slot name must then match
  // exactly, with no trailing slash and no percent-decoding. The v value is not checked against
  // the stored version 12. /thumb with no thumbnail folder is 404 whatever the query.
  const Case cases[] = {
      {"/fit_result", "v=12", 200},
      {"/fit_result", "v=1", 200},
      {"//fit_result", std::nullopt, 200},
      {"fit_result", std::nullopt, 200},
      {"/", std::nullopt, 404},
      {"", std::nullopt, 404},
      {"/Fit_Result", "v=12", 404},
      {"/fit_result/", std::nullopt, 404},
      {"/fit%5Fresult", std::nullopt, 404},
      {"/thumb/", "p=x", 404},
      {"/Thumb", "p=x", 404},
      {"/thumb", std::nullopt, 404},
      {"/thumb", "v=3", 404},
      {"/thumb", "p=x", 404},
  };
  for (const auto& c : cases) {
    const auto r = handle_preview(store, no_thumbs, c.path, c.query);
    EXPECT_EQ(r.status, c.status) << c.path;
    if (r.status == 200) {
      EXPECT_EQ(r.body, jpeg);
      ASSERT_EQ(r.headers.size(), 2u);
      // A served slot is a JPEG cached as immutable for 31536000 seconds, which is 365 days.
      EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/jpeg"}));
      EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{
                                  "Cache-Control", "public, max-age=31536000, immutable"}));
    } else {
      EXPECT_TRUE(r.headers.empty());
      EXPECT_TRUE(r.body.empty());
    }
  }
  // Clearing the store removes the slot, so the path that served it now gives 404.
  store.clear();
  EXPECT_EQ(handle_preview(store, no_thumbs, "/fit_result", std::nullopt).status, 404);
}

TEST(Preview, ServesThumbnailsByDecodedPath) {
  TempDir dir;
  const fs::path thumbs = dir.path / "thumbs";
  const ByteVec jpeg = {1, 2, 3};
  // The thumbnail is stored under the path as written, with its backslashes and space.
  ASSERT_TRUE(store_thumb(thumbs, "C:\\Photos\\a b.jpg", jpeg));
  PreviewStore store;
  auto r = handle_preview(store, thumbs, "/thumb", "p=C%3A%5CPhotos%5Ca+b.jpg&v=5");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, jpeg);
  // The same photo under another spelling of its path.
  EXPECT_EQ(handle_preview(store, thumbs, "/thumb", "p=c:/photos/A%20B.JPG").status, 200);
  // Without a thumbnail folder no thumbnail is served, even one that is stored.
  EXPECT_EQ(handle_preview(store, std::nullopt, "/thumb", "p=C%3A%5CPhotos%5Ca+b.jpg").status, 404);
  // A bare p decodes to an empty path, which names no thumbnail.
  EXPECT_EQ(handle_preview(store, thumbs, "/thumb", "p").status, 404);
  // A NUL in the decoded path is refused even when a thumbnail of that text exists.
  ASSERT_TRUE(store_thumb(thumbs, std::string("a\0b", 3), jpeg));
  EXPECT_EQ(handle_preview(store, thumbs, "/thumb", "p=a%00b").status, 404);
}

}  // namespace
}  // namespace bw
