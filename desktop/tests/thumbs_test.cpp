// The thumbnail cache: file names, storing with pruning, concurrent stores, links and caps.

#include "desktop/thumbs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tests/test_files.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_bytes;

TEST(ThumbName, FoldsSlashesAndCase) {
  EXPECT_EQ(thumb_file_name("C:/Photos/A.JPG"), "880fc05fdbef9eb3.jpg");
  EXPECT_EQ(thumb_file_name("c:\\photos\\a.jpg"), "880fc05fdbef9eb3.jpg");
  EXPECT_EQ(thumb_file_name("C:\\Photos\\a.jpg"), "880fc05fdbef9eb3.jpg");
  EXPECT_EQ(thumb_file_name("abc"), "e71fa2190541574b.jpg");
  EXPECT_EQ(thumb_file_name(""), "cbf29ce484222325.jpg");
  // Full lower-casing: U+0130 becomes "i" + U+0307; a final capital sigma becomes U+03C2.
  EXPECT_EQ(thumb_file_name("\xC4\xB0"), thumb_file_name("i\xCC\x87"));
  EXPECT_EQ(thumb_file_name("\xCE\x91\xCE\xA3"), thumb_file_name("\xCE\xB1\xCF\x82"));
  EXPECT_EQ(thumb_file_name("\xCE\xA3\xCE\x91"), thumb_file_name("\xCF\x83\xCE\xB1"));
}

void set_mtime(const fs::path& p, int64_t sec) {
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(ThumbCache, KeepsTheNewestSixteen) {
  TempDir dir;
  const fs::path folder = dir.path / "a" / "thumbs";  // created with its parents
  const ByteVec jpeg = {0xFF, 0xD8};
  for (int i = 0; i < 16; ++i) {
    const std::string path = "/p/" + std::to_string(i) + ".jpg";
    ASSERT_TRUE(store_thumb(folder, path, jpeg));
    set_mtime(folder / thumb_file_name(path), 1000 + i);
  }
  // Not the cache's files: never counted, never deleted. Only regular files of the names the
  // cache writes are; a folder or a link of such a name is not, nor what the link leads to.
  write_bytes(folder / "left.tmp", "x");
  write_bytes(folder / "upper.JPG", "x");
  write_bytes(folder / ".jpg", "x");
  write_bytes(folder / "IMG_0001.jpg", "x");
  write_bytes(folder / "0123456789ABCDEF.jpg", "x");
  write_bytes(folder / "0123456789abcdef0.jpg", "x");
  fs::create_directory(folder / "0000000000000000.jpg");
  write_bytes(dir.path / "photo.jpg", "x");
  fs::create_symlink(dir.path / "photo.jpg", folder / "1111111111111111.jpg");
  for (const char* other : {"left.tmp", "upper.JPG", ".jpg", "IMG_0001.jpg", "0123456789ABCDEF.jpg",
                            "0123456789abcdef0.jpg", "0000000000000000.jpg"}) {
    set_mtime(folder / other, 1);
  }

  // Photo 0 stored again becomes the newest; the next new photo evicts the oldest other.
  ASSERT_TRUE(store_thumb(folder, "/p/0.jpg", jpeg));
  ASSERT_TRUE(store_thumb(folder, "/p/new.jpg", jpeg));
  EXPECT_TRUE(fs::exists(folder / thumb_file_name("/p/0.jpg")));
  EXPECT_TRUE(fs::exists(folder / thumb_file_name("/p/new.jpg")));
  EXPECT_FALSE(fs::exists(folder / thumb_file_name("/p/1.jpg")));
  EXPECT_TRUE(fs::exists(folder / thumb_file_name("/p/2.jpg")));
  EXPECT_TRUE(fs::is_directory(folder / "0000000000000000.jpg"));
  EXPECT_TRUE(fs::is_symlink(folder / "1111111111111111.jpg"));
  EXPECT_TRUE(fs::exists(dir.path / "photo.jpg"));
  for (const char* keep : {"left.tmp", "upper.JPG", ".jpg", "IMG_0001.jpg", "0123456789ABCDEF.jpg",
                           "0123456789abcdef0.jpg"}) {
    EXPECT_TRUE(fs::exists(folder / keep)) << keep;
  }

  int thumbs = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    const bool hex = std::all_of(n.begin(), n.begin() + std::min<size_t>(16, n.size()),
                                 [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); });
    if (n.size() == 20 && n.ends_with(".jpg") && hex &&
        e.symlink_status().type() == fs::file_type::regular) {
      ++thumbs;
    }
  }
  EXPECT_EQ(thumbs, 16);
  EXPECT_FALSE(read_thumb(folder, "/p/1.jpg"));
  EXPECT_EQ(read_thumb(folder, "/p/new.jpg"), jpeg);
}

