// The light commands and the helpers of the command bodies.

#include "desktop/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "desktop/tests/test_files.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_bytes;

TEST(LightCommands, TitleNameAndFolders) {
  EXPECT_EQ(doc_title("a.jpg", false), "Brindlewick 0.9.51 — a.jpg");
  EXPECT_EQ(doc_title("a.jpg", true), "Brindlewick 0.9.51 — a.jpg *");
  EXPECT_EQ(doc_title(std::nullopt, true), "Brindlewick 0.9.51");

  EXPECT_EQ(path_name("/home/me/a.jpg"), "a.jpg");
  EXPECT_EQ(path_name("/home/me/dir/"), "dir");
  EXPECT_EQ(path_name("/home/me/dir/."), "dir");
  EXPECT_EQ(path_name("/home/.."), "/home/..");
  EXPECT_EQ(path_name("/"), "/");
  EXPECT_EQ(path_name("a.jpg"), "a.jpg");

  EXPECT_EQ(thumb_size(6000, 4000), (Size{160, 107}));
  EXPECT_EQ(thumb_size(150, 100), (Size{150, 100}));
  EXPECT_EQ(thumb_size(6000, 10), (Size{160, 1}));

  TempDir dir;
  write_bytes(dir.path / "f", "x");
  fs::create_directory_symlink(dir.path, dir.path / "dirlink");
  EXPECT_TRUE(dir_exists(dir.path.string()));
  EXPECT_TRUE(dir_exists((dir.path / "dirlink").string()));
  EXPECT_FALSE(dir_exists((dir.path / "f").string()));
  EXPECT_FALSE(dir_exists((dir.path / "missing").string()));
  EXPECT_FALSE(dir_exists(""));
  // The system would see only the part before the NUL, an existing folder.
  EXPECT_FALSE(dir_exists(dir.path.string() + std::string("\0/not/here", 10)));
}

}  // namespace
}  // namespace bw
