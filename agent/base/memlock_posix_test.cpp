/*
 * Checks that an impossible lock comes back as a failed status, with a message naming mlock,
 * rather than ending the process.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "agent/base/memlock.h"

namespace kelto::memlock {
namespace {

TEST(Memlock, ARangeBeyondMemoryIsReportedNotFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers replace mlock with a call that always succeeds";
#endif
  char byte = 0;
  // Half the address space cannot be locked starting at one byte's address, so mlock is expected
  // to refuse.
  const Status locked = Lock(&byte, SIZE_MAX / 2);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().message().starts_with("mlock: ")) << locked.error().message();
}

}  // namespace
}  // namespace kelto::memlock
