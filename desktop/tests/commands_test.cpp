// The light commands and the helpers of the command bodies.

#include "desktop/commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/image.hpp"
#include "desktop/save/temp_files.hpp"
#include "desktop/tests/test_files.hpp"
#include "formats/api.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;
using test::read_text;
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

// The open photo's file is looked for again just before the rename: a file put in the target's
// place while the picture was encoded and written is never replaced if it is the photo.
TEST(ExportCommand, NeverReplacesTheOpenPhotoPutInTheTargetsPlaceMeanwhile) {
  TempDir dir;
  auto img = Image::create(16, 8);
  ASSERT_TRUE(img);
  auto jpeg = encode_jpeg(*img, 90, std::nullopt);
  ASSERT_TRUE(jpeg);
  const fs::path photo = dir.path / "photo.jpg";
  write_bytes(photo, std::string(jpeg->begin(), jpeg->end()));
  write_bytes(dir.path / "out.jpg", "other");
  auto session = std::make_shared<SessionBox>();
  ASSERT_TRUE(open_image(photo.string(), session, std::make_shared<PreviewStore>(), std::nullopt));

  set_save_seam([&](SaveStage stage, const fs::path&) {
    if (stage != SaveStage::kWritten) return;
    fs::remove(dir.path / "out.jpg");
    fs::create_hard_link(photo, dir.path / "out.jpg");
  });
  auto r = export_jpeg({.path = (dir.path / "out.jpg").string()}, session);
  set_save_seam(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the open photo is never overwritten: choose another name");
  EXPECT_EQ(read_text(photo), std::string(jpeg->begin(), jpeg->end()));
  EXPECT_EQ(test::names_in(dir.path), (std::vector<std::string>{"out.jpg", "photo.jpg"}));
}

// The path the open photo was opened from is never saved over, whatever file another program put
// there since (a new file renamed into place), however the path is spelled; another name beside it
// is saved.
TEST(ExportCommand, NeverReplacesWhatStandsWhereTheOpenPhotoWasOpenedFrom) {
  struct Case {
    std::string what;
    std::string opened;  // in the scratch folder
    std::string target;  // in the scratch folder
    bool refused;
  };
  const Case cases[] = {
      {"the same path", "photo.jpg", "photo.jpg", true},
      {"another spelling", "photo.jpg", "./sub/../photo.jpg", true},
      {"through a linked folder", "photo.jpg", "linked/photo.jpg", true},
      {"the file a link opened led to", "alias.jpg", "photo.jpg", true},
      {"the link it was opened through", "alias.jpg", "alias.jpg", true},
      {"another link to it", "photo.jpg", "alias.jpg", true},
      {"another name in the same folder", "photo.jpg", "other.jpg", false},
  };
  auto img = Image::create(16, 8);
  ASSERT_TRUE(img);
  auto jpeg = encode_jpeg(*img, 90, std::nullopt);
  ASSERT_TRUE(jpeg);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    write_bytes(dir.path / "photo.jpg", std::string(jpeg->begin(), jpeg->end()));
    fs::create_directory(dir.path / "sub");
    fs::create_directory_symlink(dir.path, dir.path / "linked");
    fs::create_symlink("photo.jpg", dir.path / "alias.jpg");
    auto session = std::make_shared<SessionBox>();
    ASSERT_TRUE(open_image((dir.path / c.opened).string(), session,
                           std::make_shared<PreviewStore>(), std::nullopt));
    // Another program saves a newer version: a new file renamed over the photo.
    write_bytes(dir.path / "newer.tmp", "newer");
    fs::rename(dir.path / "newer.tmp", dir.path / "photo.jpg");

    auto r = export_jpeg({.path = (dir.path / c.target).string()}, session);
    EXPECT_EQ(read_text(dir.path / "photo.jpg"), "newer");
    if (c.refused) {
      EXPECT_EQ(r ? std::string("saved") : r.error(),
                "the open photo is never overwritten: choose another name");
      EXPECT_EQ(test::names_in(dir.path),
                (std::vector<std::string>{"alias.jpg", "linked", "photo.jpg", "sub"}));
    } else {
      EXPECT_TRUE(r) << r.error();
      EXPECT_TRUE(decode_photo(read_regular_file(dir.path / c.target).value()));
    }
  }
}

// An export that names its chain writes exactly that chain, whatever the last render previewed, and
// the same bytes as when that chain was rendered last; one that names another photo than the open
// one writes nothing. One that names neither writes the session's chain over the open photo.
TEST(ExportCommand, WritesTheChainAndPhotoItWasAskedFor) {
  TempDir dir;
  auto img = Image::create(48, 32);
  ASSERT_TRUE(img);
  for (uint32_t y = 0; y < img->height(); ++y) {
    auto row = img->row_mut(y);
    for (uint32_t x = 0; x < img->width(); ++x) {
      row[x * 3] = uint8_t(x * 5);
      row[x * 3 + 1] = uint8_t(200 - y * 4);
      row[x * 3 + 2] = uint8_t((x * y) & 0xff);
    }
  }
  auto jpeg = encode_jpeg(*img, 95, std::nullopt);
  ASSERT_TRUE(jpeg);
  const fs::path photo = dir.path / "photo.jpg";
  write_bytes(photo, std::string(jpeg->begin(), jpeg->end()));
  auto session = std::make_shared<SessionBox>();
  ASSERT_TRUE(open_image(photo.string(), session, std::make_shared<PreviewStore>(), std::nullopt));

  const std::vector<StepIn> chosen{{"bw_mixer", ParamMap::object()}};
  const std::vector<StepIn> previewed{{"split_tone", ParamMap::object()}};
  auto set = [&](const std::vector<StepIn>& steps) {
    ASSERT_TRUE(session->session.set_steps(steps));
  };
  auto save = [&](ExportArgs args) -> std::string {
    auto r = export_jpeg(args, session);
    if (!r) return "refused: " + r.error();
    return read_text(args.path);
  };
  const std::string at = (dir.path / "out.jpg").string();

  set(chosen);
  const std::string expected = save({.path = at});
  set(previewed);
  const std::string other = save({.path = at});
  ASSERT_NE(expected, other);

  struct Case {
    std::string what;
    std::optional<std::vector<StepIn>> steps;
    std::optional<std::string> photo;
    std::string written;
  };
  const std::string refused = "refused: " + std::string(kOtherPhotoOpen);
  const Case cases[] = {
      {"the chain named over the one previewed", chosen, std::nullopt, expected},
      {"the chain named, for the open photo", chosen, photo.string(), expected},
      {"no chain named: the session's", std::nullopt, photo.string(), other},
      {"another photo named", chosen, (dir.path / "other.jpg").string(), refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set(previewed);
    fs::remove(at);
    EXPECT_EQ(save({.path = at, .steps = c.steps, .photo = c.photo}), c.written);
    if (c.written == refused) {
      EXPECT_FALSE(fs::exists(at));
    }
    // The renders' chain stays, for the regions of the picture on screen.
    ASSERT_EQ(session->session.steps().size(), 1u);
    EXPECT_EQ(session->session.steps()[0].id, "split_tone");
  }

  // A chain the engine refuses writes nothing and says why.
  fs::remove(at);
  EXPECT_EQ(save({.path = at, .steps = std::vector<StepIn>{{"no_such_filter", {}}}}),
            "refused: unknown filter: no_such_filter");
  EXPECT_FALSE(fs::exists(at));
  EXPECT_EQ(session->session.steps().size(), 1u);
}

}  // namespace
}  // namespace bw
