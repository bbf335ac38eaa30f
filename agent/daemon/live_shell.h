#pragma once

#include <cstdint>

#include "agent/base/error.h"

namespace kelto::daemon {

// What the Agent needs of a running remote shell: a terminal session owns the shell, and the
// Agent's registry only lends it to "resize" requests.
class LiveShell {
 public:
  virtual ~LiveShell() = default;
  virtual Status Resize(std::int64_t cols, std::int64_t rows) = 0;
};

}  // namespace kelto::daemon
