/*
 * Checks SplitHostPort against a table of addresses; each one either splits into an expected host
 * and port or fails with an exact message.
 */
#include "agent/base/host_port.h"

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(SplitHostPort, SplitsAsGoDoes) {
  struct Case {
    std::string address, host, port, error;
  };
  // Rows with an empty error expect success. The other rows cover each failure branch: no colon,
  // bare v6 colons, a bracket left open, a bracket not followed by the port colon, and a stray
  // ']'.
  const Case cases[] = {
      {"127.0.0.1:0", "127.0.0.1", "0", ""},
      {"localhost:8080", "localhost", "8080", ""},
      {"[::1]:0", "::1", "0", ""},
      {":9", "", "9", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    auto split = SplitHostPort(c.address);
    if (c.error.empty()) {
      // The streamed message is built only when the assertion fails, so calling error() there is
      // valid, and the ASSERT stops the case before `split` is dereferenced.
      ASSERT_TRUE(split.has_value()) << c.address << ": " << split.error().message();
      EXPECT_EQ(split->first, c.host) << c.address;
      EXPECT_EQ(split->second, c.port) << c.address;
    } else {
      ASSERT_FALSE(split.has_value()) << c.address;
      EXPECT_EQ(split.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelto
