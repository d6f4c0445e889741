/*
 * Checks the helpers that sit between the web page and the desktop side, using fixed inputs. They
 * cover the file dialog's options and answers, dropped URI lists and the drag payload, the script
 * that emits page events, the page script, and the serving of embedded app files with their
 * content types and URI checks. Each test calls one family of helpers directly.
 */
#include <gtest/gtest.h>

#include "desktop/app_info.hpp"
#include "desktop/app_state.hpp"
#include "desktop/platform/app_files.hpp"
#include "desktop/platform/dialog_options.hpp"
#include "desktop/platform/page_events.hpp"

namespace bw::gui {
namespace {

using Json = nlohmann::json;

// Each letter becomes a bracket pair of both cases and other characters stay as they are, so "mp4"
// keeps its 4. An extension that is empty or holds a wildcard, slash, bracket or space gives no
// pattern.
TEST(DialogOptions, ExtensionsMatchInAnyCase) {
  EXPECT_EQ(extension_pattern("jpg"), "*.[jJ][pP][gG]");
  EXPECT_EQ(extension_pattern("TIF"), "*.[tT][iI][fF]");
  EXPECT_EQ(extension_pattern("mp4"), "*.[mM][pP]4");
  for (const char* bad : {"", "*", "j*g", "a/b", "[x]", "jp g"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(extension_pattern(bad));
  }
}

// A single underscore is dropped and a doubled one leaves one, while a trailing one stays: "a__b_"
// becomes "a_b_". Non-ASCII labels pass through unchanged.
TEST(DialogOptions, TitlesFromButtonLabels) {
  EXPECT_EQ(without_mnemonic("_Open"), "Open");
  EXPECT_EQ(without_mnemonic("_Сохранить"), "Сохранить");
  EXPECT_EQ(without_mnemonic("Save _As"), "Save As");
  EXPECT_EQ(without_mnemonic("a__b_"), "a_b_");
  EXPECT_EQ(without_mnemonic(""), "");
}

// Two of the four filters remain. The one with only bad extensions is dropped, and so is the one
// with no name; the last keeps jpg and jpeg and leaves out "../x". Input with no filters array
// gives no filters.
TEST(DialogOptions, FiltersFromThePage) {
  const Json options = Json::parse(R"({"multiple": false, "filters": [
      {"name": "JPEG, PNG, TIFF, HEIC", "extensions": ["jpg", "jpeg", "png", "tif", "tiff", "heic", "heif"]},
      {"name": "bad ones only", "extensions": ["*", 3]},
      {"extensions": ["jpg"]},
      {"name": "JPEG", "extensions": ["jpg", "../x", "jpeg"]}]})");
  const auto filters = read_filters(options);
  ASSERT_EQ(filters.size(), 2u);
  EXPECT_EQ(filters[0].name, "JPEG, PNG, TIFF, HEIC");
  EXPECT_EQ(filters[0].patterns.size(), 7u);
  EXPECT_EQ(filters[0].patterns[5], "*.[hH][eE][iI][cC]");
  EXPECT_EQ(filters[1].patterns,
            (std::vector<std::string>{"*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]"}));
  EXPECT_TRUE(read_filters(Json::parse("{}")).empty());
  EXPECT_TRUE(read_filters(Json::parse("[]")).empty());
}

// The folder keeps its trailing slash, and a path with no slash has an empty folder.
TEST(DialogOptions, SaveStartSplitsFolderAndName) {
  const struct {
    const char* in;
    const char* folder;
    const char* name;
  } cases[] = {
      {"/home/me/Pictures/x.jpg", "/home/me/Pictures/", "x.jpg"},
      {"x.jpg", "", "x.jpg"},
      {"/x.jpg", "/", "x.jpg"},
      {"/home/me/", "/home/me/", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const SaveStart s = split_default_path(c.in);
    EXPECT_EQ(s.folder, c.folder);
    EXPECT_EQ(s.name, c.name);
  }
}

// The twelve lines give six entries: %20 decodes to a space, a localhost host and an upper-case
// FILE scheme are accepted, and the last line needs no line ending.
TEST(DropPaths, UriList) {
  const std::string list =
      "# a comment\r\n"
      "file:///home/me/a%20b.jpg\r\n"
      "file://localhost/tmp/c.png\r\n"
      "FILE:///tmp/upper.jpg\r\n"
      "http://example.com/x.jpg\r\n"
      "file://otherhost/tmp/d.jpg\r\n"
      "file:///tmp/bad%zz.jpg\r\n"
      "file:///tmp/nul%00.jpg\r\n"
      "file:///tmp/latin%E9.jpg\r\n"
      "file:///tmp/M\xFCnchen/raw.jpg\r\n"
      "\r\n"
      "file:///tmp/last.jpg";
  // A name that is not UTF-8 keeps its place as none, never as the text of another name.
  EXPECT_EQ(paths_from_uri_list(list),
            (std::vector<DroppedPath>{"/home/me/a b.jpg", "/tmp/c.png", "/tmp/upper.jpg",
                                      std::nullopt, std::nullopt, "/tmp/last.jpg"}));
  EXPECT_TRUE(paths_from_uri_list("").empty());
  const auto dropped = paths_from_uri_list("file:///p/Ferien_M%FCnchen.jpg\r\nfile:///p/b.jpg\r\n");
  // An unreadable name stays in paths as null, which keeps the later path at its index; the
  // position is written as doubles.
  EXPECT_EQ(drag_payload(&dropped, 1, 2).dump(),
            R"({"paths":[null,"/p/b.jpg"],"position":{"x":1.0,"y":2.0}})");
}

// The dialogs' answers: the chosen path as the page's JSON text, or the refusal of a name that
// is not UTF-8 (beside which a file of its U+FFFD text may well exist).
TEST(DialogOptions, ChosenPathAsTextOrRefused) {
  // When no path is chosen the answer is JSON null; a chosen path is quoted, with its own quotes
  // escaped.
  EXPECT_EQ(dialog_answer(nullptr), "null");
  EXPECT_EQ(dialog_answer("/p/M\xC3\xBCnchen \"1\".jpg"), "\"/p/M\xC3\xBCnchen \\\"1\\\".jpg\"");
  for (const char* bad : {"/p/Ferien_M\xFCnchen.jpg", "/M\xFCnchen/a.jpg"}) {
    EXPECT_EQ(dialog_answer(bad), std::unexpected(std::string(kNameNotText))) << bad;
  }
}

TEST(PageEvents, EmitScriptIsPlainAscii) {
  const std::vector<DroppedPath> paths{"/tmp/\xE2\x80\xA8\"x\".jpg"};
  const std::string s = emit_script("drag-drop", drag_payload(&paths, 1, 2.5));
  EXPECT_EQ(s,
            "window.__brindlewickEmit && window.__brindlewickEmit(\"drag-drop\", "
            "{\"paths\":[\"/tmp/\\u2028\\\"x\\\".jpg\"],\"position\":{\"x\":1.0,\"y\":2.5}});");
  // Without paths, the payload holds only the position.
  EXPECT_EQ(drag_payload(nullptr, 3, 4).dump(), R"({"position":{"x":3.0,"y":4.0}})");
}

TEST(PageEvents, PageScriptCarriesTheVersionAndHandler) {
  const std::string js = page_script();
  EXPECT_NE(js.find("return \"" + std::string(app::kVersion) + "\";"), std::string::npos);
  EXPECT_NE(js.find("messageHandlers?.[\"brindlewick\"]"), std::string::npos);
  EXPECT_EQ(js.find('@'), std::string::npos);
}

TEST(AppFiles, ServesTheTableAndSaysWhenTheInterfaceIsMissing) {
  static const EmbeddedFile table[] = {
      {"/app-icon.png", "PNG"},
      {"/assets/index-1.js", "js"},
      {"/index.html", "<html>"},
  };
  // "/" serves /index.html, and the content type follows from its extension.
  AppResponse r = serve_app_file(table, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<html>");
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  r = serve_app_file(table, "/assets/index-1.js");
  EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(serve_app_file(table, "/app-icon.png").content_type, "image/png");
  EXPECT_EQ(serve_app_file(table, "/missing.js").status, 404);
  // "/assets" is only a folder prefix of a table entry, not an entry itself, so it is not found.
  EXPECT_EQ(serve_app_file(table, "/assets").status, 404);

  // With an empty table the index still answers 200, with a page saying the interface is not
  // built; other files stay 404.
  r = serve_app_file({}, "/index.html");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("not built"), std::string_view::npos);
  EXPECT_EQ(serve_app_file({}, "/assets/index-1.js").status, 404);
}

TEST(AppFiles, OwnOriginAndQuery) {
  for (const char* ours : {"app://localhost/", "app://localhost/index.html?x=1"}) {
    EXPECT_TRUE(is_app_uri(ours)) << ours;
  }
  for (const char* other : {"app://localhost", "app://localhost.evil.example/",
                            "app://localhost@evil/", "app://localhost:8080/", "https://localhost/",
                            "about:blank", "preview://localhost/fit_result", ""}) {
    EXPECT_FALSE(is_app_uri(other)) << other;
  }
  // The query runs from '?' up to any '#'. An empty query is "" rather than none, and a '?' inside
  // the fragment gives none.
  EXPECT_EQ(uri_query("preview://localhost/fit_result?v=3"), "v=3");
  EXPECT_EQ(uri_query("preview://localhost/thumb?p=%2Fa&v=1#frag"), "p=%2Fa&v=1");
  EXPECT_EQ(uri_query("preview://localhost/x?"), "");
  EXPECT_EQ(uri_query("preview://localhost/x#a?b"), std::nullopt);
  EXPECT_EQ(uri_query("preview://localhost/x"), std::nullopt);
}

TEST(AppFiles, ContentTypes) {
  // The extension is matched in any case, and a dot in a folder's name does not count as an
  // extension.
  EXPECT_EQ(content_type_for("/a/B.CSS"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/x.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/dir.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace bw::gui
