// Whole-file reading, and which file a path names.

#include "desktop/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/save/save.hpp"
#include "desktop/tests/test_files.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::TempDir;
using test::write_bytes;

// What a save would replace: the page asks before replacing only these.
TEST(Files, RegularFileExistsFollowsLinksAndNothingElse) {
  TempDir dir;
  write_bytes(dir.path / "f.jpg", "x");
  fs::create_symlink(dir.path / "f.jpg", dir.path / "filelink.jpg");
  // dirlink.jpg points at the folder that holds it, so a name that resolves through a link still
  // counts only if its target is a regular file.
  fs::create_directory_symlink(dir.path, dir.path / "dirlink.jpg");
  // gone.jpg is never created, so this link resolves to nothing.
  fs::create_symlink(dir.path / "gone.jpg", dir.path / "dangling.jpg");
  fs::create_directory(dir.path / "folder.jpg");
  // mkfifo returns 0 on success; without the FIFO, the fifo case would only test a missing name.
  ASSERT_EQ(mkfifo((dir.path / "fifo.jpg").c_str(), 0600), 0);
  const std::pair<std::string, bool> cases[] = {
      {(dir.path / "f.jpg").string(), true},
      {(dir.path / "filelink.jpg").string(), true},
      {(dir.path / "folder.jpg").string(), false},
      {(dir.path / "dirlink.jpg").string(), false},
      {(dir.path / "dangling.jpg").string(), false},
      {(dir.path / "fifo.jpg").string(), false},
      {(dir.path / "missing.jpg").string(), false},
      {"", false},
      // The system would see only the part before the NUL, an existing file.
      {(dir.path / "f.jpg").string() + std::string("\0x", 2), false},
  };
  for (const auto& [path, exists] : cases) EXPECT_EQ(regular_file_exists(path), exists) << path;
}

TEST(Files, RefusesSpecialFilesAndLinksWhereLinksAreNotFollowed) {
  TempDir dir;
  const auto fifo = dir.path / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(fifo).error(), "not a regular file");
  // A missing name gives the system's message with its errno appended as "(os error 2)".
  EXPECT_EQ(read_regular_file(dir.path / "none").error(), "No such file or directory (os error 2)");

  write_bytes(dir.path / "victim", "keep");
  fs::create_symlink(dir.path / "victim", dir.path / "link");
  // Links are followed by default, so the link reads the victim's four bytes.
  EXPECT_EQ(read_regular_file(dir.path / "link").value(), (ByteVec{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(read_regular_file(dir.path / "link", {.follow_links = false}).error(),
            "the name is a symbolic link, which is not written through");
  // A loop in the folders above a save's target is told as such.
  fs::create_symlink(dir.path / "loop", dir.path / "loop");
  EXPECT_EQ(save_error_text(save_file(dir.path / "loop" / "x", ByteVec{1}).error()),
            "write " + (dir.path / "loop" / "x").string() +
                ": Too many levels of symbolic links (os error 40)");
}

TEST(Files, FileIdentityFollowsNamesAndLinks) {
  TempDir dir;
  write_bytes(dir.path / "a.jpg", "a");
  write_bytes(dir.path / "b.jpg", "b");
  fs::create_symlink(dir.path / "a.jpg", dir.path / "link.jpg");
  fs::create_hard_link(dir.path / "a.jpg", dir.path / "hard.jpg");
  FileId read_id;
  // The id option fills in the identity of the file actually read, and it must equal what file_id
  // gives for the same name.
  ASSERT_TRUE(read_regular_file(dir.path / "a.jpg", {.id = &read_id}));
  const auto a = file_id((dir.path / "a.jpg").string());
  ASSERT_TRUE(a);
  EXPECT_EQ(read_id, *a);
  // A symbolic link, a hard link, and a spelling that leaves the folder through .. and comes back
  // all name one file, so identity goes by the file and not by the text.
  for (const auto& same : {dir.path / "link.jpg", dir.path / "hard.jpg",
                           dir.path / "." / ".." / dir.path.filename() / "a.jpg"}) {
    EXPECT_EQ(file_id(same.string()), a) << same;
  }
  EXPECT_NE(file_id((dir.path / "b.jpg").string()), a);
  // A missing file, an empty name and a name holding a NUL give no identity at all.
  EXPECT_EQ(file_id((dir.path / "missing.jpg").string()), std::nullopt);
  EXPECT_EQ(file_id(""), std::nullopt);
  EXPECT_EQ(file_id((dir.path / "a.jpg").string() + std::string("\0x", 2)), std::nullopt);
}

TEST(Files, PathsHoldingANulAreRefused) {
  TempDir dir;
  const auto file = dir.path / "f";
  write_bytes(file, "keep");
  // The length 2 keeps both the NUL and the x; without it the literal would end at the NUL and
  // append nothing.
  const std::string cut = file.string() + std::string("\0x", 2);
  const ByteVec bytes = {1, 2, 3};
  // Turns a success into the text "succeeded", so a wrong result fails the comparison instead of
  // calling error() on a value.
  auto error = [](const auto& r) { return r ? std::string("succeeded") : r.error(); };
  EXPECT_EQ(error(read_regular_file(cut)), "the path holds a NUL character");
  auto saved = save_file(cut, bytes);
  ASSERT_FALSE(saved);
  EXPECT_EQ(save_error_text(saved.error()), "write " + cut + ": the path holds a NUL character");
  // The refused save left the file as it was and added no other name to the folder.
  EXPECT_EQ(read_regular_file(file).value(), (ByteVec{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"f"}));
}

}  // namespace
}  // namespace bw
