/*
 * Checks that Join inserts exactly one slash, even when the directory already ends with one.
 */
#include <gtest/gtest.h>

#include "agent/base/path.h"

namespace kelto::paths {
namespace {

TEST(Paths, JoinUsesTheNativeSeparatorOnce) {
  EXPECT_EQ(Join("/data/dir", "agent.key"), "/data/dir/agent.key");
  EXPECT_EQ(Join("/data/dir/", "agent.key"), "/data/dir/agent.key");
  EXPECT_EQ(Join("relative", "ca.crt"), "relative/ca.crt");
}

}  // namespace
}  // namespace kelto::paths
