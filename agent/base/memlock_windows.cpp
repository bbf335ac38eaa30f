/*
 * Locks and unlocks pages with VirtualLock and VirtualUnlock; on failure it returns the call's
 * name and the thread's last system error.
 */
#include "agent/base/memlock.h"
#include "agent/base/win32.h"

namespace kelto::memlock {

Status Lock(const void* data, std::size_t size) {
  if (!::VirtualLock(const_cast<void*>(data), size)) return Fail("VirtualLock", win32::LastError());
  return {};
}

Status Unlock(const void* data, std::size_t size) {
  if (!::VirtualUnlock(const_cast<void*>(data), size)) {
    return Fail("VirtualUnlock", win32::LastError());
  }
  return {};
}

}  // namespace kelto::memlock
