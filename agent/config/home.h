#pragma once

#include <string>

#include "agent/base/error.h"

namespace kelto::config {

// The user's home directory as the platform knows it ("HOME" on POSIX systems).
Result<std::string> homeDir();

}  // namespace kelto::config
