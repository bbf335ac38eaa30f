#include <gtest/gtest.h>

#include "agent/base/memlock.h"
#include "agent/base/win32.h"

namespace kelto::memlock {
namespace {

TEST(MemlockWindows, MemoryNotCommittedIsReportedNotFatal) {
  // Reserved address space has no pages to lock.
  void* reserved = ::VirtualAlloc(nullptr, 1 << 16, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(reserved, nullptr);
  const Status locked = Lock(reserved, 4096);
  ::VirtualFree(reserved, 0, MEM_RELEASE);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(locked.error().message().starts_with("VirtualLock: ")) << locked.error().message();
}

}  // namespace
}  // namespace kelto::memlock
