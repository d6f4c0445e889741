// Whole-file reading and saving through a temporary file.

#include "desktop/files.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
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

TEST(Files, RefusesSpecialFilesAndLinksWhereLinksAreNotFollowed) {
  TempDir dir;
  const auto fifo = dir.path / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(fifo).error(), "not a regular file");
  EXPECT_EQ(read_regular_file(dir.path / "none").error(), "No such file or directory (os error 2)");

  write_bytes(dir.path / "victim", "keep");
  fs::create_symlink(dir.path / "victim", dir.path / "link");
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
  ASSERT_TRUE(read_regular_file(dir.path / "a.jpg", {.id = &read_id}));
  const auto a = file_id((dir.path / "a.jpg").string());
  ASSERT_TRUE(a);
  EXPECT_EQ(read_id, *a);
  for (const auto& same : {dir.path / "link.jpg", dir.path / "hard.jpg",
                           dir.path / "." / ".." / dir.path.filename() / "a.jpg"}) {
    EXPECT_EQ(file_id(same.string()), a) << same;
  }
  EXPECT_NE(file_id((dir.path / "b.jpg").string()), a);
  EXPECT_EQ(file_id((dir.path / "missing.jpg").string()), std::nullopt);
  EXPECT_EQ(file_id(""), std::nullopt);
  EXPECT_EQ(file_id((dir.path / "a.jpg").string() + std::string("\0x", 2)), std::nullopt);
}

TEST(Files, PathsHoldingANulAreRefused) {
  TempDir dir;
  const auto file = dir.path / "f";
  write_bytes(file, "keep");
  const std::string cut = file.string() + std::string("\0x", 2);
  const ByteVec bytes = {1, 2, 3};
  auto error = [](const auto& r) { return r ? std::string("succeeded") : r.error(); };
  EXPECT_EQ(error(read_regular_file(cut)), "the path holds a NUL character");
  auto saved = save_file(cut, bytes);
  ASSERT_FALSE(saved);
  EXPECT_EQ(save_error_text(saved.error()), "write " + cut + ": the path holds a NUL character");
  EXPECT_EQ(read_regular_file(file).value(), (ByteVec{'k', 'e', 'e', 'p'}));
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"f"}));
}

