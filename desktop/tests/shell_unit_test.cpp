// Local logic of the shell: query decoding, preview paths, thumbnail names and pruning, argument
// decoding, reply writing, the launch file, titles and file helpers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "desktop/app_state.hpp"
#include "desktop/args.hpp"
#include "desktop/commands.hpp"
#include "desktop/files.hpp"
#include "desktop/preview.hpp"
#include "desktop/replies.hpp"
#include "desktop/thumbs.hpp"
#include "desktop/uri.hpp"

namespace bw {
namespace {

namespace fs = std::filesystem;

// Makes a fresh, uniquely named folder under the system temp directory. mkdtemp replaces the
// trailing XXXXXX inside tmpl's own buffer, so returning tmpl gives the name of the folder it
// created. If mkdtemp fails, the template text comes back unchanged.
fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "bw-shell-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void, and this one returns a path.
  EXPECT_NE(made, nullptr);
  return fs::path(tmpl);
}

// Each TempDir makes its own folder when constructed and removes it, with all its contents, when
// destroyed. The error_code overload of remove_all reports failure through ec instead of throwing,
// so nothing is thrown out of the destructor.
struct TempDir {
  fs::path path = make_temp_dir();
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The unnamed stream is flushed and closed at the end of this statement, so the file holds the
// bytes before the caller's next line runs. Binary mode writes the bytes unchanged.
void write_bytes(const fs::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }

// The cases require an exact, case-sensitive key match, with only the first matching piece
// decoded. If that piece has a bad escape the result is nullopt, even when a later piece such as
// p=good is valid. A key without '=' yields "". Only the first '=' splits, empty pieces from "&&"
// are skipped, and '+' becomes a space. Because "%FF" fails here but passes percent_decode, query
// values must also decode to valid UTF-8.
TEST(QueryParam, DecodesTheFirstMatchingPiece) {
  struct Case {
    std::string_view query, key;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"p=C%3A%5CPhotos%5Ca+b.jpg&v=5", "p", "C:\\Photos\\a b.jpg"},
      {"p=first&p=second", "p", "first"},
      {"P=x", "p", std::nullopt},
      {"p=%zz&p=good", "p", std::nullopt},
      {"p=abc%4", "p", std::nullopt},
      {"p=abc%", "p", std::nullopt},
      {"p", "p", ""},
      {"p=%FF", "p", std::nullopt},
      {"v=3", "p", std::nullopt},
      {"&&p=%C3%A9", "p", "é"},
      {"p=a=b", "p", "a=b"},
      {"", "p", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query_param(c.query, c.key), c.want) << c.query;
  }
}

// plus_is_space changes only how '+' is treated. Hex digits are accepted in either case, and %00
// yields a real NUL byte. A '%' followed by fewer than two characters, or by a non-hex character,
// fails the whole text rather than being copied through.
TEST(PercentDecode, OneRuleForQueriesAndPaths) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"a+b%20c", true, "a b c"},  {"a+b%20c", false, "a+b c"},
      {"%2f%2F%41", false, "//A"}, {"%00", false, std::string("\0", 1)},
      {"%FF", true, "\xFF"},       {"", true, ""},
      {"%", false, std::nullopt},  {"abc%4", true, std::nullopt},
      {"%zz", true, std::nullopt}, {"%4g", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.want) << c.in << " " << c.plus_is_space;
  }
}

// The three spellings of one Windows path must give one name, so the name is computed after
// backslashes become slashes and letters are lower-cased. Each expected name is sixteen lowercase
// hex digits plus ".jpg", and even the empty path gets a name.
TEST(ThumbName, FoldsSlashesAndCase) {
  EXPECT_EQ(thumb_file_name("C:/Photos/A.JPG"), "880fc05fdbef9eb3.jpg");
  EXPECT_EQ(thumb_file_name("c:\\photos\\a.jpg"), "880fc05fdbef9eb3.jpg");
  EXPECT_EQ(thumb_file_name("C:\\Photos\\a.jpg"), "880fc05fdbef9eb3.jpg");
  EXPECT_EQ(thumb_file_name("abc"), "e71fa2190541574b.jpg");
  EXPECT_EQ(thumb_file_name(""), "cbf29ce484222325.jpg");
  // Full lower-casing: U+0130 becomes "i" + U+0307; a final capital sigma becomes U+03C2.
  EXPECT_EQ(thumb_file_name("\xC4\xB0"), thumb_file_name("i\xCC\x87"));
  EXPECT_EQ(thumb_file_name("\xCE\x91\xCE\xA3"), thumb_file_name("\xCE\xB1\xCF\x82"));
  // Here the sigma is followed by a letter, so it is not final and must fold to the ordinary small
  // sigma U+03C3. The folding therefore depends on context, not on each character alone.
  EXPECT_EQ(thumb_file_name("\xCE\xA3\xCE\x91"), thumb_file_name("\xCF\x83\xCE\xB1"));
}

