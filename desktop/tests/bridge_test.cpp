// End to end through brindlewick-bridge over HTTP: the command contract, renders and their
// versions, the preview scheme, thumbnails, exports, HEIC and the harness's own controls.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <expected>
#include <fstream>
#include <regex>
#include <thread>

#include "core/registry.hpp"
#include "core/sanitizers.hpp"
#include "desktop/app_state.hpp"
#include "desktop/files.hpp"
#include "desktop/tests/bridge_process.hpp"
#include "desktop/thumbs.hpp"
#include "formats/api.hpp"
#include "formats/tests/heic_fixture.hpp"

namespace bw {
namespace {

using test::BridgeProcess;
using test::Json;
namespace fs = std::filesystem;

// A scratch directory made by mkdtemp under the system temporary directory and removed, with
// everything in it, when the object goes out of scope.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters inside tmpl's own buffer, which is why tmpl.data() is
    // passed and path is read back from tmpl after the call.
    std::string tmpl = (fs::temp_directory_path() / "bw-bridge-XXXXXX").string();
    EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
    path = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing inside a destructor; whatever cannot
    // be removed is left in place.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A small gradient photo written as a JPEG file.
fs::path write_photo(const fs::path& dir, const std::string& name, uint32_t w = 48,
                     uint32_t h = 32) {
  // Three bytes per pixel: red rises with x and green with y while blue stays fixed, so photos of
  // different sizes give different files. With w = 48, column 47 gets red 47 * 255 / 48 = 249;
  // integer division keeps every value below 255.
  auto img = Image::create(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    auto row = img->row_mut(y);
    for (uint32_t x = 0; x < w; ++x) {
      row[x * 3 + 0] = uint8_t(x * 255 / w);
      row[x * 3 + 1] = uint8_t(y * 255 / h);
      row[x * 3 + 2] = 128;
    }
  }
  // Encodes at quality 90; the check only records a failure, and the bytes are written out as
  // returned.
  auto jpeg = encode_jpeg(*img, 90, std::nullopt);
  EXPECT_TRUE(jpeg);
  // The temporary ofstream is flushed and closed at the end of its full expression, before the
  // path is returned, so the bridge reads a complete file.
  const fs::path p = dir / name;
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
  return p;
}

// Percent-encodes every byte except ASCII letters, digits and - _ . ~, each as two uppercase hex
// digits. For example "/tmp/big photo.jpg" becomes "%2Ftmp%2Fbig%20photo.jpg". Iterating as
// unsigned char gives isalnum a valid argument and keeps c >> 4 within 0..15 for bytes above 127.
std::string uri_component(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(char(c));
    } else {
      out += '%';
      // High half of the byte first, then the low half: a space, 0x20, becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Checks that the reply is a 400 (dumping the body when it is not) and gives its "error" string,
// or an empty string when the body is not an object, so a wrong reply fails the comparison instead
// of throwing.
std::string error_of(const test::Reply& r) {
  EXPECT_EQ(r.status, 400) << r.body.dump();
  return r.body.is_object() ? r.body.value("error", "") : "";
}

// Copies of every socket the process holds, for the caller to inspect and close; the error says
// which call the kernel refused.
std::expected<std::vector<int>, std::string> sockets_of(pid_t pid) {
  // pidfd_open gives a handle on the process, and pidfd_getfd then duplicates each chosen
  // descriptor into this process; the kernel may refuse either for lack of support or permission,
  // and the error text lets the caller skip.
  const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::unexpected(std::string("pidfd_open: ") + std::strerror(errno));
  std::vector<int> fds;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    // An entry whose link target starts with "socket:" is a socket; any other entry, or one closed
    // during the walk (its read fails and gives an empty path), is skipped.
    if (!fs::read_symlink(entry.path(), ec).string().starts_with("socket:")) continue;
    // Each entry's file name in /proc/<pid>/fd is the descriptor number in decimal.
    const int fd = int(syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename()), 0));
    // On a refusal the copies taken so far and the pidfd are closed, so an error leaves no
    // descriptor open here.
    if (fd < 0) {
      const std::string why = std::string("pidfd_getfd: ") + std::strerror(errno);
      for (int taken : fds) close(taken);
      close(pidfd);
      return std::unexpected(why);
    }
    fds.push_back(fd);
  }
  // On success the caller owns every returned copy and must close each one; closing a copy leaves
  // the bridge's own descriptor open.
  close(pidfd);
  return fds;
}

// dir is declared before bridge, so the directory exists when BridgeProcess starts in it, and
// members are destroyed in reverse order, so the bridge goes before its directory is removed.
class Bridge : public ::testing::Test {
 protected:
  TempDir dir;
  BridgeProcess bridge{dir.path};
};

