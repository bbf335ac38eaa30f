/*
 * Table tests for the account-name check and for trimming white space, plus tests of QueryValue,
 * which picks one parameter's decoded value out of a request target.
 */
#include "agent/webui/username.h"

#include <gtest/gtest.h>

#include <string>

#include "agent/webui/query.h"

namespace kelto::webui {
namespace {

TEST(ValidUsername, AcceptsAndRefuses) {
  struct Case {
    std::string name;
    bool valid;
  };
  // 128 and 129 bytes sit on either side of the byte limit; the invalid UTF-8 cases decode to
  // U+FFFD, which is neither control nor space, so they pass.
  const Case cases[] = {
      {"alice", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"alice ", false},
      {"al\tice", false},
      {"al\nice", false},
      {"al\x7f"
       "ice",
       false},
      {"al\u0085ice", false},  // C1 control and white space
      {"al\u00a0ice", false},
      {"al\u2003ice", false},
      {"al\u3000ice", false},
      {"al\u200bice", true},  // zero width space is no white space
      {"jos\u00e9", true},
      {"\xff\xfe", true},  // invalid UTF-8 reads as U+FFFD
      {std::string(64, '\xe2'), true},
  };
  // The name is streamed on failure so the failing case is visible.
  for (const Case& c : cases) EXPECT_EQ(validUsername(c.name), c.valid) << c.name;
}

TEST(TrimSpace, StripsUnicodeWhiteSpaceAround) {
  EXPECT_EQ(TrimSpace(" \t no such live session\n"), "no such live session");
  EXPECT_EQ(TrimSpace("\u3000a b\u00a0"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  // A lone 0xFF decodes as U+FFFD, which is not space, so it stays while the trailing space goes.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(QueryValue, FirstDecodedValue) {
  EXPECT_EQ(QueryValue("/ws?ticket=abc-_1", "ticket"), "abc-_1");
  // Only the first ticket counts; %2B decodes to '+' and a bare '+' to a space.
  EXPECT_EQ(QueryValue("/ws?x=1&ticket=a%2Bb+c&ticket=second", "ticket"), "a+b c");
  // A value whose percent escape does not decode is skipped, and the next parameter of that name
  // is used.
  EXPECT_EQ(QueryValue("/ws?ticket=%zz&ticket=good", "ticket"), "good");
  // A value holding ';' gives an empty result, neither "a" nor "a;b".
  EXPECT_EQ(QueryValue("/ws?ticket=a;b", "ticket"), "");
  EXPECT_EQ(QueryValue("/ws", "ticket"), "");
  EXPECT_EQ(QueryValue("/ws?ticket", "ticket"), "");
  // Parameter names match case-sensitively.
  EXPECT_EQ(QueryValue("/ws?Ticket=x", "ticket"), "");
}

}  // namespace
}  // namespace kelto::webui
