#include "desktop/platform/launch_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace bw::gui {
namespace {

namespace fs = std::filesystem;

// Runs in a fresh folder, as a user starting the program there would.
class LaunchFile : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("bw-launch-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    dir_ = fs::canonical(dir_);
    std::ofstream(dir_ / "my photo.jpg") << "x";
    std::ofstream(dir_ / "sub" / "b.jpg") << "x";
    fs::create_symlink(dir_ / "my photo.jpg", dir_ / "sub" / "link.jpg");
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

TEST_F(LaunchFile, RelativePathsBecomeAbsoluteAgainstTheStartFolder) {
  using V = std::vector<std::string>;
  const std::string photo = (dir_ / "my photo.jpg").string();
  struct Case {
    V args;
    bw::LaunchFile want;
  };
  const Case cases[] = {
      {V{"my photo.jpg"}, photo},
      {V{"./my photo.jpg"}, photo},
      {V{"-x", "sub/../my photo.jpg"}, photo},
      {V{"sub//b.jpg"}, (dir_ / "sub" / "b.jpg").string()},
      {V{photo}, photo},
      // A link keeps its own name; only the folder is resolved.
      {V{"./sub/link.jpg"}, (dir_ / "sub" / "link.jpg").string()},
      {V{"missing.jpg", "my photo.jpg"}, std::nullopt},
      {V{"sub"}, std::nullopt},
      {V{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(absolute_launch_file(c.args, dir_), c.want) << (c.args.empty() ? "" : c.args.back());
  }
}

// A name in Latin-1 bytes, as old archives and some USB sticks hold them, beside the file whose
// name is its text with U+FFFD in place of the byte: the launch file is refused in words, never
// that other file.
TEST_F(LaunchFile, NameThatIsNotTextIsRefusedNeverAnother) {
  const std::string latin1 = "Ferien_M\xFCnchen.jpg";
  const std::string replaced = "Ferien_M\xEF\xBF\xBDnchen.jpg";
  std::ofstream(dir_ / latin1) << "x";
  std::ofstream(dir_ / replaced) << "x";
  fs::create_directories(dir_ / "M\xFCnchen");
  fs::create_directories(dir_ / "M\xEF\xBF\xBDnchen");
  std::ofstream(dir_ / "M\xFCnchen" / "a.jpg") << "x";
  std::ofstream(dir_ / "M\xEF\xBF\xBDnchen" / "a.jpg") << "x";
  fs::create_directory_symlink(dir_ / "M\xFCnchen", dir_ / "sub" / "trip");

  using V = std::vector<std::string>;
  const bw::LaunchFile refused = std::unexpected(std::string(kNameNotText));
  struct Case {
    V args;
    fs::path start;  // the folder the program is started in
    bw::LaunchFile want;
  };
  const Case cases[] = {
      {V{latin1}, dir_, refused},
      {V{(dir_ / latin1).string()}, dir_, refused},
      {V{"./" + latin1, "my photo.jpg"}, dir_, refused},
      // The name is text; the folder it is in, or one a link leads to, is not.
      {V{"a.jpg"}, dir_ / "M\xFCnchen", refused},
      {V{(dir_ / "M\xFCnchen" / "a.jpg").string()}, dir_, refused},
      {V{"sub/trip/a.jpg"}, dir_, refused},
      // Options are passed over whatever their bytes; a name of no file is no launch file.
      {V{"-\xFC", "my photo.jpg"}, dir_, (dir_ / "my photo.jpg").string()},
      {V{"missing_M\xFCnchen.jpg", "my photo.jpg"}, dir_, std::nullopt},
      {V{replaced}, dir_, (dir_ / replaced).string()},
  };
  for (const auto& c : cases) {
    fs::current_path(c.start);
    EXPECT_EQ(absolute_launch_file(c.args, c.start), c.want) << c.args.front();
  }
}

}  // namespace
}  // namespace bw::gui