// Each row posts raw JSON text to invoke/<command> and compares the whole 400 error. The names
// match exactly: a capital letter, or a trailing space that %20 decodes to, is an unknown command.
// Where steps and tier are both wrong, only steps is reported.
TEST_F(Bridge, RejectsUnknownCommandsAndUndecodableArguments) {
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // The last rows decode: an unknown key such as "extra" and a null maxEdge are accepted, and the
  // error then comes from the command itself.
  const Case cases[] = {
      {"Open_image", "{}", "Command Open_image not found"},
      {"open_image%20", "{}", "Command open_image  not found"},
      {"open_image", "{}",
       "invalid args `path` for command `open_image`: command open_image missing required key "
       "path"},
      {"set_preview_size", R"({"edge":1600.5})",
       "invalid args `edge` for command `set_preview_size`: invalid type: floating point "
       "`1600.5`, expected u32"},
      {"set_preview_size", R"({"edge":4294967296})",
       "invalid args `edge` for command `set_preview_size`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"set_preview_size", R"({"edge":null})",
       "invalid args `edge` for command `set_preview_size`: invalid type: null, expected u32"},
      {"export_jpeg", R"({"path":"/x.jpg","quality":300})",
       "invalid args `quality` for command `export_jpeg`: invalid value: integer `300`, expected "
       "u8"},
      {"render_base", R"({"steps":[],"which":"Result","tier":"fit","marks":0})",
       "invalid args `which` for command `render_base`: unknown variant `Result`, expected "
       "`source` or `result`"},
      {"render_base", R"({"steps":[],"which":"result","tier":"fit","marks":256})",
       "invalid args `marks` for command `render_base`: invalid value: integer `256`, expected "
       "u8"},
      {"render_base", R"({"steps":5,"which":"result","tier":"FIT","marks":0})",
       "invalid args `steps` for command `render_base`: invalid type: integer `5`, expected a "
       "sequence"},
      {"render_region", R"({"rect":[0,0,8],"outW":8,"outH":8,"which":"source","marks":0})",
       "invalid args `rect` for command `render_region`: invalid length 3, expected struct Rect "
       "with 4 elements"},
      {"export_compare_jpeg", R"({"path":"/x.jpg","quality":90,"at":"0.5"})",
       "invalid args `at` for command `export_compare_jpeg`: invalid type: string \"0.5\", "
       "expected f32"},
      {"set_doc_title", R"({"name":"a.jpg"})",
       "invalid args `dirty` for command `set_doc_title`: command set_doc_title missing required "
       "key dirty"},
      // Decoded, then refused by the body.
      {"render_base", R"({"steps":[],"which":"result","tier":"fit","marks":7,"extra":[1]})",
       "no image is open"},
      {"export_jpeg", R"({"path":"/nowhere/x.jpg","quality":0,"maxEdge":null})",
       "no image is open"},
      {"open_external", R"({"url":"https://brindlewick.app"})", "url is not allowed"},
      {"open_external", R"({"url":"HTTPS://brindlewick.app/"})", "url is not allowed"},
  };
  // The command name is streamed with a failure to tell which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(bridge.post("invoke/" + c.command, c.args)), c.error) << c.command;
  }
  // A bytes payload fails every JSON argument.
  auto res = bridge.client().Post((bridge.prefix() + "invoke/open_image").c_str(), "xyz",
                                  "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(Json::parse(res->body)["error"],
            "invalid args `path` for command `open_image`: command open_image expected a value for "
            "key path but the IPC call used a bytes payload");
  // The export to /nowhere was refused before any temporary file was made next to its target.
  EXPECT_FALSE(fs::exists("/nowhere/x.jpg.tmp"));
}

TEST_F(Bridge, LightCommands) {
  // engine_version answers with a JSON string.
  EXPECT_EQ(bridge.invoke("engine_version").body, "0.9.51");

  // The schema comes back as one JSON string, not as parsed JSON; its text equals schemas_json()
  // in this process, and parsed it has one entry per registered filter.
  auto schema = bridge.invoke("filters_schema");
  ASSERT_EQ(schema.status, 200);
  ASSERT_TRUE(schema.body.is_string());
  EXPECT_EQ(schema.body.get<std::string>(), schemas_json());
  EXPECT_EQ(Json::parse(schema.body.get<std::string>()).size(), filter_registry().size());

  auto notices = bridge.invoke("third_party_notices");
  ASSERT_TRUE(notices.body.is_string());
  EXPECT_TRUE(notices.body.get<std::string>().starts_with("# "));
  EXPECT_NE(notices.body.get<std::string>().find("tools/gen-notices"), std::string::npos);

  // dir_exists answers true only for a directory: a regular file and an empty path both give
  // false, not an error.
  fs::create_directory(dir.path / "sub");
  std::ofstream(dir.path / "file") << "x";
  EXPECT_EQ(bridge.invoke("dir_exists", {{"path", (dir.path / "sub").string()}}).body, true);
  EXPECT_EQ(bridge.invoke("dir_exists", {{"path", (dir.path / "file").string()}}).body, false);
  EXPECT_EQ(bridge.invoke("dir_exists", {{"path", ""}}).body, false);

  // Before any set_doc_title, the window title is the application name and version alone.
  EXPECT_EQ(bridge.get_json("test/title").body["title"], "Brindlewick 0.9.51");
  struct Title {
    Json args;
    std::string title;
  };
  // A name adds " — name", and dirty adds " *" after it; a null or missing name gives the bare
  // title whatever dirty says.
  const Title titles[] = {
      {{{"name", "a.jpg"}, {"dirty", false}}, "Brindlewick 0.9.51 — a.jpg"},
      {{{"name", "a.jpg"}, {"dirty", true}}, "Brindlewick 0.9.51 — a.jpg *"},
      {{{"name", nullptr}, {"dirty", true}}, "Brindlewick 0.9.51"},
      {{{"dirty", false}}, "Brindlewick 0.9.51"},
  };
  for (const auto& t : titles) {
    auto r = bridge.invoke("set_doc_title", t.args);
    // Every row is answered 200 with JSON null, and the title is read back through the harness.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, nullptr);
    EXPECT_EQ(bridge.get_json("test/title").body["title"], t.title);
  }

  // The trailing slash matters: the same address without it, or with the scheme in capitals, is
  // refused in the first test. The harness records launched addresses instead of opening them.
  EXPECT_EQ(bridge.invoke("open_external", {{"url", "https://brindlewick.app/"}}).body, nullptr);
  EXPECT_EQ(bridge.get_json("test/launched").body["urls"], Json({"https://brindlewick.app/"}));

  // No launch file was given to this bridge, so taking one gives null.
  EXPECT_EQ(bridge.invoke("take_launch_file").body, nullptr);
  EXPECT_EQ(bridge.invoke("close_image").body, nullptr);
}

TEST(BridgeLaunch, LaunchFileIsTakenOnce) {
  TempDir dir;
  const auto photo = (dir.path / "photo.jpg").string();
  std::ofstream(photo) << "x";
  // The launch arguments hold "-x", an existing photo and a path with no file; only the existing
  // photo is handed over.
  BridgeProcess bridge(dir.path, {"-x", photo, (dir.path / "other.jpg").string()});
  EXPECT_EQ(bridge.invoke("take_launch_file").body, photo);
  // A second take gives null: the launch file is taken once.
  EXPECT_EQ(bridge.invoke("take_launch_file").body, nullptr);
}

// A photo named in Latin-1 bytes, beside the one whose name is its text with U+FFFD: the page is
// told the name is refused, once, and never given the other photo's name.
TEST(BridgeLaunch, LaunchFileThatIsNotTextIsRefusedOnce) {
  TempDir dir;
  // Byte 0xFC alone is not valid UTF-8, so this name has no text form.
  const auto photo = (dir.path / "Ferien_M\xFCnchen.jpg").string();
  std::ofstream(photo) << "x";
  // This second file's name is what a lossy conversion of the first would give, so a conversion
  // that replaced the bad byte would find a real photo here.
  std::ofstream(dir.path / "Ferien_M\xEF\xBF\xBDnchen.jpg") << "x";
  BridgeProcess bridge(dir.path, {photo});
  EXPECT_EQ(error_of(bridge.invoke("take_launch_file")), kNameNotText);
  // The refusal used up the launch file, so the next take gives null, not the same error again.
  EXPECT_EQ(bridge.invoke("take_launch_file").body, nullptr);
}

TEST_F(Bridge, RendersTakeVersionsAndFillSlots) {
  const auto photo = write_photo(dir.path, "photo.jpg");
  // open_image answers with the photo's size, its byte count on disk and metadata; this generated
  // JPEG has no EXIF or ICC data, so those fields are null or false and orientation is 1.
  auto info = bridge.invoke("open_image", {{"path", photo.string()}});
  ASSERT_EQ(info.status, 200) << info.body.dump();
  EXPECT_EQ(info.body.dump(),
            Json::parse(R"({"name":"photo.jpg","width":48,"height":32,"bytes":)" +
                        std::to_string(fs::file_size(photo)) +
                        R"(,"make":null,"model":null,"takenAt":null,"hasExif":false,)"
                        R"("hasIcc":false,"orientation":1})")
                .dump());
  // Before any render the slot is empty and is served as 404, whatever version the query names.
  EXPECT_EQ(bridge.get("preview/fit_source?v=1")->status, 404);

  // Tier "fit" with which "source" fills slot "fit_source"; the first render since the bridge
  // started takes version 1, and this one comes with no histogram.
  auto base =
      bridge.invoke("render_base",
                    {{"steps", Json::array()}, {"which", "source"}, {"tier", "fit"}, {"marks", 3}});
  ASSERT_EQ(base.status, 200) << base.body.dump();
  EXPECT_EQ(base.body["slot"], "fit_source");
  EXPECT_EQ(base.body["version"], 1);
  EXPECT_EQ(base.body["width"], 48);
  EXPECT_EQ(base.body["height"], 32);
  EXPECT_EQ(base.body["hist"], nullptr);

  // The served JPEG may be cached for good because each render has a new version in its address.
  auto served = bridge.get("preview/fit_source?v=1");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(served->get_header_value("Content-Type"), "image/jpeg");
  EXPECT_EQ(served->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  // The v query only changes the address: v=99 serves the same stored bytes as v=1.
  EXPECT_EQ(bridge.get("preview/fit_source?v=99")->body, served->body);
  // A doubled slash still finds the slot; a different case, a trailing slash or an empty slot name
  // do not.
  EXPECT_EQ(bridge.get("preview//fit_source")->body, served->body);
  EXPECT_EQ(bridge.get("preview/Fit_Source")->status, 404);
  EXPECT_EQ(bridge.get("preview/fit_source/")->status, 404);
  EXPECT_EQ(bridge.get("preview/")->status, 404);

  // A 16x16 rectangle at the origin is scaled to 8x8 into slot "region_result"; its version 2
  // shows one counter shared by all slots.
  auto region = bridge.invoke(
      "render_region",
      {{"rect", {0, 0, 16, 16}}, {"outW", 8}, {"outH", 8}, {"which", "result"}, {"marks", 0}});
  ASSERT_EQ(region.status, 200) << region.body.dump();
  EXPECT_EQ(region.body["slot"], "region_result");
  EXPECT_EQ(region.body["version"], 2);
  EXPECT_EQ(region.body["hist"], nullptr);

  // A failed render takes no version and leaves the slot alone.
  Json nine = Json::array();
  // Nine steps, one more than a chain may hold.
  for (int i = 0; i < 9; ++i) nine.push_back({{"filter", "basic"}, {"params", Json::object()}});
  EXPECT_EQ(
      error_of(bridge.invoke(
          "render_base", {{"steps", nine}, {"which", "source"}, {"tier", "fit"}, {"marks", 0}})),
      "a chain holds at most 8 filters, got 9");
  // A rectangle at x = 40 that is 16 wide would end at 56, past the photo's 48.
  EXPECT_EQ(error_of(bridge.invoke("render_region", {{"rect", {40, 0, 16, 16}},
                                                     {"outW", 8},
                                                     {"outH", 8},
                                                     {"which", "source"},
                                                     {"marks", 0}})),
            "rectangle 40,0 16x16 does not fit into 48x32");
  // After both failures the slot still serves the bytes of version 1.
  EXPECT_EQ(bridge.get("preview/fit_source")->body, served->body);

  // A tier given as the object {"draft": null} selects the draft tier and slot "draft_result", and
  // takes version 3.
  auto result = bridge.invoke("render_base", {{"steps", Json::array()},
                                              {"which", "result"},
                                              {"tier", {{"draft", nullptr}}},
                                              {"marks", 0}});
  ASSERT_EQ(result.status, 200) << result.body.dump();
  EXPECT_EQ(result.body["slot"], "draft_result");
  EXPECT_EQ(result.body["version"], 3);
  const Json& hist = result.body["hist"];
  ASSERT_TRUE(hist.is_object());
  // Each channel's histogram has 256 bins, and total counts each pixel of the rendered picture
  // once, width times height.
  for (const char* k : {"r", "g", "b", "luma"}) EXPECT_EQ(hist[k].size(), 256u);
  EXPECT_EQ(hist["total"], result.body["width"].get<int>() * result.body["height"].get<int>());

  // Opening empties the slots; the version counter goes on.
  ASSERT_EQ(bridge.invoke("open_image", {{"path", photo.string()}}).status, 200);
  EXPECT_EQ(bridge.get("preview/fit_source")->status, 404);
  EXPECT_EQ(
      bridge
          .invoke("render_base",
                  {{"steps", Json::array()}, {"which", "source"}, {"tier", "fit"}, {"marks", 0}})
          .body["version"],
      4);
  // Closing the image empties the slots too.
  EXPECT_EQ(bridge.invoke("close_image").body, nullptr);
  EXPECT_EQ(bridge.get("preview/fit_source")->status, 404);

  // set_preview_size answers with a counter; with no image open, two calls give numbers one apart.
  const uint64_t g0 = bridge.invoke("set_preview_size", {{"edge", 0}}).body.get<uint64_t>();
  const uint64_t g1 = bridge.invoke("set_preview_size", {{"edge", 64}}).body.get<uint64_t>();
  EXPECT_EQ(g1, g0 + 1);  // no tiers: counted again
}

TEST_F(Bridge, ChainStepsReachTheEngine) {
  const auto photo = write_photo(dir.path, "photo.jpg");
  ASSERT_EQ(bridge.invoke("open_image", {{"path", photo.string()}}).status, 200);
  // Renders the result side of the fit tier with the given steps.
  auto render = [&](Json steps) {
    return bridge.invoke("render_base",
                         {{"steps", steps}, {"which", "result"}, {"tier", "fit"}, {"marks", 0}});
  };
  // An unknown filter id is named in the error.
  EXPECT_EQ(error_of(render(Json::parse(R"([{"filter":"nope","params":{}}])"))),
            "unknown filter: nope");
  // A step may also be a two-element array of id and parameters; here it uses the first registered
  // filter with no parameters.
  const std::string first(filter_registry()[0]->id());
  auto ok = render(Json::array({Json::array({first, Json::object()})}));
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["version"], 1);
  // The fit render of this 48x32 photo keeps its full size, so the histogram counts 48 * 32 = 1536
  // pixels.
  EXPECT_EQ(ok.body["hist"]["total"], 48 * 32);
}

TEST_F(Bridge, OpenFailuresKeepOrCloseThePhoto) {
  const auto photo = write_photo(dir.path, "photo.jpg");
  ASSERT_EQ(bridge.invoke("open_image", {{"path", photo.string()}}).status, 200);
  const auto missing = (dir.path / "missing.jpg").string();
  // A missing file is refused with the operating system's message, and the photo opened before
  // stays open.
  EXPECT_EQ(error_of(bridge.invoke("open_image", {{"path", missing}})),
            "read " + missing + ": No such file or directory (os error 2)");
  const auto fifo = dir.path / "fifo";
  // A FIFO is refused as not a regular file, before its content is taken as a picture.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(bridge.invoke("open_image", {{"path", fifo.string()}})),
            "read " + fifo.string() + ": not a regular file");
  // The photo is still open.
  const Json source = {
      {"steps", Json::array()}, {"which", "source"}, {"tier", "fit"}, {"marks", 0}};
  EXPECT_EQ(bridge.invoke("render_base", source).status, 200);

  // A file that reads but is no known format is refused, and unlike the read failures above this
  // closes the open photo.
  std::ofstream(dir.path / "text.jpg") << "not a picture at all";
  EXPECT_EQ(error_of(bridge.invoke("open_image", {{"path", (dir.path / "text.jpg").string()}})),
            "unsupported format: not a JPEG, PNG, TIFF or HEIC file");
  EXPECT_EQ(error_of(bridge.invoke("render_base", source)), "no image is open");
}

