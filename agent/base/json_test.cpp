/*
 * Tests the JSON writer, reader and StreamReader against fixed texts, using two records declared
 * through JsonMembers. Inner has one always-written name. Sample has an always-written command and
 * four members that are left out when empty. The writing tests pin member order, escapes and map
 * key order. The reading tests pin case-free names, strict types, deep nesting and invalid UTF-8.
 * The stream tests pin where a value ends inside a chunk.
 */
#include "agent/base/json.h"

#include <gtest/gtest.h>

namespace kelto::json {
namespace {

struct Inner {
  std::string Name;
};
// Argument-dependent lookup on the pointer type finds this function, which makes Inner satisfy the
// Record concept.
constexpr auto JsonMembers(const Inner*) { return std::tuple{Always("name", &Inner::Name)}; }

struct Sample {
  std::string Cmd;
  std::string Text;
  bool Flag = false;
  std::int64_t Count = 0;
  std::vector<Inner> Items;
};
// Only Cmd is written always, so a default Sample writes as {"cmd":""}.
constexpr auto JsonMembers(const Sample*) {
  return std::tuple{Always("cmd", &Sample::Cmd), OmitEmpty("text", &Sample::Text),
                    OmitEmpty("flag", &Sample::Flag), OmitEmpty("count", &Sample::Count),
                    OmitEmpty("items", &Sample::Items)};
}

TEST(JsonWrite, RecordOrderAndOmittedZeroValues) {
  EXPECT_EQ(Marshal(Sample{}), R"({"cmd":""})");
  // Every member is non-empty here, so all appear. A count of -3 is non-zero, so it is written
  // even though it is negative.
  Sample full{"ping", "t", true, -3, {{"a"}}};
  EXPECT_EQ(MarshalLine(full),
            "{\"cmd\":\"ping\",\"text\":\"t\",\"flag\":true,\"count\":-3,\"items\":[{\"name\":"
            "\"a\"}]}\n");
}

TEST(JsonWrite, EscapesHtmlLineSeparatorsControlsAndInvalidUtf8) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"x\xFFy", R"("x\ufffdy")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},            // overlong NUL
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xE2\x82", R"("\ufffd\ufffd")"},            // truncated sequence
      {"q\"\\\n\t\x01", R"("q\"\\\n\t\u0001")"},
      {"ü€😀", "\"ü€😀\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.out) << c.in;
}

TEST(JsonWrite, MapsComeInKeyOrder) {
  std::map<std::string, std::string> m{{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(Marshal(m), R"({"a":"1","b":"2"})");
}

TEST(JsonWrite, CharacterPointersAreStrings) {
  const char* pointer = "a<b";
  // Without the const char* overload, a literal or pointer would convert to bool and be written as
  // true.
  EXPECT_EQ(Marshal("abc"), R"("abc")");
  EXPECT_EQ(Marshal(pointer), R"("a\u003cb")");
  EXPECT_EQ(MarshalLine(""), "\"\"\n");
}

TEST(JsonRead, CaseInsensitiveNamesUnknownMembersAndNull) {
  // The keys differ in case from the member names. Extra matches no member and is skipped without
  // being decoded, and its null leaves Text empty.
  auto s = Unmarshal<Sample>(R"({"CMD":"ping","Extra":{"x":[1]},"text":null,"COUNT":7})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Cmd, "ping");
  EXPECT_EQ(s->Text, "");
  EXPECT_EQ(s->Count, 7);

  // A top-level null decodes to a default Sample.
  auto empty = Unmarshal<Sample>("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Cmd, "");
}

TEST(JsonRead, StrictTypes) {
  // The cases are wrong kinds for each field type, a fraction, an exponent, one past INT64_MAX, a
  // non-object top level, an array given for a vector, a truncated object and empty text.
  const char* bad[] = {
      R"({"count":"80"})",
      R"({"count":1.5})",
      R"({"count":1e2})",
      R"({"count":9223372036854775808})",
      R"({"flag":1})",
      R"({"cmd":5})",
      R"([1])",
      R"("ping")",
      R"({"items":{}})",
      R"({"cmd":"x")",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(Unmarshal<Sample>(text)) << text;
  auto err = Unmarshal<Sample>(R"({"count":"80"})");
  // The message is built in layers: Decode adds "json", the record adds the member name, and the
  // string overload gives the type mismatch.
  EXPECT_EQ(err.error().message(), "json: member \"count\": cannot read string into integer");
}

TEST(JsonRead, DeeplyNestedUnknownMembersAreIgnored) {
  // 5000 levels exceed Boost's default depth of 32 but stay below the 10000 that ParseOptions
  // allows.
  const std::string nested = std::string(5000, '[') + std::string(5000, ']');
  auto s = Unmarshal<Sample>(R"({"cmd":"ping","x":)" + nested + "}");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Cmd, "ping");
}

TEST(JsonRead, InvalidUtf8IsKeptAndWrittenBackReplaced) {
  // The parser keeps the 0xFF byte, and only writing it back replaces it.
  auto s = Unmarshal<Sample>("{\"cmd\":\"<\xFF&\"}");
  ASSERT_TRUE(s);
  EXPECT_EQ(Marshal(s->Cmd), R"("\u003c\ufffd\u0026")");
}

TEST(JsonStream, ReportsBytesBeyondTheValue) {
  StreamReader reader;
  const std::string_view first = "  {\"cmd\":";
  // The leading spaces and the partial object are all consumed, but the value is not complete yet.
  EXPECT_EQ(reader.Feed(first), first.size());
  EXPECT_FALSE(reader.done());
  const std::string_view second = "\"ping\"}\nraw bytes";
  // The parser takes the line feed as trailing white space; Feed gives it back, so `used` ends
  // just after '}'.
  const std::size_t used = reader.Feed(second);
  ASSERT_TRUE(reader.done());
  EXPECT_EQ(second.substr(used), "\nraw bytes");
  // Once the value is complete, Feed consumes nothing more.
  EXPECT_EQ(reader.Feed("more"), 0u);
  Sample s;
  ASSERT_TRUE(Decode(reader.Release(), s));
  EXPECT_EQ(s.Cmd, "ping");
}

TEST(JsonStream, NumberNeedsTheEndAndTruncationIsAnError) {
  StreamReader number;
  // A bare 42 could still continue with more digits, so only Finish can complete it.
  number.Feed("42");
  EXPECT_FALSE(number.done());
  number.Finish();
  EXPECT_TRUE(number.done());

  StreamReader truncated;
  truncated.Feed("{\"cmd\":");
  truncated.Finish();
  EXPECT_TRUE(truncated.error().has_value());

  StreamReader garbage;
  // A '}' cannot start a value, so the error comes from Feed itself, before any Finish.
  garbage.Feed("}");
  EXPECT_TRUE(garbage.error().has_value());
}

}  // namespace
}  // namespace kelto::json
