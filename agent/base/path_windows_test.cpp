/*
 * Checks the Windows half: Join adds one backslash, and ToNative and ToUtf8 convert between UTF-8
 * and UTF-16 without loss.
 */
#include <gtest/gtest.h>

#include "agent/base/path.h"

namespace kelto::paths {
namespace {

// A directory that ends in "/" gets no extra separator, and its forward slashes are left as they
// are.
TEST(PathsWindows, JoinUsesTheNativeSeparatorOnce) {
  const struct {
    std::string_view dir, name, want;
  } cases[] = {
      {R"(C:\data\dir)", "agent.key", R"(C:\data\dir\agent.key)"},
      {R"(C:\data\dir\)", "agent.key", R"(C:\data\dir\agent.key)"},
      {"C:/data/", "agent.key", "C:/data/agent.key"},
      {"relative", "ca.crt", R"(relative\ca.crt)"},
      {R"(C:\Users\J)"
       "\u00fcrgen",
       "\u2603.txt",
       R"(C:\Users\J)"
       "\u00fcrgen\\\u2603.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(Join(c.dir, c.name), c.want) << c.dir << " + " << c.name;
}

TEST(PathsWindows, NativeFormIsUtf16) {
  // The emoji lies outside the Basic Multilingual Plane, so it needs a surrogate pair in UTF-16.
  EXPECT_EQ(ToNative("C:\\J\u00fcrgen\\\U0001F600").native(), L"C:\\J\u00fcrgen\\\U0001F600");
  EXPECT_EQ(ToUtf8(std::filesystem::path(L"D:\\\u043a\u043b\u044e\u0447")),
            "D:\\\u043a\u043b\u044e\u0447");
}

}  // namespace
}  // namespace kelto::paths
