/*
 * Checks that an invalid variable name fails with the errno text.
 */
#include <gtest/gtest.h>

#include "agent/base/env.h"

namespace kelto::env {
namespace {

TEST(Env, InvalidNameIsAnError) {
  const Status set = Set("A=B", "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "setenv A=B: invalid argument");
}

}  // namespace
}  // namespace kelto::env