// Only the slot "fit_result" is stored. The cases show that the v= value does not have to match
// (v=1 still gets 200) and that any number of leading slashes is dropped. The slot name itself
// must match exactly: different case, a trailing slash or a percent escape each miss. With no
// thumbnail folder, every /thumb form misses.
TEST(Preview, PathRules) {
  PreviewStore store;
  const ByteVec jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  store.put("fit_result", SlotEntry{12, std::make_shared<const ByteVec>(jpeg)});
  // An empty optional means no thumbnail folder is given, so the thumbnail route has nothing to
  // read.
  const std::optional<fs::path> no_thumbs;

  struct Case {
    std::string_view path;
    std::optional<std::string_view> query;
    int status;
  };
  const Case cases[] = {
      {"/fit_result", "v=12", 200},
      {"/fit_result", "v=1", 200},
      {"//fit_result", std::nullopt, 200},
      {"fit_result", std::nullopt, 200},
      {"/", std::nullopt, 404},
      {"", std::nullopt, 404},
      {"/Fit_Result", "v=12", 404},
      {"/fit_result/", std::nullopt, 404},
      {"/fit%5Fresult", std::nullopt, 404},
      {"/thumb/", "p=x", 404},
      {"/Thumb", "p=x", 404},
      {"/thumb", std::nullopt, 404},
      {"/thumb", "v=3", 404},
      {"/thumb", "p=x", 404},
  };
  for (const auto& c : cases) {
    const auto r = handle_preview(store, no_thumbs, c.path, c.query);
    EXPECT_EQ(r.status, c.status) << c.path;
    // A hit carries exactly these two headers, in this order. 31536000 seconds is 365 days of
    // caching, and "immutable" fits because the shared bytes are const. A miss must carry neither
    // headers nor body.
    if (r.status == 200) {
      EXPECT_EQ(r.body, jpeg);
      ASSERT_EQ(r.headers.size(), 2u);
      EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/jpeg"}));
      EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{
                                  "Cache-Control", "public, max-age=31536000, immutable"}));
    } else {
      EXPECT_TRUE(r.headers.empty());
      EXPECT_TRUE(r.body.empty());
    }
  }
  // After clear() the same request that served 200 must miss. So handle_preview consults the store
  // on every call instead of keeping its own copy.
  store.clear();
  EXPECT_EQ(handle_preview(store, no_thumbs, "/fit_result", std::nullopt).status, 404);
}

TEST(Preview, ServesThumbnailsByDecodedPath) {
  TempDir dir;
  const fs::path thumbs = dir.path / "thumbs";
  const ByteVec jpeg = {1, 2, 3};
  // store_thumb is given the raw path. The request below sends it percent-encoded with '+' for the
  // space, so handle_preview must decode p before looking the thumbnail up.
  ASSERT_TRUE(store_thumb(thumbs, "C:\\Photos\\a b.jpg", jpeg));
  PreviewStore store;
  auto r = handle_preview(store, thumbs, "/thumb", "p=C%3A%5CPhotos%5Ca+b.jpg&v=5");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, jpeg);
  // The same photo under another spelling of its path.
  EXPECT_EQ(handle_preview(store, thumbs, "/thumb", "p=c:/photos/A%20B.JPG").status, 200);
  // Without a folder the route fails, even though the thumbnail exists on disk.
  EXPECT_EQ(handle_preview(store, std::nullopt, "/thumb", "p=C%3A%5CPhotos%5Ca+b.jpg").status, 404);
  // A bare p decodes to the empty path, which must give 404 here.
  EXPECT_EQ(handle_preview(store, thumbs, "/thumb", "p").status, 404);
  // A NUL in the decoded path is refused even when a thumbnail of that text exists.
  ASSERT_TRUE(store_thumb(thumbs, std::string("a\0b", 3), jpeg));
  EXPECT_EQ(handle_preview(store, thumbs, "/thumb", "p=a%00b").status, 404);
}

