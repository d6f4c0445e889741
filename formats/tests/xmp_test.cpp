/*
 * Tests `xmp_app1_payload`, which puts a 29-byte signature (a namespace URI and its NUL) in front
 * of an XMP packet and rewrites the packet. Any double-quoted or element-form `tiff:Orientation`
 * from 2 to 8 becomes 1. The first double-quoted `xmpNote:HasExtendedXMP` attribute is cut out,
 * along with the white space just before it. Each case passes through `rewrite`, which checks the
 * signature and compares only the packet after it.
 */
#include "formats/xmp.hpp"

#include <gtest/gtest.h>

#include <string>

namespace bw {
namespace {

// The explicit length keeps the trailing NUL, which a plain string literal would end at.
const std::string kSig("http://ns.adobe.com/xap/1.0/\0", 29);

// The packet part of the payload, after checking the signature in front of it.
std::string rewrite(const std::string& packet) {
  ByteVec out = xmp_app1_payload({reinterpret_cast<const uint8_t*>(packet.data()), packet.size()});
  std::string s(out.begin(), out.end());
  // Every payload must start with the exact signature, whatever the packet holds.
  EXPECT_EQ(s.substr(0, 29), kSig);
  // What follows the 29 signature bytes is the rewritten packet alone.
  return s.substr(29);
}

TEST(XmpPayload, OrientationBecomesOne) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"(<d tiff:Orientation="6"/>)", R"(<d tiff:Orientation="1"/>)"},
      {R"(<d tiff:Orientation="1"/>)", R"(<d tiff:Orientation="1"/>)"},
      {R"(<d tiff:Orientation="9"/>)", R"(<d tiff:Orientation="9"/>)"},
      {R"(<d tiff:Orientation="10"/>)", R"(<d tiff:Orientation="10"/>)"},
      {R"(<d tiff:Orientation="0"/>)", R"(<d tiff:Orientation="0"/>)"},
      {"<tiff:Orientation>8</tiff:Orientation>", "<tiff:Orientation>1</tiff:Orientation>"},
      {R"(<a tiff:Orientation="3"/><tiff:Orientation>5</tiff:Orientation><b tiff:Orientation="7"/>)",
       R"(<a tiff:Orientation="1"/><tiff:Orientation>1</tiff:Orientation><b tiff:Orientation="1"/>)"},
      // The digit as the packet's last byte is still reached.
      {R"(tiff:Orientation="6)", R"(tiff:Orientation="1)"},
      // Other spellings are left alone.
      {R"(<d tiff:Orientation='6'/>)", R"(<d tiff:Orientation='6'/>)"},
      {R"(<d tiff:Orientation = "6"/>)", R"(<d tiff:Orientation = "6"/>)"},
      {R"(<d exif:Orientation="6"/>)", R"(<d exif:Orientation="6"/>)"},
      {R"(<d TIFF:Orientation="6"/>)", R"(<d TIFF:Orientation="6"/>)"},
      {"<tiff:Orientation>", "<tiff:Orientation>"},
      {"", ""},
  };
  // Streaming the input names the failing case in the test output.
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.in), c.out) << c.in;
}

// In the "at the very start" case, both leading spaces go with the attribute, while the space
// after its closing quote stays.
TEST(XmpPayload, ExtendedReferenceIsRemoved) {
  const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"attribute on its own line",
       "<rdf:Description\n   xmlns:a=\"x\"\n   xmpNote:HasExtendedXMP=\"" + guid +
           "\"\n   a:b=\"c\"/>",
       "<rdf:Description\n   xmlns:a=\"x\"\n   a:b=\"c\"/>"},
      {"tabs, form feed and carriage return",
       "<d a=\"1\"\t\f\r xmpNote:HasExtendedXMP=\"" + guid + "\" b=\"2\"/>",
       "<d a=\"1\" b=\"2\"/>"},
      {"no white space before", "<d a=\"1\"xmpNote:HasExtendedXMP=\"" + guid + "\"/>",
       "<d a=\"1\"/>"},
      {"vertical tab stops the walk", "<d\x0b xmpNote:HasExtendedXMP=\"v\"/>", "<d\x0b/>"},
      {"at the very start", "  xmpNote:HasExtendedXMP=\"v\" rest", " rest"},
      {"missing closing quote", "<d xmpNote:HasExtendedXMP=\"" + guid + "/>",
       "<d xmpNote:HasExtendedXMP=\"" + guid + "/>"},
      {"only the first occurrence",
       "<d xmpNote:HasExtendedXMP=\"a\" xmpNote:HasExtendedXMP=\"b\"/>",
       "<d xmpNote:HasExtendedXMP=\"b\"/>"},
      {"element form stays", "<xmpNote:HasExtendedXMP>a</xmpNote:HasExtendedXMP>",
       "<xmpNote:HasExtendedXMP>a</xmpNote:HasExtendedXMP>"},
  };
  // Each failure is labelled by its description rather than by its long input.
  for (const auto& c : cases) EXPECT_EQ(rewrite(c.in), c.out) << c.what;
}

// The walk back over white space may reach into the signature's bytes only if they were white
// space; the signature ends with a NUL, so a packet starting with the attribute keeps it intact.
TEST(XmpPayload, SignatureIsNeverTouched) {
  // The attribute opens the packet, so the backward walk meets the signature's NUL at once and
  // stops there.
  std::string packet = "xmpNote:HasExtendedXMP=\"v\"<x/>";
  ByteVec out = xmp_app1_payload({reinterpret_cast<const uint8_t*>(packet.data()), packet.size()});
  EXPECT_EQ(std::string(out.begin(), out.end()), kSig + "<x/>");

  std::string plain(5000, 'a');
  plain.replace(100, 24, R"(tiff:Orientation="6" b=)");
  // Orientation 6 becomes 1, one digit for another, so the signature is the only growth.
  EXPECT_EQ(xmp_app1_payload({reinterpret_cast<const uint8_t*>(plain.data()), plain.size()}).size(),
            plain.size() + 29);
}

}  // namespace
}  // namespace bw
