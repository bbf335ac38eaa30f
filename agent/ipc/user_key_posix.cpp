#include <unistd.h>

#include <string>

#include "agent/ipc/address.h"

namespace kelto::ipc {

// The effective uid cannot fail to be known, so "unknown" never appears here.
std::string currentUserKey() { return std::to_string(::geteuid()); }

}  // namespace kelto::ipc