// Sets both the access and modification times to sec. Explicit, distinct times make the age order
// of the thumbnails certain rather than dependent on how quickly they were written. Because ASSERT
// is used inside a helper, a failure returns only from set_mtime, not from the calling test.
void set_mtime(const fs::path& p, int64_t sec) {
  timespec times[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(ThumbCache, KeepsTheNewestSixteen) {
  TempDir dir;
  const fs::path folder = dir.path / "a" / "thumbs";  // created with its parents
  const ByteVec jpeg = {0xFF, 0xD8};
  // Times 1000 to 1015 make photo 0 the oldest and photo 15 the newest, until photo 0 is stored
  // again below.
  for (int i = 0; i < 16; ++i) {
    const std::string path = "/p/" + std::to_string(i) + ".jpg";
    ASSERT_TRUE(store_thumb(folder, path, jpeg));
    set_mtime(folder / thumb_file_name(path), 1000 + i);
  }
  // Not thumbnails: never counted, never deleted. A folder with a thumbnail's name counts.
  write_bytes(folder / "left.tmp", "x");
  write_bytes(folder / "upper.JPG", "x");
  write_bytes(folder / ".jpg", "x");
  fs::create_directory(folder / "0000000000000000.jpg");
  // At time 5000 this folder is newer than every thumbnail. It takes up one of the sixteen places
  // but is never among the oldest here.
  set_mtime(folder / "0000000000000000.jpg", 5000);

  // Photo 0 stored again becomes the newest; the next new photo evicts the oldest two others.
  ASSERT_TRUE(store_thumb(folder, "/p/0.jpg", jpeg));
  ASSERT_TRUE(store_thumb(folder, "/p/new.jpg", jpeg));
  EXPECT_TRUE(fs::exists(folder / thumb_file_name("/p/0.jpg")));
  EXPECT_TRUE(fs::exists(folder / thumb_file_name("/p/new.jpg")));
  // After the new store there are eighteen thumbnail-named entries: sixteen photos, the folder and
  // the new photo. Keeping sixteen drops the two oldest. Photo 0 was just refreshed, so those are
  // photos 1 and 2.
  EXPECT_FALSE(fs::exists(folder / thumb_file_name("/p/1.jpg")));
  EXPECT_FALSE(fs::exists(folder / thumb_file_name("/p/2.jpg")));
  EXPECT_TRUE(fs::exists(folder / thumb_file_name("/p/3.jpg")));
  EXPECT_TRUE(fs::is_directory(folder / "0000000000000000.jpg"));
  for (const char* keep : {"left.tmp", "upper.JPG", ".jpg"}) EXPECT_TRUE(fs::exists(folder / keep));

  int jpgs = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string n = e.path().filename().string();
    // The size check skips the bare ".jpg" file, and ends_with is case sensitive, so "upper.JPG"
    // is not counted either. What remains is photos 0 and 3 to 15, the new photo and the folder:
    // 14 + 1 + 1 = 16.
    if (n.size() > 4 && n.ends_with(".jpg")) ++jpgs;
  }
  EXPECT_EQ(jpgs, 16);
  // An evicted photo reads back as an empty optional; a kept one returns its exact bytes.
  EXPECT_FALSE(read_thumb(folder, "/p/1.jpg"));
  EXPECT_EQ(read_thumb(folder, "/p/new.jpg"), jpeg);
}

// Eight threads each store the same path twenty times, every thread writing 4096 bytes equal to
// its own index. No store may fail, and the final file must hold one whole write, so concurrent
// stores of one path must not mix their bytes. failures is atomic because all threads increment
// it.
TEST(ThumbCache, StoresOfOnePhotoDoNotCollide) {
  TempDir dir;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // t is captured by value so each thread keeps its own index. dir and failures are captured by
    // reference, which is fine because every thread is joined before they go out of scope.
    threads.emplace_back([&, t] {
      const ByteVec jpeg(4096, uint8_t(t));
      for (int i = 0; i < 20; ++i) {
        if (!store_thumb(dir.path, "/same/photo.jpg", jpeg)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto bytes = read_thumb(dir.path, "/same/photo.jpg");
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), 4096u);
  // If the file mixed bytes from two writers, fewer than 4096 bytes would equal the first one.
  EXPECT_EQ(std::count(bytes->begin(), bytes->end(), (*bytes)[0]), 4096);  // one writer's bytes
}

// Each decoder accepts only its own JSON kind. u32 goes up to 4294967295 (2^32 - 1), so 4294967296
// is an "invalid value", while a float is an "invalid type" even when it is whole. "9.2e1" is
// reported as `92.0`, so the message prints the parsed number, not the source text. decode_f32
// does accept the integer 1.
TEST(Args, Scalars) {
  using J = Json;
  EXPECT_EQ(decode_u32(J::parse("1600")), 1600u);
  EXPECT_EQ(decode_u32(J::parse("4294967295")), 4294967295u);
  EXPECT_EQ(decode_u8(J::parse("0")), 0);
  EXPECT_EQ(decode_f32(J::parse("1")), 1.0f);
  EXPECT_EQ(decode_f32(J::parse("0.5")), 0.5f);

  struct Case {
    std::string json;
    // The function pointer fixes the return type at Decoded<uint32_t>, so only decode_u32 fits the
    // table. The other decoders' errors are checked one by one after the loop.
    Decoded<uint32_t> (*fn)(const Json&);
    std::string error;
  };
  const Case cases[] = {
      {"1600.5", decode_u32, "invalid type: floating point `1600.5`, expected u32"},
      {"-1", decode_u32, "invalid value: integer `-1`, expected u32"},
      {"4294967296", decode_u32, "invalid value: integer `4294967296`, expected u32"},
      {"\"1600\"", decode_u32, "invalid type: string \"1600\", expected u32"},
      {"null", decode_u32, "invalid type: null, expected u32"},
      {"9.2e1", decode_u32, "invalid type: floating point `92.0`, expected u32"},
  };
  for (const auto& c : cases) {
    auto r = c.fn(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(decode_u8(J::parse("256")).error(), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(decode_u8(J::parse("92.0")).error(),
            "invalid type: floating point `92.0`, expected u8");
  EXPECT_EQ(decode_f32(J::parse("\"0.5\"")).error(), "invalid type: string \"0.5\", expected f32");
  EXPECT_EQ(decode_bool(J::parse("1")).error(), "invalid type: integer `1`, expected a boolean");
}

// A unit variant may be written as a bare string or as a one-key map whose value is null. Names
// match exactly, with no case folding or trimming. A non-null map value, an empty map and a number
// each produce their own text.
TEST(Args, Variants) {
  EXPECT_EQ(decode_tier(Json::parse("\"fit\"")), Tier::Fit);
  EXPECT_EQ(decode_tier(Json::parse("{\"fit\":null}")), Tier::Fit);
  EXPECT_EQ(decode_which(Json::parse("\"source\"")), Which::Source);
  EXPECT_EQ(decode_tier(Json::parse("\"FIT\"")).error(),
            "unknown variant `FIT`, expected `draft` or `fit`");
  EXPECT_EQ(decode_tier(Json::parse("\" fit\"")).error(),
            "unknown variant ` fit`, expected `draft` or `fit`");
  EXPECT_EQ(decode_which(Json::parse("\"Result\"")).error(),
            "unknown variant `Result`, expected `source` or `result`");
  EXPECT_EQ(decode_tier(Json::parse("{\"fit\":1}")).error(),
            "invalid type: integer `1`, expected unit variant");
  EXPECT_EQ(decode_tier(Json::parse("{}")).error(),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(decode_tier(Json::parse("3")).error(),
            "invalid type: integer `3`, expected string or map");
}

TEST(Args, StepsAndRects) {
  // A step decodes from an object, where field order is free and the extra "x" is ignored, or from
  // the two-element array [filter, params]. The params compare equal even though their keys appear
  // in a different order.
  auto obj = decode_step(Json::parse(R"({"params":{"b":1,"a":true},"filter":"basic","x":[1]})"));
  auto arr = decode_step(Json::parse(R"(["basic",{"a":true,"b":1}])"));
  ASSERT_TRUE(obj && arr);
  EXPECT_EQ(obj->filter, "basic");
  EXPECT_EQ(obj->params, arr->params);
  EXPECT_EQ(decode_steps(Json::parse("[]"))->size(), 0u);

  struct Case {
    std::string json, error;
  };
  // {"filter":"basic"} lacks params and {} lacks both, yet the second reports filter, so filter is
  // checked first. A three-element array is "too long", while a one-element array reports the two
  // elements it needs.
  const Case steps[] = {
      {R"([{"filter":"basic"}])", "missing field `params`"},
      {R"([{}])", "missing field `filter`"},
      {R"([{"filter":3}])", "invalid type: integer `3`, expected a string"},
      {R"([{"filter":"a","params":[]}])", "invalid type: sequence, expected a map"},
      {R"([["a",{},1]])", "invalid length 3, expected fewer elements in array"},
      {R"([["a"]])", "invalid length 1, expected struct StepIn with 2 elements"},
      {R"(["a"])", "invalid type: string \"a\", expected struct StepIn"},
      {R"({})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : steps) EXPECT_EQ(decode_steps(Json::parse(c.json)).error(), c.error);

  // The extra field z is never decoded, so even a negative value there is accepted.
  EXPECT_EQ(decode_rect(Json::parse(R"({"x":0,"y":0,"w":10,"h":10,"z":-5})")),
            (Rect{0, 0, 10, 10}));
  EXPECT_EQ(decode_rect(Json::parse("[1,2,3,4]")), (Rect{1, 2, 3, 4}));
  const Case rects[] = {
      {R"({"x":0,"w":10,"h":10})", "missing field `y`"},
      {R"({"x":-1,"y":0,"w":10,"h":-1})", "invalid value: integer `-1`, expected u32"},
      {"[1,2,3]", "invalid length 3, expected struct Rect with 4 elements"},
      {"[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {"\"r\"", "invalid type: string \"r\", expected struct Rect"},
  };
  for (const auto& c : rects) EXPECT_EQ(decode_rect(Json::parse(c.json)).error(), c.error);
}

// arg prefixes the decoder's error with the key and command name. A CallArgs can hold either a
// JSON object or a RawBytes payload, and asking a bytes payload for a key has its own message.
// optional_arg treats a missing key and an explicit null alike as absent. arg instead passes the
// null to the decoder, which refuses it.
TEST(Args, CommandArgumentTexts) {
  const CallArgs empty = Json::object();
  EXPECT_EQ(arg(empty, "open_image", "path", decode_string).error(),
            "invalid args `path` for command `open_image`: command open_image missing required "
            "key path");
  const CallArgs bytes = RawBytes{{1, 2}};
  EXPECT_EQ(arg(bytes, "open_image", "path", decode_string).error(),
            "invalid args `path` for command `open_image`: command open_image expected a value "
            "for key path but the IPC call used a bytes payload");
  const CallArgs nulls = Json::parse(R"({"maxEdge":null,"edge":null})");
  EXPECT_EQ(optional_arg(nulls, "export_jpeg", "maxEdge", decode_u32).value(), std::nullopt);
  EXPECT_EQ(optional_arg(empty, "export_jpeg", "maxEdge", decode_u32).value(), std::nullopt);
  EXPECT_EQ(arg(nulls, "set_preview_size", "edge", decode_u32).error(),
            "invalid args `edge` for command `set_preview_size`: invalid type: null, expected u32");
}

// json_depth_within scans the raw text before any parse, counting bracket and brace openers
// outside strings. max is the deepest level allowed, so a scalar needs 0 and "[]" needs 1. A
// closer at depth zero is ignored, so "]]]][[" still reaches depth 2 and fails max 1. Unclosed
// openers count too.
TEST(Args, NestingIsCountedOnTheText) {
  struct Case {
    std::string text;
    size_t max;
    bool within;
  };
  const Case cases[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {"[[],[],[[]]]", 3, true},
      {"[[],[],[[]]]", 2, false},
      // Brackets inside strings, also after escaped quotes and backslashes, are text.
      {R"(["[[[{{{"])", 1, true},
      {R"(["\"[[[", "\\", "[["])", 1, true},
      {R"(["\\"[[]])", 1, false},
      // Malformed texts: closers without openers do not lower the count below zero.
      {"]]]][[", 1, false},
      {"[[[", 2, false},
      {std::string(64, '[') + std::string(64, ']'), kMaxJsonDepth, true},
      {std::string(65, '['), kMaxJsonDepth, false},
  };
  // In ["\\"[[]] the string holds one escaped backslash and closes at the next quote. The [[]]
  // after it is outside the string, so the depth reaches 3, over the max of 1.
  for (const auto& c : cases) {
    EXPECT_EQ(json_depth_within(c.text, c.max), c.within) << c.text << " " << c.max;
  }
  EXPECT_EQ(json_too_deep_error(), "the arguments nest deeper than 64 levels");
}

TEST(Replies, CompactRecords) {
  ImageInfo info;
  info.name = "a\"b\\c\n\x01é.jpg";
  info.width = 40;
  info.height = 30;
  info.bytes = 1234;
  info.model = "M";
  EXPECT_EQ(write_image_info(info),
            "{\"name\":\"a\\\"b\\\\c\\n\\u0001é.jpg\",\"width\":40,\"height\":30,\"bytes\":1234,"
            "\"make\":null,\"model\":\"M\",\"takenAt\":null,\"hasExif\":false,\"hasIcc\":false,"
            "\"orientation\":1}");
  EXPECT_EQ(write_export_reply({512, 7}), "{\"bytes\":512,\"ms\":7}");
  EXPECT_EQ(write_render_reply({"fit_source", 3, 10, 20, std::nullopt}),
            "{\"slot\":\"fit_source\",\"version\":3,\"width\":10,\"height\":20,\"hist\":null}");
  // Only red bucket 0 and the total are set here. The reply must still parse back with all 256 red
  // buckets.
  Histogram h;
  h.r[0] = 5;
  h.total = 5;
  auto parsed = Json::parse(write_render_reply({"fit_result", 1, 1, 5, h}));
  EXPECT_EQ(parsed["hist"]["r"].size(), 256u);
  EXPECT_EQ(parsed["hist"]["r"][0], 5);
  EXPECT_EQ(parsed["hist"]["total"], 5);
  EXPECT_EQ(json_string("\b\f\r\t\x1f"), "\"\\b\\f\\r\\t\\u001f\"");
}

// Only the first argument not starting with '-' is considered. If it is not an existing regular
// file the result is empty, and later arguments such as the photo after the missing one are not
// tried. A link to a regular file is accepted and returned as given, not resolved. A folder, a
// FIFO and the empty string are refused.
TEST(LaunchFile, FirstNonOptionArgumentOnly) {
  TempDir dir;
  const auto photo = (dir.path / "photo.jpg").string();
  const auto other = (dir.path / "other.jpg").string();
  const auto missing = (dir.path / "missing.jpg").string();
  const auto link = (dir.path / "link.jpg").string();
  write_bytes(photo, "x");
  write_bytes(other, "x");
  fs::create_symlink(photo, link);
  // The FIFO is only created. This test finishes only if choose_launch_file refuses it without
  // waiting for a writer.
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
  // The invalid byte 0xFF becomes U+FFFD, encoded as EF BF BD. The literal is split because 'b' is
  // a hex digit and would otherwise be read as part of the \xFF or \xBD escape.
  EXPECT_EQ(lossy_utf8("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(LightCommands, TitleNameAndFolders) {
  // The title adds the file name after an em dash, plus " *" when modified. Without a name the
  // modified flag changes nothing.
  EXPECT_EQ(doc_title("a.jpg", false), "Brindlewick 0.9.51 — a.jpg");
  EXPECT_EQ(doc_title("a.jpg", true), "Brindlewick 0.9.51 — a.jpg *");
  EXPECT_EQ(doc_title(std::nullopt, true), "Brindlewick 0.9.51");

  EXPECT_EQ(path_name("/home/me/a.jpg"), "a.jpg");
  EXPECT_EQ(path_name("/home/me/dir/"), "dir");
  EXPECT_EQ(path_name("/home/me/dir/."), "dir");
  // path_name ignores a trailing slash or "." component. When the last component is ".." or the
  // path is the root, it returns the whole text.
  EXPECT_EQ(path_name("/home/.."), "/home/..");
  EXPECT_EQ(path_name("/"), "/");
  EXPECT_EQ(path_name("a.jpg"), "a.jpg");

  // The long edge is scaled to 160 and the other edge keeps the ratio: 4000 × 160 / 6000 = 106.67,
  // which rounds to 107. Images already within 160 keep their size.
  EXPECT_EQ(thumb_size(6000, 4000), (Size{160, 107}));
  EXPECT_EQ(thumb_size(150, 100), (Size{150, 100}));
  // 10 × 160 / 6000 = 0.27 would round to 0, but the short edge must be at least 1.
  EXPECT_EQ(thumb_size(6000, 10), (Size{160, 1}));

  TempDir dir;
  write_bytes(dir.path / "f", "x");
  fs::create_directory_symlink(dir.path, dir.path / "dirlink");
  EXPECT_TRUE(dir_exists(dir.path.string()));
  // dir_exists follows links, so a link to a folder counts as a folder.
  EXPECT_TRUE(dir_exists((dir.path / "dirlink").string()));
  EXPECT_FALSE(dir_exists((dir.path / "f").string()));
  EXPECT_FALSE(dir_exists((dir.path / "missing").string()));
  EXPECT_FALSE(dir_exists(""));
  // The system would see only the part before the NUL, an existing folder.
  EXPECT_FALSE(dir_exists(dir.path.string() + std::string("\0/not/here", 10)));
}

// What a save would replace: the page asks before replacing only these.
TEST(Files, RegularFileExistsFollowsLinksAndNothingElse) {
  TempDir dir;
  write_bytes(dir.path / "f.jpg", "x");
  fs::create_symlink(dir.path / "f.jpg", dir.path / "filelink.jpg");
  fs::create_directory_symlink(dir.path, dir.path / "dirlink.jpg");
  fs::create_symlink(dir.path / "gone.jpg", dir.path / "dangling.jpg");
  fs::create_directory(dir.path / "folder.jpg");
  ASSERT_EQ(mkfifo((dir.path / "fifo.jpg").c_str(), 0600), 0);
  // Only f.jpg and the link to it count. A dangling link, a link to a folder, a folder and a FIFO
  // all count as absent.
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
  // The test finishes only if the FIFO is refused without waiting for a writer. Errors from the
  // system read as the system's text plus "(os error N)", as the missing file shows.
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

// The NUL check must run before any system call, which would see only the path of the existing
// file f. Both the target and the temporary name are checked. Afterwards f keeps its bytes and no
// g exists.
TEST(Files, PathsHoldingANulAreRefused) {
  TempDir dir;
  const auto file = dir.path / "f";
  write_bytes(file, "keep");
  const std::string cut = file.string() + std::string("\0x", 2);
  const ByteVec bytes = {1, 2, 3};
  // Maps a result to its error text, or to "succeeded", so an unexpected success shows up in the
  // failure message instead of error() being read from a value. Read errors are strings, while
  // save errors carry .text, hence two lambdas.
  auto error = [](const auto& r) { return r ? std::string("succeeded") : r.error(); };
  EXPECT_EQ(error(read_regular_file(cut)), "the path holds a NUL character");
  auto save_error = [](const auto& r) { return r ? std::string("succeeded") : r.error().text; };
  EXPECT_EQ(save_error(save_file(cut, dir.path / "g.tmp", bytes)),
            "the path holds a NUL character");
  EXPECT_EQ(save_error(save_file(dir.path / "g", cut, bytes)), "the path holds a NUL character");
  EXPECT_EQ(read_regular_file(file).value(), (ByteVec{'k', 'e', 'e', 'p'}));
  EXPECT_FALSE(fs::exists(dir.path / "g"));
}

// Sorting makes the comparison with the expected lists independent of directory order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A failed read shows its reason in angle brackets, so comparing against "new" reports why it
// failed.
std::string read_text(const fs::path& p) {
  auto bytes = read_regular_file(p);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error() + ">";
}

// Every case gets a fresh folder, and the temporary name is the target plus ".tmp". The listing
// must then match left. When the temporary name is taken by something other than a regular file,
// that thing stays and no target is made. When the rename fails, the temporary file is gone. The
// 255- and 252-byte names succeed, even though adding ".tmp" makes their temporary names 259 and
// 256 bytes. Only the 256-byte target fails, and the failure is reported at the rename.
TEST(Files, SavesLeaveNothingBehindWhateverSitsAtTheNames) {
  const ByteVec bytes = {'n', 'e', 'w'};
  struct Case {
    const char* what;
    std::string target;                          // file name in a fresh folder
    std::function<void(const fs::path&)> setup;  // gets the folder
    // Each TempDir has a random name, so '@' is replaced with the actual folder when the case
    // runs.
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
    // Every failure inside this iteration is labelled with the case's description.
    SCOPED_TRACE(c.what);
    TempDir dir;
    c.setup(dir.path);
    const fs::path target = dir.path / c.target;
    auto r = save_file(target, target.string() + ".tmp", bytes);
    if (c.error.empty()) {
      // save_error_text joins the failed step and its path with the reason, as in "write <path>:
      // ..." or "rename to <path>: ...".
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

// out.jpg.tmp shares its data with "victim". After the save, victim still reads "keep" and the
// link name is gone. So the save replaces the name at the temporary path instead of writing into
// the existing file through it.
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
  // The limit and handler are restored before any ASSERT can return early, so later tests never
  // run under the 1000-byte limit.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(r);
  EXPECT_EQ(save_error_text(r.error()),
            "write " + (dir.path / "out.jpg.tmp").string() + ": File too large (os error 27)");
  // The failed save leaves no temporary file, and the old target keeps "old".
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"out.jpg"}));
  EXPECT_EQ(read_text(dir.path / "out.jpg"), "old");
}

TEST(ThumbCache, LinksAreNeitherWrittenThroughNorServedAndReadsAreCapped) {
  TempDir dir;
  const ByteVec jpeg = {0xFF, 0xD8};
  ASSERT_TRUE(store_thumb(dir.path, "/p/a.jpg", jpeg));
  const fs::path victim = dir.path / "victim";
  write_bytes(victim, "keep");

  // A link planted at the temporary name: the store fails and the link's target is untouched.
  const std::string name = thumb_file_name("/p/b.jpg");
  // The temporary name is the thumbnail name with its last four characters, ".jpg", replaced by
  // ".tmp".
  const fs::path tmp = dir.path / (name.substr(0, name.size() - 4) + ".tmp");
  fs::create_symlink(victim, tmp);
  EXPECT_FALSE(store_thumb(dir.path, "/p/b.jpg", jpeg));
  EXPECT_EQ(read_text(victim), "keep");
  EXPECT_FALSE(fs::exists(dir.path / name));

  // A thumbnail that is a link to another file is not served.
  fs::create_symlink(victim, dir.path / thumb_file_name("/p/c.jpg"));
  EXPECT_FALSE(read_thumb(dir.path, "/p/c.jpg"));

  // A huge (sparse) file is refused on its size, without reading it.
  const fs::path big = dir.path / thumb_file_name("/p/d.jpg");
  write_bytes(big, "");
  // resize_file extends the file without writing data, so a 3 GiB (3 << 30 = 3221225472 bytes)
  // file costs almost no disk. The test finishes quickly only if read_thumb refuses it on its
  // size.
  fs::resize_file(big, uintmax_t(3) << 30);
  EXPECT_FALSE(read_thumb(dir.path, "/p/d.jpg"));
  fs::resize_file(big, kMaxThumbBytes);
  // A file of exactly kMaxThumbBytes is accepted, so the cap is inclusive.
  auto at_cap = read_thumb(dir.path, "/p/d.jpg");
  ASSERT_TRUE(at_cap);
  EXPECT_EQ(at_cap->size(), kMaxThumbBytes);
  EXPECT_EQ(read_thumb(dir.path, "/p/a.jpg"), jpeg);
}

}  // namespace
}  // namespace bw