TEST_F(Bridge, OpeningLeavesAThumbnail) {
  const auto photo = write_photo(dir.path, "big photo.jpg", 400, 200);
  ASSERT_EQ(bridge.invoke("open_image", {{"path", photo.string()}}).status, 200);
  // The thumbnail lands under the bridge's data folder in dir, named by thumb_file_name of the
  // photo's path.
  const auto file =
      dir.path / "data" / "com.rquade.vantaquillmarsh" / "thumbs" / thumb_file_name(photo.string());
  ASSERT_TRUE(fs::exists(file));
  // The path goes percent-encoded in the p query; the space in "big photo.jpg" becomes %20, and
  // the extra v is accepted.
  auto thumb = bridge.get("preview/thumb?p=" + uri_component(photo.string()) + "&v=5");
  ASSERT_EQ(thumb->status, 200);
  EXPECT_EQ(thumb->body.size(), fs::file_size(file));
  auto decoded = decode_photo(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(thumb->body.data()), thumb->body.size()));
  ASSERT_TRUE(decoded);
  // The 400x200 photo gives a 160x80 thumbnail, keeping its 2:1 shape.
  EXPECT_EQ(decoded->image.width(), 160u);
  EXPECT_EQ(decoded->image.height(), 80u);

  // With no p, with a malformed escape even beside a valid p, and for a path never opened, the
  // answer is 404.
  EXPECT_EQ(bridge.get("preview/thumb")->status, 404);
  EXPECT_EQ(bridge.get("preview/thumb?p=%zz&p=" + uri_component(photo.string()))->status, 404);
  EXPECT_EQ(bridge.get("preview/thumb?p=/never/opened.jpg")->status, 404);
}

TEST_F(Bridge, ExportsWriteThroughATemporaryFile) {
  const auto photo = write_photo(dir.path, "photo.jpg", 64, 40);
  const auto out = dir.path / "out.jpg";
  const Json none = {{"path", out.string()}, {"quality", 90}};
  // With no image open the export is refused and the target is not created.
  EXPECT_EQ(error_of(bridge.invoke("export_jpeg", none)), "no image is open");
  EXPECT_FALSE(fs::exists(out));
  ASSERT_EQ(bridge.invoke("open_image", {{"path", photo.string()}}).status, 200);

  // The target already exists with other content; each export replaces it.
  std::ofstream(out) << "old";
  // Quality 0 and 255 are both accepted as u8 values, where 300 failed to decode. maxEdge 32
  // halves 64x40 to 32x20: the longer edge goes from 64 to 32 and the shorter follows.
  for (Json args : {Json{{"path", out.string()}, {"quality", 0}},
                    Json{{"path", out.string()}, {"quality", 255}, {"maxEdge", 32}}}) {
    auto r = bridge.invoke("export_jpeg", args);
    ASSERT_EQ(r.status, 200) << r.body.dump();
    // bytes equals the size of the file written, and ms is a non-negative whole number.
    EXPECT_EQ(r.body["bytes"].get<uint64_t>(), fs::file_size(out));
    EXPECT_TRUE(r.body["ms"].is_number_unsigned());
    // The temporary file is not named target plus ".tmp", and none remains after the save.
    EXPECT_FALSE(fs::exists(out.string() + ".tmp"));
  }
  auto small = decode_photo(read_regular_file(out).value());
  ASSERT_TRUE(small);
  EXPECT_EQ(small->image.width(), 32u);
  EXPECT_EQ(small->image.height(), 20u);

  // A null maxEdge means no size limit; "at" is the compare position as a number.
  auto cmp =
      bridge.invoke("export_compare_jpeg",
                    {{"path", out.string()}, {"quality", 93}, {"at", 0.5}, {"maxEdge", nullptr}});
  ASSERT_EQ(cmp.status, 200) << cmp.body.dump();
  EXPECT_EQ(cmp.body["bytes"].get<uint64_t>(), fs::file_size(out));

  // Errors name the target that was asked for.
  const auto nowhere = dir.path / "missing" / "x.jpg";
  EXPECT_EQ(error_of(bridge.invoke("export_jpeg", {{"path", nowhere.string()}, {"quality", 90}})),
            "write " + nowhere.string() + ": No such file or directory (os error 2)");

  // Whatever sits at the target's name plus ".tmp" is someone else's and stays as it is.
  const auto victim = dir.path / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir.path / "linked.jpg.tmp");
  std::ofstream(dir.path / "out.jpg.tmp") << "notes";
  const auto linked = (dir.path / "linked.jpg").string();
  ASSERT_EQ(bridge.invoke("export_jpeg", {{"path", linked}, {"quality", 90}}).status, 200);
  ASSERT_EQ(bridge.invoke("export_jpeg", {{"path", out.string()}, {"quality", 90}}).status, 200);
  EXPECT_EQ(fs::file_size(victim), 4u);
  EXPECT_TRUE(fs::is_symlink(dir.path / "linked.jpg.tmp"));
  EXPECT_EQ(fs::file_size(dir.path / "out.jpg.tmp"), 5u);
  // The export through linked.jpg still produced a decodable JPEG.
  EXPECT_TRUE(decode_photo(read_regular_file(linked).value()));
}

TEST_F(Bridge, ExportsNeverReplaceTheOpenPhoto) {
  const auto photo = write_photo(dir.path, "photo.jpg");
  const auto other = write_photo(dir.path, "other.jpg", 20, 10);
  const fs::path sub = dir.path / "sub";
  fs::create_directory(sub);
  fs::create_symlink(photo, dir.path / "link.jpg");
  fs::create_hard_link(photo, dir.path / "hard.jpg");
  const auto photo_bytes = read_regular_file(photo).value();
  ASSERT_EQ(bridge.invoke("open_image", {{"path", photo.string()}}).status, 200);

  // Five spellings of one file: the path itself, a symlink, a hard link with the same inode under
  // another name, a detour through sub/.., and a ./ step. The hard link shows the open photo is
  // recognised by more than its path text.
  const std::string same[] = {
      photo.string(),
      (dir.path / "link.jpg").string(),
      (dir.path / "hard.jpg").string(),
      (sub / ".." / "photo.jpg").string(),
      (dir.path / "." / "photo.jpg").string(),
  };
  for (const auto& path : same) {
    for (const char* command : {"export_jpeg", "export_compare_jpeg"}) {
      // "at" goes to export_jpeg too; unknown keys are ignored, so one argument set serves both
      // commands.
      EXPECT_EQ(error_of(bridge.invoke(command, {{"path", path}, {"quality", 90}, {"at", 0.5}})),
                "the open photo is never overwritten: choose another name")
          << command << " " << path;
    }
  }
  // After every refusal the photo's bytes are unchanged, the symlink is still a link and sub holds
  // nothing.
  EXPECT_EQ(read_regular_file(photo).value(), photo_bytes);
  EXPECT_TRUE(fs::is_symlink(dir.path / "link.jpg"));
  EXPECT_TRUE(fs::is_empty(sub));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // The folder holds only what was there before and the bridge's data folder: no temporary files
  // remain.
  EXPECT_EQ(names, (std::vector<std::string>{"data", "hard.jpg", "link.jpg", "other.jpg",
                                             "photo.jpg", "sub"}));

  // Another file, and a name with no file yet, are saved to.
  const auto copy = (sub / "photo.jpg").string();
  EXPECT_EQ(bridge.invoke("export_jpeg", {{"path", copy}, {"quality", 90}}).status, 200);
  EXPECT_EQ(bridge.invoke("export_jpeg", {{"path", other.string()}, {"quality", 90}}).status, 200);
  // Once another photo is open, the first one's file is an ordinary target.
  ASSERT_EQ(bridge.invoke("open_image", {{"path", copy}}).status, 200);
  EXPECT_EQ(bridge.invoke("export_jpeg", {{"path", photo.string()}, {"quality", 90}}).status, 200);
  EXPECT_EQ(error_of(bridge.invoke("export_jpeg", {{"path", copy}, {"quality", 90}})),
            "the open photo is never overwritten: choose another name");
}