TEST(Files, SavesTouchNothingButTheirTargetAndLeaveNothingBehind) {
  const ByteVec bytes = {'n', 'e', 'w'};
  struct Case {
    const char* what;
    std::string target;                          // file name in a fresh folder
    std::function<void(const fs::path&)> setup;  // gets the folder
    std::string error;              // "" when the save succeeds; "@" stands for the folder
    std::vector<std::string> left;  // the folder's names afterwards
  };
  const std::string n255(255, 'a'), n252(252, 'b'), n256(256, 'c');
  // What sits at the old temporary name is the user's and stays as it was.
  const Case cases[] = {
      {"plain", "out.jpg", [](const fs::path&) {}, "", {"out.jpg"}},
      {"replaces the target, keeps a file at its temporary name",
       "out.jpg",
       [](const fs::path& d) {
         write_bytes(d / "out.jpg", "old");
         write_bytes(d / "out.jpg.tmp", "notes");
       },
       "",
       {"out.jpg", "out.jpg.tmp"}},
      {"the target is a folder",
       "out.jpg",
       [](const fs::path& d) { fs::create_directory(d / "out.jpg"); },
       "rename to @/out.jpg: Is a directory (os error 21)",
       {"out.jpg"}},
      {"the folder itself",
       "",
       [](const fs::path&) {},
       "rename to @/: Not a directory (os error 20)",
       {}},
      {"the folder is missing",
       "missing/out.jpg",
       [](const fs::path&) {},
       "write @/missing/out.jpg: No such file or directory (os error 2)",
       {}},
      {"a FIFO at the temporary name",
       "out.jpg",
       [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "out.jpg.tmp").c_str(), 0600), 0); },
       "",
       {"out.jpg", "out.jpg.tmp"}},
      {"a folder at the temporary name",
       "out.jpg",
       [](const fs::path& d) { fs::create_directory(d / "out.jpg.tmp"); },
       "",
       {"out.jpg", "out.jpg.tmp"}},
      {"a link at the temporary name",
       "out.jpg",
       [](const fs::path& d) {
         write_bytes(d / "victim", "notes");
         fs::create_symlink(d / "victim", d / "out.jpg.tmp");
       },
       "",
       {"out.jpg", "out.jpg.tmp", "victim"}},
      {"a hard link at the temporary name",
       "out.jpg",
       [](const fs::path& d) {
         write_bytes(d / "victim", "notes");
         fs::create_hard_link(d / "victim", d / "out.jpg.tmp");
       },
       "",
       {"out.jpg", "out.jpg.tmp", "victim"}},
      // Only a regular file is put over: a FIFO or a device in the target's place stays itself.
      {"a FIFO at the target",
       "out.jpg",
       [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "out.jpg").c_str(), 0600), 0); },
       "write @/out.jpg: not a regular file",
       {"out.jpg"}},
      {"a link to a FIFO at the target",
       "out.jpg",
       [](const fs::path& d) {
         ASSERT_EQ(mkfifo((d / "pipe").c_str(), 0600), 0);
         fs::create_symlink(d / "pipe", d / "out.jpg");
       },
       "write @/out.jpg: not a regular file",
       {"out.jpg", "pipe"}},
      {"a link to a folder at the target",
       "out.jpg",
       [](const fs::path& d) {
         fs::create_directory(d / "sub");
         fs::create_directory_symlink(d / "sub", d / "out.jpg");
       },
       "write @/out.jpg: not a regular file",
       {"out.jpg", "sub"}},
      // The link itself is replaced; the file it led to stays as it was.
      {"a link to a regular file at the target",
       "out.jpg",
       [](const fs::path& d) {
         write_bytes(d / "victim", "notes");
         fs::create_symlink(d / "victim", d / "out.jpg");
       },
       "",
       {"out.jpg", "victim"}},
      {"a dangling link at the target",
       "out.jpg",
       [](const fs::path& d) { fs::create_symlink(d / "gone", d / "out.jpg"); },
       "",
       {"out.jpg"}},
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
    std::error_code ec;  // a name too long to look at is none
    const auto own_type = fs::symlink_status(target, ec).type();
    const auto led_type = fs::status(target, ec).type();
    auto r = save_file(target, bytes);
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
    // A refused save leaves the target what it was, links and what they lead to alike.
    if (c.error.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    } else {
      EXPECT_EQ(fs::symlink_status(target, ec).type(), own_type);
      EXPECT_EQ(fs::status(target, ec).type(), led_type);
    }
    for (const char* kept : {"out.jpg.tmp", "victim"}) {
      if (fs::is_regular_file(dir.path / kept)) {
        EXPECT_EQ(read_text(dir.path / kept), "notes");
      }
    }
  }
  // No name at all: nothing is made in the working folder.
  EXPECT_EQ(save_error_text(save_file("", bytes).error()),
            "write : No such file or directory (os error 2)");
}

TEST(Files, SavesToOneTargetAtOnceEachPutAWholeFile) {
  TempDir dir;
  const fs::path target = dir.path / "out.jpg";
  constexpr int kSavers = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSavers; ++t) {
    threads.emplace_back([&, t] {
      // Sizes differ, so a file made of two saves' bytes would show.
      const ByteVec bytes(size_t(64 << 10) + size_t(t) * 4099, uint8_t(t));
      for (int i = 0; i < 8; ++i) {
        if (auto r = save_file(target, bytes); !r) {
          ADD_FAILURE() << save_error_text(r.error());
          ++failures;
        }
        auto now = read_regular_file(target);
        ASSERT_TRUE(now) << now.error();
        const uint8_t who = now->front();
        EXPECT_EQ(now->size(), size_t(64 << 10) + size_t(who) * 4099);
        EXPECT_EQ(std::count(now->begin(), now->end(), who), ptrdiff_t(now->size()));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.jpg"}));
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
  auto r = save_file(dir.path / "out.jpg", ByteVec(5000, 7));
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(save_error_text(r.error()),
            "write " + (dir.path / "out.jpg").string() + ": File too large (os error 27)");
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.jpg"}));
  EXPECT_EQ(read_text(dir.path / "out.jpg"), "old");
}

}  // namespace
}  // namespace bw
