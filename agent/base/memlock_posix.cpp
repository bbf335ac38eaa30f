/*
 * Locks and unlocks pages with mlock and munlock; on failure it returns a status named after the
 * call that failed and carrying errno.
 */
#include <sys/mman.h>

#include <cerrno>

#include "agent/base/memlock.h"

namespace kelto::memlock {

Status Lock(const void* data, std::size_t size) {
  if (::mlock(data, size) != 0) return Fail("mlock", Error::FromErrno(errno));
  return {};
}

Status Unlock(const void* data, std::size_t size) {
  if (::munlock(data, size) != 0) return Fail("munlock", Error::FromErrno(errno));
  return {};
}

}  // namespace kelto::memlock
