/*
 * Table test for JoinPath on both platforms. It covers empty elements, "." and ".." resolution,
 * climbing above the root or a drive, and keeping Windows drive and share prefixes.
 */
#include "agent/base/path_rules.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelto {
namespace {

TEST(JoinPath, JoinsWithThePlatformSeparatorAndCleans) {
  const struct {
    std::string_view platform;
    std::initializer_list<std::string_view> elements;
    std::string want;
  } cases[] = {
      {"linux", {"/a/", "b"}, "/a/b"},
      {"linux", {"", "agent.sock"}, "agent.sock"},
      {"linux", {"", ""}, ""},
      {"linux", {"/a/./b/../c//", "d"}, "/a/c/d"},
      {"linux", {"/", "..", "x"}, "/x"},
      {"linux", {"../a", "..", ".."}, "../.."},
      {"linux", {"a", ".."}, "."},
      {"windows", {R"(C:\Users\u)", "AppData", "Local"}, R"(C:\Users\u\AppData\Local)"},
      {"windows", {"D:/L/", "K"}, R"(D:\L\K)"},
      {"windows", {R"(C:\)", "..", "K"}, R"(C:\K)"},
      {"windows", {R"(\\host\share)", "K"}, R"(\\host\share\K)"},
      {"windows", {R"(\\host\share)"}, R"(\\host\share)"},
  };
  for (const auto& c : cases) {
    // The message names the platform and the expected result, so a failing row can be found.
    EXPECT_EQ(JoinPath(c.platform, c.elements), c.want) << c.platform << " " << c.want;
  }
}

}  // namespace
}  // namespace kelto
