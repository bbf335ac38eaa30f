#pragma once

// Where the running program lives, for files that ship beside it.

#include <string>

#include "agent/base/error.h"

namespace kelto {

// The absolute path of the running program's file.
Result<std::string> ExecutablePath();

}  // namespace kelto
