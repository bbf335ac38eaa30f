#pragma once

// Keeps secrets in memory out of swap. Callers may ignore a failure: locking is a precaution,
// limited by the platform's quota. The Windows half calls VirtualLock and VirtualUnlock.

#include <cstddef>

#include "agent/base/error.h"

namespace kelto::memlock {

Status Lock(const void* data, std::size_t size);
Status Unlock(const void* data, std::size_t size);

}  // namespace kelto::memlock
