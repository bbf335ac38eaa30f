/*
 * Checks the portable environment calls on one variable name, telling unset from empty and
 * restoring nested scoped values.
 */
#include "agent/base/env.h"

#include <gtest/gtest.h>

namespace kelto::env {
namespace {

constexpr char kName[] = "KELTO_ENV_TEST_VARIABLE";

TEST(Env, SetEmptyAndUnsetAreDifferentAndUtf8PassesThrough) {
  ASSERT_TRUE(Unset(kName));
  EXPECT_EQ(Lookup(kName), std::nullopt);
  EXPECT_EQ(Get(kName), "");

  // An empty value counts as set: Lookup returns "" rather than nullopt.
  ASSERT_TRUE(Set(kName, ""));
  EXPECT_EQ(Lookup(kName), "");

  ASSERT_TRUE(Set(kName, "C:\\Users\\J\u00fcrgen \u2603"));
  EXPECT_EQ(Get(kName), "C:\\Users\\J\u00fcrgen \u2603");
  ASSERT_TRUE(Unset(kName));
}

TEST(Env, ScopedSetPutsBackTheValueOrTheAbsence) {
  ASSERT_TRUE(Unset(kName));
  {
    ScopedSet outer(kName, "outer");
    {
      // The inner scope saved "outer" and puts it back when it ends.
      ScopedSet inner(kName, std::nullopt);
      EXPECT_EQ(Lookup(kName), std::nullopt);
    }
    EXPECT_EQ(Lookup(kName), "outer");
  }
  EXPECT_EQ(Lookup(kName), std::nullopt);
}

}  // namespace
}  // namespace kelto::env