TEST_F(Bridge, OpensHeicThroughLibheif) {
  // The fixture needs an HEVC encoder at test time; without one the test is skipped.
  auto heic = test::make_heic(64, 48);
  if (!heic) GTEST_SKIP() << "no HEVC encoder to make the fixture";
  const auto path = dir.path / "photo.heic";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(heic->data()), std::streamsize(heic->size()));
  auto info = bridge.invoke("open_image", {{"path", path.string()}});
  ASSERT_EQ(info.status, 200) << info.body.dump();
  EXPECT_EQ(info.body["width"], 64);
  EXPECT_EQ(info.body["height"], 48);
  EXPECT_EQ(info.body["orientation"], 1);
  // bytes is the size of the file as written, the whole fixture.
  EXPECT_EQ(info.body["bytes"], heic->size());
}

TEST_F(Bridge, HarnessControlsAndWebFolder) {
  // Without the token nothing is served.
  EXPECT_EQ(bridge.client().Get("/")->status, 404);
  EXPECT_EQ(bridge.client().Post("/invoke/engine_version", "{}", "application/json")->status, 404);

  // test/dialog queues answers for the dialogs: the open queue holds "/a.jpg" then null, the save
  // queue "/out/x.jpg".
  EXPECT_EQ(bridge.post("test/dialog", R"({"open":["/a.jpg",null],"save":["/out/x.jpg"]})").status,
            200);
  EXPECT_EQ(bridge.post("dialog/open", "{}").body["path"], "/a.jpg");
  // The second open takes the queued null; the third finds the queue empty and gives null too.
  EXPECT_EQ(bridge.post("dialog/open", "{}").body["path"], nullptr);
  EXPECT_EQ(bridge.post("dialog/open", "{}").body["path"], nullptr);
  EXPECT_EQ(bridge.post("dialog/save", "{}").body["path"], "/out/x.jpg");

  // test/event injects an event, and a poll from 0 finds it with its payload.
  EXPECT_EQ(
      bridge.post("test/event", R"({"event":"drag-drop","payload":{"paths":["/a.jpg"]}})").status,
      200);
  auto events = bridge.get_json("events?after=0").body["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"], "drag-drop");
  EXPECT_EQ(events[0]["payload"]["paths"][0], "/a.jpg");

  const fs::path photo = write_photo(dir.path, "here.jpg");
  // file/exists is true only for a regular file: a missing path and a directory both give false.
  EXPECT_EQ(bridge.post("file/exists", Json{{"path", photo.string()}}.dump()).body["exists"], true);
  EXPECT_EQ(bridge.post("file/exists", Json{{"path", (dir.path / "nope.jpg").string()}}.dump())
                .body["exists"],
            false);
  EXPECT_EQ(bridge.post("file/exists", Json{{"path", dir.path.string()}}.dump()).body["exists"],
            false);

  // window/destroy flips the flag the harness reports.
  EXPECT_EQ(bridge.get_json("test/destroyed").body["destroyed"], false);
  bridge.post("window/destroy", "{}");
  EXPECT_EQ(bridge.get_json("test/destroyed").body["destroyed"], true);

  // After a clear, the log holds the next calls in order with their outcome; open_image without
  // arguments fails to decode and is logged with ok false.
  bridge.post("test/calls/clear", "{}");
  bridge.invoke("engine_version");
  bridge.invoke("open_image");
  auto calls = bridge.get_json("test/calls").body["calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["command"], "engine_version");
  EXPECT_EQ(calls[0]["ok"], true);
  EXPECT_EQ(calls[1]["command"], "open_image");
  EXPECT_EQ(calls[1]["ok"], false);

  // The platform script defines the page's global and carries the version as a quoted string.
  auto js = bridge.get("platform.js");
  ASSERT_EQ(js->status, 200);
  EXPECT_NE(js->body.find("window.__brindlewick"), std::string::npos);
  EXPECT_NE(js->body.find("\"0.9.51\""), std::string::npos);
}

// A call answered after the log was cleared must not write into the new log.
TEST_F(Bridge, ClearingTheCallLogDuringACallLeavesNoHole) {
  // A 3000x2000 photo exported at quality 100 keeps the call in flight long enough to clear the
  // log under it.
  const auto photo = write_photo(dir.path, "big.jpg", 3000, 2000);
  ASSERT_EQ(bridge.invoke("open_image", {{"path", photo.string()}}).status, 200);
  bridge.post("test/calls/clear", "{}");
  std::thread slow([&] {
    bridge.invoke("export_jpeg", {{"path", (dir.path / "out.jpg").string()}, {"quality", 100}});
  });
  // Polls until the in-flight export shows in the log, or gives up after 2000 tries of about 1 ms.
  for (int i = 0; i < 2000 && bridge.get_json("test/calls").body["calls"].empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // This clear happens while the export is logged but not yet answered; its answer must not write
  // into the new log.
  bridge.post("test/calls/clear", "{}");
  slow.join();
  bridge.invoke("engine_version");
  auto calls = bridge.get_json("test/calls").body["calls"];
  // Only the call made after the clear may appear.
  ASSERT_EQ(calls.size(), 1u) << calls.dump();
  EXPECT_EQ(calls[0]["command"], "engine_version");
}

TEST_F(Bridge, PathsHoldingANulAreRefusedAndTouchNothing) {
  const fs::path photo = write_photo(dir.path, "photo.jpg");
  const fs::path existing = write_photo(dir.path, "existing.jpg", 20, 10);
  const auto existing_size = fs::file_size(existing);
  ASSERT_EQ(bridge.invoke("open_image", {{"path", photo.string()}}).status, 200);

  // A one-byte string built with its length holds the NUL; a literal alone would end before it.
  const std::string nul("\0", 1);
  // Cut at the NUL this path would name the open photo; it must be refused instead, with the NUL
  // kept in the error text.
  const std::string cut_open = photo.string() + nul + ".nothing";
  EXPECT_EQ(error_of(bridge.invoke("open_image", {{"path", cut_open}})),
            "read " + cut_open + ": the path holds a NUL character");
  for (const char* command : {"export_jpeg", "export_compare_jpeg"}) {
    // Cut at the NUL each export would overwrite existing.jpg; that file must keep its size and
    // gain no temporary file beside it.
    const std::string cut = existing.string() + nul + ".png";
    EXPECT_EQ(error_of(bridge.invoke(
                  command, {{"path", cut}, {"quality", 90}, {"at", 0.5}, {"maxEdge", 8}})),
              "write " + cut + ": the path holds a NUL character")
        << command;
  }
  EXPECT_EQ(fs::file_size(existing), existing_size);
  EXPECT_FALSE(fs::exists(existing.string() + ".tmp"));
  // The photo opened before is still open.
  EXPECT_EQ(
      bridge
          .invoke("render_base",
                  {{"steps", Json::array()}, {"which", "source"}, {"tier", "fit"}, {"marks", 0}})
          .status,
      200);

  // dir_exists answers false for a path with a NUL, while file/exists refuses it with an error.
  EXPECT_EQ(bridge.invoke("dir_exists", {{"path", dir.path.string() + nul + "/not/here"}}).body,
            false);
  EXPECT_EQ(error_of(bridge.post("file/exists", Json{{"path", photo.string() + nul}}.dump())),
            "the path holds a NUL character");
}

TEST_F(Bridge, DeeplyNestedBodiesAreRefusedOnTheirText) {
  // Far deeper than any limit, and sent as raw text so the client never builds it as a value.
  const size_t levels = 100000;
  const std::string deep = std::string(levels, '[') + std::string(levels, ']');
  const std::string refusal = "the arguments nest deeper than 64 levels";
  // The same refusal comes from invoke, test/event and file/exists alike.
  EXPECT_EQ(error_of(bridge.post("invoke/render_base", R"({"steps":)" + deep + "}")), refusal);
  EXPECT_EQ(error_of(bridge.post("test/event", R"({"event":"drag-drop","payload":)" + deep + "}")),
            refusal);
  EXPECT_EQ(error_of(bridge.post("file/exists", R"({"path":)" + deep + "}")), refusal);
  // Brackets inside strings are text, and 64 levels are still taken.
  const std::string in_text(levels, '[');
  EXPECT_EQ(error_of(bridge.invoke("open_image", {{"path", in_text}})).substr(0, 5), "read ");
  // Four levels lead to the parameter's value.
  auto with_value_levels = [](size_t n) {
    return R"({"steps":[{"filter":"x","params":{"a":)" + std::string(n, '[') + std::string(n, ']') +
           "}}]}";
  };
  EXPECT_EQ(error_of(bridge.post("invoke/render_base", with_value_levels(60))),
            "invalid args `which` for command `render_base`: command render_base missing required "
            "key which");
  EXPECT_EQ(error_of(bridge.post("invoke/render_base", with_value_levels(61))), refusal);
  // After all these bodies the bridge still answers.
  EXPECT_EQ(bridge.invoke("engine_version").body, "0.9.51");
}

TEST_F(Bridge, RefusesOnTheHeadersBeforeReadingABody) {
  // The status line is everything before the first CRLF.
  auto status_of = [](const std::string& reply) { return reply.substr(0, reply.find("\r\n")); };
  // The body of these is never sent: the answer must come from the headers alone.
  const std::string huge = "Content-Type: application/json\r\nContent-Length: 1073741824\r\n\r\n{";
  // Without the prefix the request is 404; a PUT with it is 404 too; a POST with it is over the
  // cap, 413.
  EXPECT_EQ(
      status_of(bridge.raw_exchange("POST /invoke/engine_version HTTP/1.1\r\nHost: b\r\n" + huge)),
      "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_of(bridge.raw_exchange("PUT " + bridge.prefix() +
                                          "invoke/engine_version HTTP/1.1\r\nHost: b\r\n" + huge)),
            "HTTP/1.1 404 Not Found");
  EXPECT_EQ(status_of(bridge.raw_exchange("POST " + bridge.prefix() +
                                          "invoke/engine_version HTTP/1.1\r\nHost: b\r\n" + huge)),
            "HTTP/1.1 413 Payload Too Large");
  // A chunked body has no length to check in advance and is answered 411.
  EXPECT_EQ(status_of(bridge.raw_exchange(
                "POST " + bridge.prefix() +
                "invoke/engine_version HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n")),
            "HTTP/1.1 411 Length Required");
  // The cap is 1 MiB.
  EXPECT_EQ(status_of(bridge.raw_exchange("POST " + bridge.prefix() +
                                          "invoke/engine_version HTTP/1.1\r\nHost: b\r\n"
                                          "Content-Length: 1048577\r\n\r\n{")),
            "HTTP/1.1 413 Payload Too Large");
  // A body of normal size is read and answered.
  EXPECT_EQ(status_of(bridge.raw_exchange("POST " + bridge.prefix() +
                                          "invoke/engine_version HTTP/1.1\r\nHost: b\r\n"
                                          "Content-Type: application/json\r\n"
                                          "Content-Length: 2\r\n\r\n{}")),
            "HTTP/1.1 200 OK");
}

