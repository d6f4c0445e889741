/*
 * Tests the window-state file from text to disk. Formatting then parsing gives back the same map.
 * A damaged file, or a damaged or out-of-range entry, is dropped rather than reported, and format
 * leaves out any entry that parse would refuse. Saving creates missing folders, replaces the old
 * file without leaving a second file beside it, and returns false when the folder cannot be made.
 * Loading refuses a file one byte over kMaxWindowStateBytes. The fixture gives each test process
 * its own temporary folder, named by pid and cleared before and after each test.
 */
#include "desktop/platform/window_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace bw::gui {
namespace {

namespace fs = std::filesystem;

// Uses a negative x, an odd height and a mix of true and false flags, so a lost sign or two
// swapped flags would break the round trip.
const WindowState kState{.x = -40,
                         .y = 12,
                         .width = 1280,
                         .height = 1001,
                         .maximized = true,
                         .fullscreen = false,
                         .visible = true,
                         .decorated = false};

TEST(WindowStateFile, RoundTrip) {
  const WindowStates states{{"main", kState}};
  // Compares whole maps, so every one of the eight fields must survive formatting and parsing.
  EXPECT_EQ(parse_window_states(format_window_states(states)), states);
}

TEST(WindowStateFile, MalformedInputIsIgnored) {
  // Empty text, text that is not JSON, a top-level array, a truncated object and null each give an
  // empty map rather than an error.
  const char* const whole_file_ignored[] = {
      "", "not json", "[1, 2]", "{\"main\": ", "null",
  };
  for (const char* text : whole_file_ignored) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(parse_window_states(text).empty());
  }
  // Damaged entries are left out; the good one survives.
  const std::string text = R"({
    "main": {"x": 1, "y": 2, "width": 800, "height": 600, "maximized": false,
             "fullscreen": false, "visible": true, "decorated": true},
    "no_flags": {"x": 1, "y": 2, "width": 800, "height": 600},
    "string_x": {"x": "1", "y": 2, "width": 800, "height": 600, "maximized": false,
                 "fullscreen": false, "visible": true, "decorated": true},
    "zero_width": {"x": 1, "y": 2, "width": 0, "height": 600, "maximized": false,
                   "fullscreen": false, "visible": true, "decorated": true},
    "huge_x": {"x": 99999999999, "y": 2, "width": 800, "height": 600, "maximized": false,
               "fullscreen": false, "visible": true, "decorated": true},
    "fraction": {"x": 1.5, "y": 2, "width": 800, "height": 600, "maximized": false,
                 "fullscreen": false, "visible": true, "decorated": true},
    "not_an_object": 7
  })";
  // Of the seven entries only "main" has all eight fields of the right type and in range: a
  // missing flag, a string, a zero width, a value beyond int32, a fraction or a non-object each
  // drop their entry alone.
  const WindowStates s = parse_window_states(text);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s.at("main").width, 800u);
}

TEST(WindowStateFile, SizesAndPositionsNoScreenHasAreNeitherLoadedNorSaved) {
  struct Case {
    int64_t x, y, w, h;
    bool kept;
  };
  // Edges of the check: x = 31968 with width 800 ends at pixel 32767 and is kept, while x = 31969
  // ends at 32768 and is dropped; 16384 is the largest side, 16385 is not; -32768 is the lowest
  // coordinate, -32769 is not.
  const Case cases[] = {
      {0, 0, 16384, 16384, true},       {-32768, -32768, 800, 600, true},
      {32767 - 799, 0, 800, 600, true}, {0, 0, 16385, 600, false},
      {0, 0, 800, 32768, false},        {0, 0, 65536, 600, false},
      {0, 0, 40000, 30000, false},      {32767 - 798, 0, 800, 600, false},
      {-32769, 0, 800, 600, false},     {0, 40000, 800, 600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    const std::string text =
        "{\"main\": {\"x\": " + std::to_string(c.x) + ", \"y\": " + std::to_string(c.y) +
        ", \"width\": " + std::to_string(c.w) + ", \"height\": " + std::to_string(c.h) +
        R"(, "maximized": true, "fullscreen": false, "visible": true, "decorated": true}})";
    EXPECT_EQ(parse_window_states(text).contains("main"), c.kept);
    // A state that would not load is not written either.
    const WindowState st{.x = int32_t(c.x),
                         .y = int32_t(c.y),
                         .width = uint32_t(c.w),
                         .height = uint32_t(c.h),
                         .maximized = true};
    // Format leaves out an unrestorable entry, so the label appears in the text only when parse
    // would keep it.
    EXPECT_EQ(format_window_states({{"main", st}}).find("main") != std::string::npos, c.kept);
  }
}

class WindowStateDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running at the same time out of each other's folders; removing
    // first clears what a crashed earlier run left.
    dir_ = fs::temp_directory_path() / ("bw-window-state-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(WindowStateDir, SaveCreatesTheFolderReplacesTheFileAndLeavesNoTemporary) {
  // Two levels below the fresh folder, so the save must create "app" itself.
  const fs::path file = dir_ / "app" / ".window-state.json";
  EXPECT_TRUE(load_window_states(file).empty());  // missing file
  ASSERT_TRUE(save_window_states(file, {{"main", kState}}));
  WindowState moved = kState;
  moved.x = 300;
  ASSERT_TRUE(save_window_states(file, {{"main", moved}}));
  EXPECT_EQ(load_window_states(file), (WindowStates{{"main", moved}}));
  // After two saves the folder holds only the target file, so replacing it leaves no temporary
  // behind.
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    EXPECT_EQ(e.path().filename(), ".window-state.json");
  }
}

TEST_F(WindowStateDir, DamagedFileLoadsAsNothing) {
  fs::create_directories(dir_);
  const fs::path file = dir_ / ".window-state.json";
  // The stream is a temporary that closes at the end of the statement, so the truncated text is on
  // disk before the load.
  std::ofstream(file) << "{\"main\": {\"x\": ";
  EXPECT_TRUE(load_window_states(file).empty());
}

TEST_F(WindowStateDir, OversizedFileLoadsAsNothing) {
  fs::create_directories(dir_);
  const fs::path file = dir_ / ".window-state.json";
  const std::string text = format_window_states({{"main", kState}});
  struct Case {
    uint64_t size;  // the valid text padded with blanks to this size
    bool loaded;
  };
  const Case cases[] = {
      {kMaxWindowStateBytes, true},
      {kMaxWindowStateBytes + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Truncates, then appends blanks; the padding is computed as c.size - text.size(), so the
    // formatted text must be shorter than kMaxWindowStateBytes.
    std::ofstream(file, std::ios::trunc) << text;
    // Blanks after the object are valid JSON.
    std::ofstream(file, std::ios::app) << std::string(c.size - text.size(), ' ');
    // Confirms the padding produced exactly the size under test before judging the load.
    ASSERT_EQ(fs::file_size(file), c.size);
    EXPECT_EQ(load_window_states(file).size(), c.loaded ? 1u : 0u);
  }
}

TEST_F(WindowStateDir, SaveFailureIsReported) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "plain-file") << "x";
  // The folder to create is a file.
  EXPECT_FALSE(save_window_states(dir_ / "plain-file" / ".window-state.json", {{"main", kState}}));
}

}  // namespace
}  // namespace bw::gui
