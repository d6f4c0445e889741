// The launch file chosen from the program arguments, and their text form.

#include "desktop/app_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/tests/test_files.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_bytes;

TEST(LaunchFile, FirstNonOptionArgumentOnly) {
  TempDir dir;
  const auto photo = (dir.path / "photo.jpg").string();
  const auto other = (dir.path / "other.jpg").string();
  const auto missing = (dir.path / "missing.jpg").string();
  const auto link = (dir.path / "link.jpg").string();
  write_bytes(photo, "x");
  write_bytes(other, "x");
  fs::create_symlink(photo, link);
  mkfifo((dir.path / "fifo").c_str(), 0600);

  using V = std::vector<std::string>;
  struct Case {
    V args;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {V{"-x", photo, other}, photo},
      {V{missing, photo}, std::nullopt},
      {V{dir.path.string()}, std::nullopt},
      {V{"-"}, std::nullopt},
      {V{"--flag"}, std::nullopt},
      {V{link}, link},
      {V{""}, std::nullopt},
      {V{}, std::nullopt},
      {V{(dir.path / "fifo").string()}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_launch_file(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace bw