// A cache folder that is a link to a folder of photos (a data folder moved to another disk) loses
// none of them to the prune: only thumbnails are removed.
TEST(ThumbCache, AFolderLinkedToPhotosKeepsThem) {
  TempDir dir;
  const fs::path photos = dir.path / "photos";
  fs::create_directory(photos);
  for (int i = 0; i < 20; ++i) {
    const fs::path p = photos / ("IMG_" + std::to_string(1000 + i) + ".jpg");
    write_bytes(p, "photo");
    set_mtime(p, 1);
  }
  const fs::path folder = dir.path / "thumbs";
  fs::create_directory_symlink(photos, folder);
  const ByteVec jpeg = {0xFF, 0xD8};
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(store_thumb(folder, "/p/" + std::to_string(i) + ".jpg", jpeg));
    set_mtime(folder / thumb_file_name("/p/" + std::to_string(i) + ".jpg"), 1000 + i);
  }
  ASSERT_TRUE(store_thumb(folder, "/p/last.jpg", jpeg));
  int kept = 0, thumbs = 0;
  for (const auto& e : fs::directory_iterator(photos)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with("IMG_")) ++kept;
    if (n.size() == 20) ++thumbs;
  }
  EXPECT_EQ(kept, 20);
  EXPECT_EQ(thumbs, 16);
  EXPECT_FALSE(fs::exists(folder / thumb_file_name("/p/0.jpg")));
  EXPECT_FALSE(fs::exists(folder / thumb_file_name("/p/1.jpg")));
  EXPECT_TRUE(fs::exists(folder / thumb_file_name("/p/2.jpg")));
}

TEST(ThumbCache, StoresOfOnePhotoDoNotCollide) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const ByteVec jpeg(4096, uint8_t(t));
      for (int i = 0; i < 20; ++i) {
        if (!store_thumb(dir.path, "/same/photo.jpg", jpeg)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto bytes = read_thumb(dir.path, "/same/photo.jpg");
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 4096u);
  EXPECT_EQ(std::count(bytes->begin(), bytes->end(), (*bytes)[0]), 4096);  // one writer's bytes
}

TEST(ThumbCache, LinksAreNeitherWrittenThroughNorServedAndReadsAreCapped) {
  TempDir dir;
  const ByteVec jpeg = {0xFF, 0xD8};
  ASSERT_TRUE(store_thumb(dir.path, "/p/a.jpg", jpeg));
  const fs::path victim = dir.path / "victim";
  write_bytes(victim, "keep");

  // A link planted at the old temporary name is neither written through nor removed: the store
  // writes a temporary file of its own.
  const std::string name = thumb_file_name("/p/b.jpg");
  const fs::path tmp = dir.path / (name.substr(0, name.size() - 4) + ".tmp");
  fs::create_symlink(victim, tmp);
  EXPECT_TRUE(store_thumb(dir.path, "/p/b.jpg", jpeg));
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_TRUE(fs::is_symlink(tmp));
  EXPECT_EQ(read_thumb(dir.path, "/p/b.jpg"), jpeg);

  // A thumbnail that is a link to another file is not served.
  fs::create_symlink(victim, dir.path / thumb_file_name("/p/c.jpg"));
  EXPECT_FALSE(read_thumb(dir.path, "/p/c.jpg"));
  // Nor written through: storing that thumbnail puts a file in the link's place.
  EXPECT_TRUE(store_thumb(dir.path, "/p/c.jpg", jpeg));
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_EQ(read_thumb(dir.path, "/p/c.jpg"), jpeg);

  // A huge (sparse) file is refused on its size, without reading it.
  const fs::path big = dir.path / thumb_file_name("/p/d.jpg");
  write_bytes(big, "");
  fs::resize_file(big, uintmax_t(3) << 30);
  EXPECT_FALSE(read_thumb(dir.path, "/p/d.jpg"));
  fs::resize_file(big, kMaxThumbBytes);
  auto at_cap = read_thumb(dir.path, "/p/d.jpg");
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->size(), kMaxThumbBytes);
  EXPECT_EQ(read_thumb(dir.path, "/p/a.jpg"), jpeg);
}

}  // namespace
}  // namespace bw
