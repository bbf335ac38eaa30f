/*
 * Table tests for the text helpers: UTF-8 decoding, Go-style and ASCII-only quoting, ASCII case
 * folding, hex encoding, path-segment escaping and RFC 3339 UTC formatting.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "agent/base/ascii.h"
#include "agent/base/hex.h"
#include "agent/base/path_escape.h"
#include "agent/base/quote.h"
#include "agent/base/rfc3339.h"
#include "agent/base/utf8.h"

namespace kelto {
namespace {

TEST(Utf8Decode, ValidSequencesAndEveryInvalidFormCountsOneByte) {
  const struct {
    std::string text;
    utf8::Sequence want;
  } cases[] = {
      {"a", {1, U'a', true}},
      {"\xC2\xA0", {2, 0xA0, true}},
      {"\xE2\x80\xA8x", {3, 0x2028, true}},
      {"\xF4\x8F\xBF\xBF", {4, 0x10FFFF, true}},
      {"\xC0\xAF", {1, utf8::kReplacement, false}},          // overlong, bad lead
      {"\xE0\x9F\xBF", {1, utf8::kReplacement, false}},      // overlong three bytes
      {"\xED\xA0\x80", {1, utf8::kReplacement, false}},      // surrogate
      {"\xF4\x90\x80\x80", {1, utf8::kReplacement, false}},  // past U+10FFFF
      {"\xE2\x82", {1, utf8::kReplacement, false}},          // truncated
      {"\xE2\x28\xA1", {1, utf8::kReplacement, false}},      // bad continuation
      {"\xFF", {1, utf8::kReplacement, false}},
  };
  // Each invalid case expects length 1, so a caller moves on by one byte and each bad byte becomes
  // one U+FFFD. Failures show the input through quote::Go so that raw bytes stay readable.
  for (const auto& c : cases) {
    const utf8::Sequence got = utf8::Decode(c.text);
    EXPECT_EQ(got.length, c.want.length) << quote::Go(c.text);
    EXPECT_EQ(got.code, c.want.code) << quote::Go(c.text);
    EXPECT_EQ(got.valid, c.want.valid) << quote::Go(c.text);
  }
}

TEST(Quote, GoFormKeepsPrintableTextAsciiFormEscapesEveryHighByte) {
  // The Go form keeps the printable é as it is and escapes the control byte, DEL, the invalid 0xff
  // and U+2028. The ASCII form writes é as its two UTF-8 bytes and the line feed as \x0a rather
  // than \n.
  EXPECT_EQ(quote::Go("a\"b\\\n\x01\x7f\xff\u00e9\u2028"), R"("a\"b\\\n\x01\x7f\xffé\u2028")");
  EXPECT_EQ(quote::AsciiBytes("a\"b\\\n\u00e9"), R"("a\"b\\\x0a\xc3\xa9")");
}

TEST(Ascii, FoldingTouchesOnlyAsciiLetters) {
  EXPECT_TRUE(ascii::EqualFold("Content-TYPE", "content-type"));
  // The two inputs differ only in bit 0x20 of a byte above 0x7F, which ASCII folding must leave
  // alone.
  EXPECT_FALSE(ascii::EqualFold("\xC3\x89", "\xC3\xA9"));  // É and é are not ASCII
  EXPECT_FALSE(ascii::EqualFold("ab", "abc"));
  EXPECT_TRUE(ascii::StartsWithFold("Location: /x", "location:"));
  EXPECT_FALSE(ascii::StartsWithFold("Loc", "location:"));
  EXPECT_EQ(ascii::ToLower("ASN1 Lib"), "asn1 lib");
}

TEST(Ascii, LowerFirstLetterOnlyBeforeALowerCaseLetter) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"No such file or directory", "no such file or directory"},
      {"I/O error", "I/O error"},
      {"SSL certificate problem", "SSL certificate problem"},
      {"A libcurl function", "A libcurl function"},
      {"already lower", "already lower"},
      {"X", "X"},
      {"", ""},
  };
  // Only a letter followed by a lower-case letter is lowered, so "No" becomes "no". "I/O", "SSL",
  // "A libcurl" (A is followed by a space) and a lone "X" stay as they are.
  for (const auto& c : cases) EXPECT_EQ(ascii::LowerFirstLetter(c.in), c.want) << c.in;
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  const std::array<unsigned char, 4> bytes{0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hex::Encode(bytes), "000fa0ff");
  // An empty span gives an empty string.
  EXPECT_EQ(hex::Encode({}), "");
}

TEST(PathEscape, KeepsOneSegmentWhole) {
  EXPECT_EQ(PathEscape("tk-1_a.b~"), "tk-1_a.b~");
  EXPECT_EQ(PathEscape("a/b c"), "a%2Fb%20c");
  // Of these, $&+:=@ pass through, while ;,?%# become %XX in upper-case hex, as é's two bytes do
  // below.
  EXPECT_EQ(PathEscape("$&+:=@;,?%#"), "$&+:=@%3B%2C%3F%25%23");
  EXPECT_EQ(PathEscape("\xc3\xa9"), "%C3%A9");
}

TEST(RFC3339, UTCInWholeSecondsWithZ) {
  using namespace std::chrono;
  const auto epoch = system_clock::time_point{};
  EXPECT_EQ(FormatRFC3339UTC(epoch), "1970-01-01T00:00:00Z");
  // 2026-03-04T05:06:07.9Z: the fraction is cut, never rounded up.
  const auto t = sys_days{year{2026} / 3 / 4} + 5h + 6min + 7s + 900ms;
  EXPECT_EQ(FormatRFC3339UTC(t), "2026-03-04T05:06:07Z");
  // A leap day at the last second of the day checks the calendar conversion.
  EXPECT_EQ(FormatRFC3339UTC(sys_days{year{2024} / 2 / 29} + 23h + 59min + 59s),
            "2024-02-29T23:59:59Z");
}

}  // namespace
}  // namespace kelto
