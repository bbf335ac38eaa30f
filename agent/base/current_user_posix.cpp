#include <unistd.h>

#include <string>

#include "agent/base/current_user.h"

namespace kelto {

// The effective uid cannot fail to be known.
Result<std::string> CurrentUserSID() { return std::to_string(::geteuid()); }

}  // namespace kelto
