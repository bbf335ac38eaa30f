/*
 * Locks and then unlocks a small filled buffer through whichever platform half is built, and
 * expects both calls to succeed.
 */
#include "agent/base/memlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kelto::memlock {
namespace {

TEST(Memlock, LocksAndUnlocksABuffer) {
  std::vector<unsigned char> secret(4096, 0x5a);
  const Status locked = Lock(secret.data(), secret.size());
  ASSERT_TRUE(locked) << locked.error().message();
  const Status unlocked = Unlock(secret.data(), secret.size());
  EXPECT_TRUE(unlocked) << unlocked.error().message();
}

}  // namespace
}  // namespace kelto::memlock
