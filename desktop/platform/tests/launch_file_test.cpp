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
    std::optional<std::string> want;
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

}  // namespace
}  // namespace bw::gui
