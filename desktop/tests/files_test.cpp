// Whole-file reading and saving through a temporary file.

#include "desktop/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/tests/test_files.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_text;
using test::TempDir;
using test::write_bytes;

// What a save would replace: the page asks before replacing only these.
TEST(Files, RegularFileExistsFollowsLinksAndNothingElse) {
  TempDir dir;
  write_bytes(dir.path / "f.jpg", "x");
  fs::create_symlink(dir.path / "f.jpg", dir.path / "filelink.jpg");
  fs::create_directory_symlink(dir.path, dir.path / "dirlink.jpg");
  fs::create_symlink(dir.path / "gone.jpg", dir.path / "dangling.jpg");
  fs::create_directory(dir.path / "folder.jpg");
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

TEST(Files, RefusesSpecialFilesAndLinksAtTheTemporaryName) {
  TempDir dir;
  const auto fifo = dir.path / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(fifo).error(), "not a regular file");
  EXPECT_EQ(read_regular_file(dir.path / "none").error(), "No such file or directory (os error 2)");

  const auto target = dir.path / "victim";
  write_bytes(target, "keep");
  fs::create_symlink(target, dir.path / "out.tmp");
  const ByteVec bytes = {1, 2, 3};
  auto w = save_file(dir.path / "out", dir.path / "out.tmp", bytes);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "the name is a symbolic link, which is not written through");
  std::ifstream in(target);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  // A loop in the folders above is still told as such.
  fs::create_symlink(dir.path / "loop", dir.path / "loop");
  EXPECT_EQ(save_file(dir.path / "loop" / "x", dir.path / "loop" / "x.tmp", bytes).error().text,
            "Too many levels of symbolic links (os error 40)");
  // Reading without following links refuses a link by name.
  EXPECT_EQ(read_regular_file(dir.path / "out.tmp", {.follow_links = false}).error(),
            "the name is a symbolic link, which is not written through");
}

TEST(Files, PathsHoldingANulAreRefused) {
  TempDir dir;
  const auto file = dir.path / "f";
  write_bytes(file, "keep");
  const std::string cut = file.string() + std::string("\0x", 2);
  const ByteVec bytes = {1, 2, 3};
  auto error = [](const auto& r) { return r ? std::string("succeeded") : r.error(); };
  EXPECT_EQ(error(read_regular_file(cut)), "the path holds a NUL character");
  auto save_error = [](const auto& r) { return r ? std::string("succeeded") : r.error().text; };
  EXPECT_EQ(save_error(save_file(cut, dir.path / "g.tmp", bytes)),
            "the path holds a NUL character");
  EXPECT_EQ(save_error(save_file(dir.path / "g", cut, bytes)), "the path holds a NUL character");
  EXPECT_EQ(read_regular_file(file).value(), (ByteVec{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::exists(dir.path / "g"));
}

TEST(Files, SavesLeaveNothingBehindWhateverSitsAtTheNames) {
  const ByteVec bytes = {'n', 'e', 'w'};
  struct Case {
    const char* what;
    std::string target;                          // file name in a fresh folder
    std::function<void(const fs::path&)> setup;  // gets the folder
    std::string error;              // "" when the save succeeds; "@" stands for the folder
    std::vector<std::string> left;  // the folder's names afterwards
  };
  const std::string n255(255, 'a'), n252(252, 'b'), n256(256, 'c');
  const Case cases[] = {
      {"plain", "out.jpg", [](const fs::path&) {}, "", {"out.jpg"}},
      {"replaces the target and a leftover temporary file",
       "out.jpg",
       [](const fs::path& d) {
         write_bytes(d / "out.jpg", "old");
         write_bytes(d / "out.jpg.tmp", "half");
       },
       "",
       {"out.jpg"}},
      {"the target is a folder",
       "out.jpg",
       [](const fs::path& d) { fs::create_directory(d / "out.jpg"); },
       "rename to @/out.jpg: Is a directory (os error 21)",
       {"out.jpg"}},
      {"a FIFO at the temporary name",
       "out.jpg",
       [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "out.jpg.tmp").c_str(), 0600), 0); },
       "write @/out.jpg.tmp: not a regular file",
       {"out.jpg.tmp"}},
      {"a folder at the temporary name",
       "out.jpg",
       [](const fs::path& d) { fs::create_directory(d / "out.jpg.tmp"); },
       "write @/out.jpg.tmp: Is a directory (os error 21)",
       {"out.jpg.tmp"}},
      {"a dangling link at the temporary name",
       "out.jpg",
       [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "out.jpg.tmp"); },
       "write @/out.jpg.tmp: the name is a symbolic link, which is not written through",
       {"out.jpg.tmp"}},
      {"255 bytes", n255, [](const fs::path&) {}, "", {n255}},
      {"252 bytes", n252, [](const fs::path&) {}, "", {n252}},
      {"256 bytes",
       n256,
       [](const fs::path&) {},
       "rename to @/" + n256 + ": File name too long (os error 36)",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.setup(dir.path);
    const fs::path target = dir.path / c.target;
    auto r = save_file(target, target.string() + ".tmp", bytes);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << save_error_text(r.error());
      EXPECT_EQ(read_text(target), "new");
    } else {
      ASSERT_FALSE(r);
      std::string want = c.error;
      want.replace(want.find('@'), 1, dir.path.string());
      EXPECT_EQ(save_error_text(r.error()), want);
    }
    EXPECT_EQ(names_in(dir.path), c.left);
  }
}

TEST(Files, ASaveNeverWritesThroughAHardLinkAtTheTemporaryName) {
  TempDir dir;
  write_bytes(dir.path / "victim", "keep");
  fs::create_hard_link(dir.path / "victim", dir.path / "out.jpg.tmp");
  const ByteVec bytes = {'n', 'e', 'w'};
  ASSERT_TRUE(save_file(dir.path / "out.jpg", dir.path / "out.jpg.tmp", bytes));
  EXPECT_EQ(read_text(dir.path / "victim"), "keep");
  EXPECT_EQ(read_text(dir.path / "out.jpg"), "new");
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.jpg", "victim"}));
}

TEST(Files, AFailedWriteRemovesTheTemporaryFile) {
  TempDir dir;
  write_bytes(dir.path / "out.jpg", "old");
  // The file size limit makes the write fail half way, as a full disk would.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = save_file(dir.path / "out.jpg", dir.path / "out.jpg.tmp", ByteVec(5000, 7));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(save_error_text(r.error()),
            "write " + (dir.path / "out.jpg.tmp").string() + ": File too large (os error 27)");
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.jpg"}));
  EXPECT_EQ(read_text(dir.path / "out.jpg"), "old");
}

}  // namespace
}  // namespace bw