TEST_F(Bridge, RepliesAreNeitherDelayedNorCompressed) {
  // Every TCP socket of the bridge, the listening one and the one serving this connection, has
  // Nagle's algorithm off.
  httplib::Client keep = bridge.client();
  keep.set_keep_alive(true);
  ASSERT_TRUE(keep.Get((bridge.prefix() + "platform.js").c_str()));
  const auto sockets = sockets_of(bridge.pid());
  // Copying another process's descriptors may be refused by the kernel; the test is skipped then.
  if (!sockets) GTEST_SKIP() << sockets.error();
  int tcp_sockets = 0;
  for (int fd : *sockets) {
    int domain = 0, protocol = 0, nodelay = 0;
    socklen_t len = sizeof(int);
    // SO_DOMAIN and SO_PROTOCOL pick out IPv4 TCP sockets; any others are closed without a check.
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
    if (domain == AF_INET && protocol == IPPROTO_TCP) {
      ++tcp_sockets;
      getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len);
      EXPECT_EQ(nodelay, 1);
    }
    // Each copy is closed; the bridge's own descriptor stays open.
    close(fd);
  }
  EXPECT_GE(tcp_sockets, 2);

  // A browser's Accept-Encoding gets plain replies.
  for (const std::string& request :
       {"POST " + bridge.prefix() + "invoke/filters_schema HTTP/1.1\r\n" +
            "Content-Type: application/json\r\nContent-Length: 2\r\n",
        "GET " + bridge.prefix() + "platform.js HTTP/1.1\r\n"}) {
    const std::string head =
        bridge.raw_exchange(request + "Host: b\r\nAccept-Encoding: gzip, deflate, br\r\n\r\n{}");
    EXPECT_EQ(head.substr(0, 15), "HTTP/1.1 200 OK") << request;
    EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  }
}

// Reads one reply with a Content-Length from `fd`: its head and body, or what came before the
// connection ended.
std::string read_reply(int fd) {
  std::string got;
  char buf[4096];
  size_t want = std::string::npos;
  while (got.size() < want) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed and a negative count means an error or a timeout; either way what
    // arrived so far is returned.
    if (n <= 0) break;
    got.append(buf, size_t(n));
    const size_t end = got.find("\r\n\r\n");
    if (want == std::string::npos && end != std::string::npos) {
      std::smatch m;
      const std::string head = got.substr(0, end);
      // The leading CRLF anchors the match to the start of a header line, and icase accepts any
      // capitalisation of the name.
      const std::regex length("\r\ncontent-length: *([0-9]+)", std::regex::icase);
      want = end + 4 + (std::regex_search(head, m, length) ? std::stoul(m[1]) : 0);
    }
  }
  return got;
}

TEST_F(Bridge, AKeptConnectionOutlastsTheTimeItAnnounces) {
  // A client reuses a kept connection until the time the reply announced has passed, and acts on
  // it only when its loop is free: a client busy for longer than that must still find the
  // connection open, not write into one the bridge is closing.
  const int fd = bridge.connect_raw();
  ASSERT_GE(fd, 0);
  const std::string request = "POST " + bridge.prefix() +
                              "invoke/engine_version HTTP/1.1\r\nHost: b\r\n"
                              "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  // MSG_NOSIGNAL turns a write into a closed connection into an EPIPE error instead of a SIGPIPE
  // that would kill the test.
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  const std::string first = read_reply(fd);
  ASSERT_EQ(first.substr(0, 15), "HTTP/1.1 200 OK") << first;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first, m,
                                std::regex("\r\nKeep-Alive: timeout=([0-9]+)", std::regex::icase)))
      << first;
  const int announced = std::stoi(m[1]);
  // An announced time of at most 5 s keeps the test short.
  EXPECT_LE(announced, 5);
  // The client's own stall, past what was announced; the bridge may only have closed early.
  std::this_thread::sleep_for(std::chrono::seconds(announced + 1));
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  const std::string second = read_reply(fd);
  close(fd);
  EXPECT_EQ(second.substr(0, 15), "HTTP/1.1 200 OK")
      << "the kept connection was closed under its client";
}

TEST_F(Bridge, APageGetsOnlyTheEventsAfterItLoaded) {
  auto emit = [&](const char* path) {
    return bridge
        .post("test/event", Json{{"event", "drag-drop"}, {"payload", {{"paths", {path}}}}}.dump())
        .status;
  };
  // An event from before the page loads must not reach it.
  ASSERT_EQ(emit("/before.jpg"), 200);
  auto js = bridge.get("platform.js");
  ASSERT_TRUE(js);
  // no-store makes each page load fetch the script again, with the current event position in it.
  EXPECT_EQ(js->get_header_value("Cache-Control"), "no-store");
  std::smatch m;
  // The script holds the event position at the time it was served; polling after that number must
  // find only later events.
  ASSERT_TRUE(std::regex_search(js->body, m, std::regex(R"(let after = (\d+);)"))) << js->body;
  ASSERT_EQ(emit("/after.jpg"), 200);
  auto events = bridge.get_json("events?after=" + m[1].str()).body["events"];
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["payload"]["paths"][0], "/after.jpg");
}

TEST_F(Bridge, ExportsLeaveNothingBehind) {
  const auto photo = write_photo(dir.path, "photo.jpg");
  ASSERT_EQ(bridge.invoke("open_image", {{"path", photo.string()}}).status, 200);
  const fs::path out = dir.path / "out";
  // out/folder.jpg is a directory, so the save fails at its final rename and the error names that
  // step and the target.
  fs::create_directories(out / "folder.jpg");
  // A FIFO at fifo.jpg plus ".tmp" would block whoever opened it; the save goes through another
  // temporary name.
  ASSERT_EQ(mkfifo((out / "fifo.jpg.tmp").c_str(), 0600), 0);
  EXPECT_EQ(error_of(bridge.invoke("export_jpeg",
                                   {{"path", (out / "folder.jpg").string()}, {"quality", 90}})),
            "rename to " + (out / "folder.jpg").string() + ": Is a directory (os error 21)");
  // A FIFO at the target's name plus ".tmp" is neither opened nor removed.
  EXPECT_EQ(
      bridge.invoke("export_jpeg", {{"path", (out / "fifo.jpg").string()}, {"quality", 90}}).status,
      200);
  // A FIFO, or a link to one, in the target's place stays as it was: nothing is written there.
  ASSERT_EQ(mkfifo((out / "pipe.jpg").c_str(), 0600), 0);
  // A symlink to the FIFO must be refused too, not followed into the pipe.
  fs::create_symlink(out / "pipe.jpg", out / "pipelink.jpg");
  for (const char* name : {"pipe.jpg", "pipelink.jpg"}) {
    EXPECT_EQ(
        error_of(bridge.invoke("export_jpeg", {{"path", (out / name).string()}, {"quality", 90}})),
        "write " + (out / name).string() + ": not a regular file");
  }
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(out / "pipe.jpg")));
  EXPECT_TRUE(fs::is_symlink(out / "pipelink.jpg"));
  // The longest name the file system takes still saves, through a shorter temporary name.
  const std::string longest(255, 'x');
  auto r = bridge.invoke("export_jpeg", {{"path", (out / longest).string()}, {"quality", 90}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  // After all the saves the folder holds only what was made here and the one saved file: no
  // temporary name remains.
  EXPECT_EQ(names, (std::vector<std::string>{"fifo.jpg", "fifo.jpg.tmp", "folder.jpg", "pipe.jpg",
                                             "pipelink.jpg", longest}));
  EXPECT_TRUE(fs::is_empty(out / "folder.jpg"));
}

// A figure of the process's memory from /proc (VmHWM: the peak, VmRSS: now), in KiB.
uint64_t memory_kib(pid_t pid, std::string_view field) {
  // Scans /proc/<pid>/status for the line "Field:"; stoull skips the spaces and stops before "
  // kB".
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Requiring ':' right after the field keeps a longer name that starts with the same letters
    // from matching.
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1));
    }
  }
  // A missing field or an unreadable file, as for a process already gone, gives 0; callers assert
  // a non-zero start.
  return 0;
}
uint64_t peak_kib(pid_t pid) { return memory_kib(pid, "VmHWM"); }

