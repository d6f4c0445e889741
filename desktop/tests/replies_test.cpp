// Reply records as compact JSON.

#include "desktop/replies.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "desktop/args.hpp"

namespace bw {
namespace {

// The two quotings differ only in the control characters; both leave other bytes as they are.
TEST(Replies, QuotingAsJsonAndAsAMessage) {
  // The length 16 is given because the text holds a NUL, at which a plain literal would end.
  const std::string_view text("q\"b\\n\n\r\t\0\x01\b\f\x1f\x7f\xc3\xa9", 16);
  std::string json, message;
  append_quoted(json, text, Quoting::Json);
  append_quoted(message, text, Quoting::Message);
  EXPECT_EQ(json, "\"q\\\"b\\\\n\\n\\r\\t\\u0000\\u0001\\b\\f\\u001f\x7f\xc3\xa9\"");
  EXPECT_EQ(message, "\"q\\\"b\\\\n\\n\\r\\t\\0\\u{1}\\u{8}\\u{c}\\u{1f}\\u{7f}\xc3\xa9\"");
  EXPECT_EQ(json_string(text), json);
}

TEST(Replies, CompactRecords) {
  ImageInfo info;
  info.name = "a\"b\\c\n\x01é.jpg";
  info.width = 40;
  info.height = 30;
  info.bytes = 1234;
  info.model = "M";
  // An absent make and takenAt are null, both flags are false and orientation is 1.
  EXPECT_EQ(write_image_info(info),
            "{\"name\":\"a\\\"b\\\\c\\n\\u0001é.jpg\",\"width\":40,\"height\":30,\"bytes\":1234,"
            "\"make\":null,\"model\":\"M\",\"takenAt\":null,\"hasExif\":false,\"hasIcc\":false,"
            "\"orientation\":1}");
  EXPECT_EQ(write_export_reply({512, 7}), "{\"bytes\":512,\"ms\":7}");
  EXPECT_EQ(write_render_reply({"fit_source", 3, 10, 20, std::nullopt}),
            "{\"slot\":\"fit_source\",\"version\":3,\"width\":10,\"height\":20,\"hist\":null}");
  Histogram h;
  h.r[0] = 5;
  h.total = 5;
  // The reply is parsed back rather than compared as text, since each channel holds 256 counts.
  auto parsed = Json::parse(write_render_reply({"fit_result", 1, 1, 5, h}));
  EXPECT_EQ(parsed["hist"]["r"].size(), 256u);
  EXPECT_EQ(parsed["hist"]["r"][0], 5);
  EXPECT_EQ(parsed["hist"]["total"], 5);
  EXPECT_EQ(json_string("\b\f\r\t\x1f"), "\"\\b\\f\\r\\t\\u001f\"");
}

}  // namespace
}  // namespace bw
