#pragma once

#include "agent/base/error.h"

namespace kelto::keltoagentd {

// Lets the daemon open as many files and connections as the system allows it: every local
// client holds one, and the usual soft limit is low enough for idle clients to exhaust.
Status RaiseDescriptorLimit();

}  // namespace kelto::keltoagentd
