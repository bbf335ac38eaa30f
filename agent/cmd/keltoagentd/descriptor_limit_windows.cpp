#include "agent/cmd/keltoagentd/descriptor_limit.h"

namespace kelto::keltoagentd {

// Windows limits handles and sockets by memory only, with no per-process soft limit like
// RLIMIT_NOFILE: nothing to raise.
Status RaiseDescriptorLimit() { return {}; }

}  // namespace kelto::keltoagentd
