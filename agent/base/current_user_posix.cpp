#include <unistd.h>

#include <string>

#include "agent/base/current_user.h"

namespace kelto {

// The effective uid cannot fail to be known, so "unknown" never appears here.
std::string CurrentUserId() { return std::to_string(::geteuid()); }

}  // namespace kelto