// Sends `head` and then up to `body` bytes of `fill` repeated (no line break unless `fill` has
// one); gives how many body bytes went out before the bridge ended the connection.
size_t send_then_stream(int fd, const std::string& head, size_t body, std::string_view fill = "x") {
  // A head that does not go out whole counts as no body sent.
  if (send(fd, head.data(), head.size(), MSG_NOSIGNAL) != ssize_t(head.size())) return 0;
  std::string chunk;
  while (chunk.size() < (1u << 20)) chunk += fill;
  size_t sent = 0;
  while (sent < body) {
    // Each send is capped at what remains; it stops when send fails or returns 0, and counts what
    // the kernel accepted, buffers included, not what the bridge read.
    const ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), body - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  return sent;
}

TEST_F(Bridge, ARefusedRequestsBodyIsNeverRead) {
  // 64 MiB is declared in every head, far over the 1 MiB cap.
  const size_t body = size_t(64) << 20;
  const std::string length = "Content-Length: " + std::to_string(body) + "\r\n\r\n";
  // Refused on the head alone: no prefix, a GET and a HEAD declaring a body, a POST over the cap,
  // and a chunked POST.
  const std::string heads[] = {
      "POST /invoke/engine_version HTTP/1.1\r\nHost: b\r\n" + length,
      "GET /platform.js HTTP/1.1\r\nHost: b\r\n" + length,
      "HEAD /platform.js HTTP/1.1\r\nHost: b\r\n" + length,
      "POST " + bridge.prefix() + "invoke/engine_version HTTP/1.1\r\nHost: b\r\n" + length,
      "POST " + bridge.prefix() +
          "invoke/engine_version HTTP/1.1\r\nHost: b\r\nTransfer-Encoding: chunked\r\n\r\n",
      // Refused by the HTTP layer itself: too long an address, a malformed request line.
      "POST /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: b\r\n" + length,
      "NONSENSE\r\nHost: b\r\n" + length,
  };
  const uint64_t before = peak_kib(bridge.pid());
  ASSERT_GT(before, 0u);
  for (const auto& head : heads) {
    const int fd = bridge.connect_raw(10);
    ASSERT_GE(fd, 0);
    // What fits in the sockets' buffers goes out; the rest meets a closed connection.
    EXPECT_LT(send_then_stream(fd, head, body), body / 2) << head.substr(0, 40);
    close(fd);
  }
  // The bridge's peak memory may grow by less than 16 MiB (16 << 10 KiB) across all seven
  // requests.
  EXPECT_LT(peak_kib(bridge.pid()) - before, 16u << 10);
  EXPECT_EQ(bridge.invoke("engine_version").status, 200);
}

TEST_F(Bridge, SlowRequestsTimeOutAndHoldUpNoOne) {
  // More connections than a fixed pool of threads would have, each trickling its headers a byte
  // at a time, faster than any per-read timeout.
  std::vector<int> slow;
  // 80 connections, each past its request line but never ending its head.
  for (int i = 0; i < 80; ++i) {
    const int fd = bridge.connect_raw(2);
    ASSERT_GE(fd, 0);
    const std::string start = "GET " + bridge.prefix() + "platform.js HTTP/1.1\r\n";
    ASSERT_EQ(send(fd, start.data(), start.size(), MSG_NOSIGNAL), ssize_t(start.size()));
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  // One byte every 250 ms on each connection keeps every read busy, so only a deadline for the
  // whole request ends them.
  std::thread trickle([&] {
    while (!done) {
      for (int fd : slow) send(fd, "X", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  });
  // 300 ms lets one trickle round reach every connection before the ordinary calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Valid calls are answered meanwhile.
  for (int i = 0; i < 3; ++i) {
    // A fresh client with a 3 s read timeout must be answered while the slow connections hold on.
    httplib::Client c("127.0.0.1", bridge.port());
    c.set_read_timeout(3, 0);
    auto r = c.Post((bridge.prefix() + "invoke/engine_version").c_str(), "{}", "application/json");
    EXPECT_TRUE(r) << "a call waited behind slow clients";
    if (r) {
      EXPECT_EQ(r->status, 200);
    }
  }
  // Every slow connection is ended by the bridge once the request deadline has passed.
  int ended = 0;
  // One deadline covers all 80 connections, not one each.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  for (int fd : slow) {
    char buf[256];
    while (std::chrono::steady_clock::now() < give_up) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      // 0 means the bridge closed the connection, and a hard error counts as ended too; EAGAIN,
      // EWOULDBLOCK and EINTR mean it is still open, so the read is tried again.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ++ended;
        break;
      }
    }
  }
  done = true;
  trickle.join();
  for (int fd : slow) close(fd);
  EXPECT_EQ(ended, 80);
}

TEST_F(Bridge, TheRequestHeadIsBoundedBeforeItGrows) {
  // Endless request lines and headers are cut off at the bound, before they take memory.
  const size_t endless = size_t(64) << 20;
  // An endless address, an endless header value, endless small headers, and blank lines before a
  // request line that never ends.
  const std::pair<std::string, std::string_view> streams[] = {
      {"GET /", "x"},
      {"GET " + bridge.prefix() + "platform.js HTTP/1.1\r\nX-Long: ", "x"},
      {"GET " + bridge.prefix() + "platform.js HTTP/1.1\r\n", "X-Many: yyyyyyyy\r\n"},
      {"\r\n\r\n\r\nGET /", "x"},
  };
  const uint64_t before = peak_kib(bridge.pid());
  ASSERT_GT(before, 0u);
  for (const auto& [start, fill] : streams) {
    const int fd = bridge.connect_raw(10);
    ASSERT_GE(fd, 0);
    // Less than a quarter of the 64 MiB may go out before the bridge ends the connection.
    EXPECT_LT(send_then_stream(fd, start, endless, fill), endless / 4) << start.substr(0, 40);
    close(fd);
  }
  EXPECT_LT(peak_kib(bridge.pid()) - before, 16u << 10);

  // A head within the bound is served; one past it is answered 431.
  const std::pair<size_t, std::string_view> heads[] = {
      {24 << 10, "HTTP/1.1 200 OK"},
      {40 << 10, "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& [size, status] : heads) {
    std::string head = "GET " + bridge.prefix() + "platform.js HTTP/1.1\r\nHost: b\r\n";
    while (head.size() < size) head += "X-Pad: " + std::string(90, 'p') + "\r\n";
    // Connection: close makes the bridge end the connection after the reply, so the exchange has
    // an end.
    head += "Connection: close\r\n\r\n";
    EXPECT_TRUE(bridge.raw_exchange(head).starts_with(status)) << size;
  }
  EXPECT_EQ(bridge.invoke("engine_version").status, 200);
}

TEST_F(Bridge, ClosedConnectionsGiveTheirMemoryBack) {
#if defined(BW_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in quarantine";
#endif
  // Connections at once, each with the largest body a call may have.
  const auto rss = [&] { return memory_kib(bridge.pid(), "VmRSS"); };
  // One call before measuring, so first-use allocations are not counted as held.
  ASSERT_EQ(bridge.invoke("engine_version").status, 200);
  const uint64_t before = rss();
  // 8 bytes of opening, (1 << 20) - 64 of padding and 2 of closing make 1048522 bytes, just under
  // the 1 MiB cap.
  const std::string big = R"({"pad":")" + std::string((1 << 20) - 64, 'a') + R"("})";
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> threads;
    // 48 at once, three times over, so many large bodies are in memory together.
    for (int i = 0; i < 48; ++i) {
      threads.emplace_back([&] { bridge.post("invoke/engine_version", big); });
    }
    for (auto& t : threads) t.join();
  }
  // Given back soon after; the call log keeps up to 8 MiB of bodies on purpose.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  uint64_t held = rss() - before;
  // Polls every 50 ms for up to 20 s until less than 48 MiB (48 << 10 KiB) is held above the
  // starting figure.
  while (held >= (48u << 10) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held = rss() - before;
  }
  EXPECT_LT(held, 48u << 10) << "KiB held after the connections closed";
}

TEST_F(Bridge, EventPollsLeaveThreadsForOrdinaryCalls) {
  // More polls than the server has threads, each waiting for an event that does not come.
  const std::string poll =
      "GET " + bridge.prefix() + "events?after=0 HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n";
  std::vector<int> polls;
  // 300 polls, each waiting for an event that has not been sent.
  for (int i = 0; i < 300; ++i) {
    const int fd = bridge.connect_raw(60);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, poll.data(), poll.size(), MSG_NOSIGNAL), ssize_t(poll.size()));
    polls.push_back(fd);
  }
  // A poll waits 20 s: a call that waited behind them would not be answered in time.
  httplib::Client c("127.0.0.1", bridge.port());
  // With a 10 s read timeout the call must be answered while polls are waiting.
  c.set_read_timeout(10, 0);
  auto r = c.Post((bridge.prefix() + "invoke/engine_version").c_str(), "{}", "application/json");
  EXPECT_TRUE(r) << "a call waited behind event polls";
  if (r) {
    EXPECT_EQ(r->status, 200);
  }
  // The event releases the polls that wait; those that found no thread were told to come back.
  ASSERT_EQ(bridge.post("test/event", R"({"event":"close-requested"})").status, 200);
  int got_event = 0, busy = 0;
  for (int fd : polls) {
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, size_t(n));
    close(fd);
    // A poll counts as served when it got 200 with the event, or as busy when it got 503 with
    // Retry-After: 1; every one must be one of these, and more than 200 must be served.
    if (reply.starts_with("HTTP/1.1 200") && reply.find("close-requested") != std::string::npos) {
      ++got_event;
    } else if (reply.starts_with("HTTP/1.1 503") &&
               reply.find("Retry-After: 1") != std::string::npos) {
      ++busy;
    }
  }
  EXPECT_EQ(got_event + busy, 300);
  EXPECT_GT(got_event, 200);
}

