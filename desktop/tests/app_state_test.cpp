// The launch file chosen from the program arguments, and paths as text.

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

// Arguments beginning with '-' are passed over, and only the first other argument is looked at. It
// is given back only when it names a regular file or a link to one. A missing file, a folder, a
// FIFO, an empty argument or no argument at all gives nullopt, and a later argument is never tried
// instead.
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
  // The byte 0xFC alone is not valid UTF-8, so this name is not text.
  const auto latin1 = (dir.path / "Ferien_M\xFCnchen.jpg").string();
  write_bytes(latin1, "x");
  // A file named as latin1 would read with the bad byte turned into U+FFFD, so a lossy conversion
  // would open this other file rather than refuse.
  write_bytes(dir.path / "Ferien_M\xEF\xBF\xBDnchen.jpg", "x");

  using V = std::vector<std::string>;
  struct Case {
    V args;
    LaunchFile want;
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
      // A name that is not UTF-8 is refused, never made into the text of another file's name.
      {V{latin1, photo}, std::unexpected(std::string(kNameNotText))},
      {V{"-\xFC", photo}, photo},
      {V{(dir.path / "missing_\xFC.jpg").string(), photo}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_launch_file(c.args), c.want) << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_EQ(path_text("/a/b\xC3\xBC.jpg"), "/a/b\xC3\xBC.jpg");
  // Each is refused: a Latin-1 byte, a lone lead byte, an encoded surrogate and an overlong
  // encoding.
  for (const std::string_view bad : {"M\xFCnchen", "\xC3", "\xED\xA0\x80", "\xC0\xAF"}) {
    EXPECT_EQ(path_text(bad), std::unexpected(std::string(kNameNotText))) << bad;
  }
}

}  // namespace
}  // namespace bw
