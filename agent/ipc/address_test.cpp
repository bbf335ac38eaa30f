/*
 * Table tests for the address rules: PipeName's per-character replacement, including invalid and
 * truncated UTF-8, IsPipeAddress's prefix check, AddressFor's split by platform, and the exact
 * descriptor text.
 */
#include "agent/ipc/address.h"

#include <gtest/gtest.h>

namespace kelto::ipc {
namespace {

// The cases count characters, not bytes: "€😀" is 3 plus 4 bytes yet gives two underscores, while
// "a\xFF\xC3" gives 'a' and then one '_' for each stray byte.
TEST(PipeName, KeepsSafeCharactersAndReplacesEveryOtherCharacterOnce) {
  const struct {
    std::string key;
    std::string want;
  } cases[] = {
      {"S-1-5-21-11-22-33-500", R"(\\.\pipe\kelto-agent-S-1-5-21-11-22-33-500)"},
      {"a b/ü", R"(\\.\pipe\kelto-agent-a_b__)"},  // "ü" is two bytes, one character
      {"", R"(\\.\pipe\kelto-agent-unknown)"},
      {"x.y_z-09", R"(\\.\pipe\kelto-agent-x.y_z-09)"},
      {"€😀", R"(\\.\pipe\kelto-agent-__)"},
      {"a\xFF\xC3", R"(\\.\pipe\kelto-agent-a__)"},     // invalid bytes count one each
      {"\xE2\x82", R"(\\.\pipe\kelto-agent-__)"},       // truncated sequence
      {"\xED\xA0\x80", R"(\\.\pipe\kelto-agent-___)"},  // encoded surrogate is invalid
  };
  for (const auto& c : cases) EXPECT_EQ(PipeName(c.key), c.want) << c.key;
}

// Forward slashes do not stand in for backslashes, and the bare prefix with nothing after it is
// rejected.
TEST(IsPipeAddress, NeedsThePrefixAndOneMoreByte) {
  const struct {
    std::string address;
    bool want;
  } cases[] = {
      {R"(\\.\pipe\)", false},  {R"(\\.\PIPE\x)", true},    {R"(\\.\pipe\kelto-agent-1)", true},
      {R"(\\.\pip\x)", false},  {"/tmp/agent.sock", false}, {"", false},
      {R"(//./pipe/x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPipeAddress(c.address), c.want) << c.address;
}

TEST(AddressFor, PipeOnWindowsSocketFileElsewhere) {
  EXPECT_EQ(AddressFor("linux", "/home/u/.kelto-agent", "1000"), "/home/u/.kelto-agent/agent.sock");
  // The doubled and trailing slashes in the data directory are collapsed by the join.
  EXPECT_EQ(AddressFor("darwin", "/home/u//.kelto-agent/", "k"), "/home/u/.kelto-agent/agent.sock");
  // On Windows the data directory plays no part; only the key shapes the pipe name.
  EXPECT_EQ(AddressFor("windows", R"(C:\ignored)", "S-1-5-21-1"),
            R"(\\.\pipe\kelto-agent-S-1-5-21-1)");
}

TEST(PipeSecurityDescriptor, AdmitsTheUserAndLocalSystem) {
  EXPECT_EQ(PipeSecurityDescriptor("S-1-5-21-1"), "D:P(A;;GA;;;S-1-5-21-1)(A;;GA;;;SY)");
}

}  // namespace
}  // namespace kelto::ipc