TEST_F(Bridge, SlowReadersOfALargePictureHoldLittle) {
#if defined(BW_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory in quarantine";
#endif
  // A noisy photo, so that its preview is several MB and stays in the bridge while unread.
  const uint32_t w = 2400, h = 1600;
  auto img = Image::create(w, h);
  uint32_t seed = 1;
  for (uint32_t y = 0; y < h; ++y) {
    auto row = img->row_mut(y);
    // Each step advances seed by a fixed multiply-add and its top 8 bits become one byte, so the
    // JPEG hardly compresses.
    for (uint32_t i = 0; i < w * 3; ++i) {
      seed = seed * 1664525u + 1013904223u;
      row[i] = uint8_t(seed >> 24);
    }
  }
  const auto jpeg = encode_jpeg(*img, 95, std::nullopt);
  ASSERT_TRUE(jpeg);
  const fs::path photo = dir.path / "noise.jpg";
  std::ofstream(photo, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg->data()), std::streamsize(jpeg->size()));
  ASSERT_EQ(bridge.invoke("open_image", {{"path", photo.string()}}).status, 200);
  // A preview edge equal to the photo's width keeps the fit render at full size.
  ASSERT_EQ(bridge.invoke("set_preview_size", {{"edge", w}}).status, 200);
  ASSERT_EQ(
      bridge
          .invoke("render_base",
                  {{"steps", Json::array()}, {"which", "source"}, {"tier", "fit"}, {"marks", 0}})
          .status,
      200);
  auto whole = bridge.get("preview/fit_source");
  ASSERT_TRUE(whole);
  const uint64_t size_kib = whole->body.size() >> 10;
  // The picture must exceed 4 MiB (4 << 10 KiB) for the memory bound below to mean anything.
  ASSERT_GT(size_kib, 4u << 10);

  // Readers that ask for the picture and read nothing of it.
  const uint64_t before = memory_kib(bridge.pid(), "VmRSS");
  const std::string request =
      "GET " + bridge.prefix() + "preview/fit_source HTTP/1.1\r\nHost: b\r\n\r\n";
  std::vector<int> readers;
  for (int i = 0; i < 48; ++i) {
    // Connected by hand, not through a client, so each socket can get a small receive buffer.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    // A 4096-byte receive buffer stops the bridge's send of the picture from finishing while
    // nothing is read.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval tv{30, 0};
    // A 30 s receive timeout ends the status read below if nothing comes.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(bridge.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
    readers.push_back(fd);
  }
  // Each reader has an answer begun: the picture, or "busy" at once.
  int pictures = 0, busy = 0;
  for (int fd : readers) {
    char buf[16] = {};
    // MSG_WAITALL waits for all 12 bytes of "HTTP/1.1 nnn"; a short read counts as neither picture
    // nor busy, and fails the total.
    if (recv(fd, buf, 12, MSG_WAITALL) != 12) continue;
    const std::string_view status(buf, 12);
    if (status == "HTTP/1.1 200") ++pictures;
    if (status == "HTTP/1.1 503") ++busy;
  }
  EXPECT_EQ(pictures + busy, 48);
  EXPECT_GE(pictures, 1) << busy;
  // Ordinary calls go on meanwhile, and the pictures held are a few.
  EXPECT_EQ(bridge.invoke("engine_version").status, 200);
  const uint64_t held = memory_kib(bridge.pid(), "VmRSS") - before;
  // 48 unread pictures held whole would take 48 times size_kib; less than 16 pictures plus 64 MiB
  // is allowed.
  EXPECT_LT(held, 16 * size_kib + (64u << 10)) << "KiB held for " << size_kib << " KiB pictures";
  for (int fd : readers) close(fd);
}

TEST_F(Bridge, TheCallLogIsBounded) {
  // About 1 MiB each: 1 MiB of padding less 64 bytes, plus the 10 bytes around it.
  const std::string big = R"({"pad":")" + std::string(1 << 20, 'a').substr(64) + R"("})";
  // A status of 0 stands for no reply at all.
  for (int i = 0; i < 24; ++i) ASSERT_NE(bridge.post("invoke/engine_version", big).status, 0);
  auto log = bridge.get("test/calls");
  ASSERT_TRUE(log);
  // 24 such bodies make about 24 MiB; the log served back must stay under 9 MiB.
  EXPECT_LT(log->body.size(), size_t(9) << 20);
  // By count too: the newest thousand stay.
  httplib::Client keep = bridge.client();
  keep.set_keep_alive(true);
  keep.set_tcp_nodelay(true);
  const std::string invoke = bridge.prefix() + "invoke/engine_version";
  // 1001 calls with n from 0 to 1000 on one kept connection; the log keeps the newest 1000, so n =
  // 0 and the big bodies before it are gone.
  for (int i = 0; i < 1001; ++i) {
    auto r = keep.Post(invoke.c_str(), Json{{"n", i}}.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
  }
  auto calls = bridge.get_json("test/calls").body["calls"];
  ASSERT_EQ(calls.size(), 1000u);
  EXPECT_EQ(calls[0]["args"]["n"], 1);
  EXPECT_EQ(calls[999]["args"]["n"], 1000);
  EXPECT_EQ(calls[999]["ok"], true);
}

TEST_F(Bridge, TheListenQueueHoldsABurst) {
  // The listening socket's queue length, as the kernel reports it.
  const auto sockets = sockets_of(bridge.pid());
  if (!sockets) GTEST_SKIP() << sockets.error();
  uint32_t backlog = 0;
  for (int fd : *sockets) {
    // Sockets that are not TCP fail TCP_INFO and are skipped; only the one in the listen state
    // sets backlog.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_LISTEN) {
      backlog = info.tcpi_sacked;  // for a listening socket: the queue's length
    }
    // Each copy is closed whatever it was.
    close(fd);
  }
  EXPECT_GE(backlog, 128u);

  // A burst of clients connecting at once is served in full.
  std::vector<int> fds;
  // 200 connections are made before any request is sent, so they all wait in the listen queue
  // together.
  for (int i = 0; i < 200; ++i) {
    const int fd = bridge.connect_raw(20);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  const std::string request = "GET " + bridge.prefix() + "platform.js HTTP/1.1\r\nHost: b\r\n\r\n";
  for (int fd : fds) send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  int answered = 0;
  for (int fd : fds) {
    char buf[16] = {};
    // Every one must be answered 200 OK.
    if (recv(fd, buf, 15, MSG_WAITALL) == 15 && std::string_view(buf, 15) == "HTTP/1.1 200 OK") {
      ++answered;
    }
    close(fd);
  }
  EXPECT_EQ(answered, 200);
}

// Whether the child ended by `deadline` (reaped if so, its wait status in `status` when given).
bool ended_by(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status = nullptr) {
  while (true) {
    // waitpid with WNOHANG gives 0 while the child runs, and the pid once it has been reaped.
    const pid_t r = waitpid(pid, status, WNOHANG);
    // ECHILD means nothing is left to reap for this pid, so it counts as ended, and status is not
    // written.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Looks every 20 ms until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Whether every thread of `pid` sleeps (state S): the process waits, rather than runs, waits
// for a processor or for the disk.
bool every_thread_sleeps(pid_t pid) {
  std::error_code ec;
  bool any = false;
  // Every thread's stat is read; a thread that cannot be read gives an empty line and makes the
  // answer false.
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string line;
    std::getline(in, line);
    // The state follows the command name, which is in parentheses and may hold any character.
    const size_t close = line.rfind(')');
    // For a line like "123 (a) b) S 1 …" the last ')' ends the name, and two characters after it
    // stands the state.
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S')
      return false;
    any = true;
  }
  // No threads, or a folder that could not be listed, also gives false.
  return any && !ec;
}

// Bridges started together on one processor with their stdin already at its end: the end can
// come before a bridge's server runs, and each must still stop.
TEST(BridgeStop, ManyStartedWithStdinAtItsEndAllStop) {
  TempDir dir;
  std::vector<std::string> env_store;
  // The environment is copied except XDG_DATA_HOME, which is then pointed into the scratch
  // directory, so the bridges write their data there.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (!v.starts_with("XDG_DATA_HOME=")) env_store.emplace_back(v);
  }
  env_store.push_back("XDG_DATA_HOME=" + (dir.path / "data").string());
  std::vector<char*> envp;
  // envp points into env_store's strings, which must live until the last spawn.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = BW_BRIDGE_PATH;
  char* argv[] = {program.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Opening /dev/null as stdin gives each bridge an end of input at once; stdout goes there too,
  // and stderr is shared with the test.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);

  // The children inherit this thread's single processor.
  constexpr int kBridges = 100;
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // Children inherit the affinity at spawn, so this thread is pinned before they are made.
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Busy threads on the same processor cut the bridges' turns short, at any point of their start.
  std::atomic<bool> busy{true};
  std::vector<std::thread> spinners;
  for (int i = 0; i < 4; ++i) {
    // Four threads made after the pinning spin on the same processor and cut into every bridge's
    // turns.
    spinners.emplace_back([&busy] {
      while (busy.load(std::memory_order_relaxed)) {
      }
    });
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < kBridges; ++i) {
    pid_t pid = -1;
    // A failed spawn is not recorded; the count check after the loop reports it.
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()) == 0) pids.push_back(pid);
  }
  // This thread gets its processors back; the children and spinners keep the single one.
  sched_setaffinity(0, sizeof allowed, &allowed);
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(pids.size(), size_t(kBridges));

  // Each bridge either ends or comes to wait for good. The spinners stay until every bridge is
  // past its start (ended or asleep), so they cut into all of the starts; then they go, so that a
  // bridge still starting on a busy machine is not starved. A bridge whose every thread sleeps at
  // kQuietLooks looks in a row waits for what will never come: one still starting is running,
  // queued for the processor or in the disk. A wait is no deadline: only a net for a bridge that
  // keeps running without end.
  constexpr int kQuietLooks = 40;
  // left and quiet stay index for index: each erase removes from both.
  std::vector<pid_t> left = pids;
  std::vector<int> quiet(pids.size(), 0);
  std::vector<pid_t> waiting;
  bool spinning = true;
  const auto net = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!left.empty() && std::chrono::steady_clock::now() < net) {
    bool all_past_start = true;
    for (size_t i = 0; i < left.size();) {
      // A child that has ended is reaped and dropped.
      const pid_t r = waitpid(left[i], nullptr, WNOHANG);
      if (r == left[i] || (r < 0 && errno == ECHILD)) {
        left.erase(left.begin() + ptrdiff_t(i));
        quiet.erase(quiet.begin() + ptrdiff_t(i));
        continue;
      }
      // A streak of looks in which every thread slept; any look with a thread awake starts it
      // again from 0.
      quiet[i] = every_thread_sleeps(left[i]) ? quiet[i] + 1 : 0;
      all_past_start = all_past_start && quiet[i] > 0;
      // Only after the spinners have stopped is a long sleeper taken as waiting for good, killed
      // and reaped.
      if (!spinning && quiet[i] >= kQuietLooks) {
        waiting.push_back(left[i]);
        kill(left[i], SIGKILL);
        waitpid(left[i], nullptr, 0);
        left.erase(left.begin() + ptrdiff_t(i));
        quiet.erase(quiet.begin() + ptrdiff_t(i));
        continue;
      }
      ++i;
    }
    // Once every remaining bridge slept at the same look the spinners stop, and the streaks
    // restart so only looks without spinners count.
    if (spinning && all_past_start) {
      busy = false;
      for (auto& t : spinners) t.join();
      spinning = false;
      std::fill(quiet.begin(), quiet.end(), 0);
    }
    // With 50 ms between looks, kQuietLooks is about two seconds of sleep in a row, plus the time
    // the looks take.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // If the net ran out while the spinners still ran, they are told to stop first, or the joins
  // would never return.
  if (spinning) {
    busy = false;
    for (auto& t : spinners) t.join();
  }
  // Whatever is still running at the net is killed and reaped.
  for (pid_t pid : left) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  EXPECT_EQ(waiting.size(), 0u) << "of " << pids.size()
                                << " bridges wait with their stdin at its end";
  EXPECT_EQ(left.size(), 0u) << "of " << pids.size() << " bridges still run after 10 minutes";
}

// A stop signal ends the bridge at once, without waiting for the decode of a call in flight.
TEST(BridgeStop, ASigtermEndsItDuringALongDecode) {
  TempDir dir;
  // A 9000x9000 photo makes the decode take long enough to send a signal during it.
  const fs::path photo = write_photo(dir.path, "large.jpg", 9000, 9000);
  BridgeProcess bridge(dir.path);
  // Status -1 marks a reply not yet written; the check below expects 0, the call ending without a
  // reply.
  test::Reply reply{-1, nullptr};
  std::thread call([&] { reply = bridge.invoke("open_image", {{"path", photo.string()}}); });
  // The call is logged before its decode starts.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Json calls;
  // Polls without a pause until the call is logged, or for up to 60 s.
  do {
    calls = bridge.get_json("test/calls").body["calls"];
  } while (calls.empty() && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(calls.size(), 1u);
  // An ok already set means the decode ended first; the test is then skipped.
  if (!calls[0]["ok"].is_null()) {
    call.join();
    GTEST_SKIP() << "the decode ended before the signal could be sent";
  }
  ASSERT_EQ(kill(bridge.pid(), SIGTERM), 0);
  const bool ended =
      ended_by(bridge.pid(), std::chrono::steady_clock::now() + std::chrono::seconds(120));
  call.join();
  EXPECT_TRUE(ended);
  // Ended before the call was answered: the connection closed without a reply.
  EXPECT_EQ(reply.status, 0) << reply.body.dump();
}

// A stop in the middle of a save, by a stop signal or by the end of stdin, leaves no temporary
// file: the bridge removes it before it ends, as it ends on its own.
TEST(BridgeStop, AStopDuringASaveLeavesNothingBehind) {
  // Four stop signals, and 0 standing for the end of stdin.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, 0}) {
    // strsignal names the signal in each failure's trace.
    SCOPED_TRACE(sig != 0 ? strsignal(sig) : "the end of stdin");
    TempDir dir;
    const fs::path photo = write_photo(dir.path, "photo.jpg", 640, 480);
    const fs::path out = dir.path / "out";
    fs::create_directory(out);
    BridgeProcess bridge(dir.path);
    ASSERT_EQ(bridge.invoke("open_image", {{"path", photo.string()}}).status, 200);
    // test/saves with hold true makes saves wait once their temporary file is written.
    ASSERT_EQ(bridge.post("test/saves", R"({"hold":true})").status, 200);
    test::Reply reply{-1, nullptr};
    std::thread call([&] {
      reply =
          bridge.invoke("export_jpeg", {{"path", (out / "saved.jpg").string()}, {"quality", 90}});
    });
    // The save waits with its temporary file written.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Waits for the temporary file to appear in out.
    while (fs::is_empty(out) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    // The temporary name starts with the target's name plus '.' and ends in ".tmp", with a part
    // between.
    EXPECT_TRUE(names[0].starts_with("saved.jpg.") && names[0].ends_with(".tmp")) << names[0];
    if (sig != 0) {
      ASSERT_EQ(kill(bridge.pid(), sig), 0);
    } else {
      bridge.close_stdin();
    }
    int status = -1;
    const bool ended = ended_by(
        bridge.pid(), std::chrono::steady_clock::now() + std::chrono::seconds(120), &status);
    call.join();
    EXPECT_TRUE(ended);
    // The bridge must exit with status 0, not be killed by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    EXPECT_EQ(reply.status, 0) << reply.body.dump();
    // The temporary file was removed before the bridge ended.
    EXPECT_TRUE(fs::is_empty(out));
  }
}

// Whether `sig` waits in the queue of the process `pid`, which blocks it.
bool signal_queued(pid_t pid, int sig) {
  // ShdPnd is the hex mask of signals pending for the whole process; bit sig - 1 is this signal's.
  // SIGINT, signal 2, is bit 1, mask 0x2.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    // substr(7) skips "ShdPnd:", and stoull reads the rest in base 16, skipping leading spaces.
    if (line.starts_with("ShdPnd:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  }
  // No such line, or a file that cannot be read, as for a process already gone, gives false.
  return false;
}

// A stop signal ignored when the bridge started, as in a script's background job, stays ignored:
// the bridge goes on after it, and still stops on another.
TEST(BridgeStop, ASignalIgnoredAtItsStartLeavesItRunning) {
  TempDir dir;
  // The fourth argument lists signals to be ignored when the bridge starts; SIGINT is the one
  // here.
  BridgeProcess bridge(dir.path, {}, {}, {SIGINT});
  ASSERT_EQ(kill(bridge.pid(), SIGINT), 0);
  // A signal the bridge takes waits in its queue until its waiting thread takes it, and the
  // bridge then ends at once; an ignored one is dropped as it is sent.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits up to 60 s while SIGINT is still pending.
  while (signal_queued(bridge.pid(), SIGINT) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(bridge.invoke("engine_version").status, 200);
  // waitpid with WNOHANG gives 0 while the child still runs.
  EXPECT_EQ(waitpid(bridge.pid(), nullptr, WNOHANG), 0) << "the bridge ended";

  // SIGTERM, not ignored at start, still ends it, with exit status 0.
  ASSERT_EQ(kill(bridge.pid(), SIGTERM), 0);
  int status = -1;
  EXPECT_TRUE(ended_by(bridge.pid(), std::chrono::steady_clock::now() + std::chrono::seconds(120),
                       &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST(BridgeWeb, ServesTheInterfaceWithThePlatformScript) {
  TempDir dir;
  fs::create_directories(dir.path / "web" / "assets");
  std::ofstream(dir.path / "web" / "index.html")
      << "<html><head><script type=\"module\" src=\"assets/app.js\"></script></head></html>";
  std::ofstream(dir.path / "web" / "assets" / "app.js") << "console.log(1)";
  std::ofstream(dir.path / "secret.txt") << "secret";
  // The --web folder is served at the prefix's root; secret.txt sits beside that folder, outside
  // it.
  BridgeProcess bridge(dir.path, {}, {"--web", (dir.path / "web").string()});

  // An empty path serves index.html, with the platform script's tag put in before the page's first
  // script.
  auto index = bridge.get("");
  ASSERT_EQ(index->status, 200);
  EXPECT_EQ(index->body,
            "<html><head><script src=\"platform.js\"></script><script type=\"module\" "
            "src=\"assets/app.js\"></script></head></html>");
  EXPECT_EQ(bridge.get("assets/app.js")->body, "console.log(1)");
  // A .js file is served as UTF-8 JavaScript.
  EXPECT_EQ(bridge.get("assets/app.js")->get_header_value("Content-Type"),
            "text/javascript; charset=utf-8");
  // Escapes out of the web folder, plain or percent-encoded, in upper or lower case and through a
  // subfolder, are each 404.
  for (const char* escape : {"../secret.txt", "%2E%2E/secret.txt", "assets/../../secret.txt",
                             "assets/%2e%2e/%2e%2e/secret.txt"}) {
    EXPECT_EQ(bridge.get(escape)->status, 404) << escape;
  }
  // A missing file is 404 too.
  EXPECT_EQ(bridge.get("missing.js")->status, 404);
}

}  // namespace
}  // namespace bw
