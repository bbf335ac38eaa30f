#pragma once

#include <string>

#include "agent/base/error.h"

namespace kelto::fsperm {

// Restricts `path` to the current user: on POSIX, bits 0700 for a directory and 0600 for
// anything else, following a symbolic link. Refuses a path owned by another user.
Status Private(const std::string& path);

}  // namespace kelto::fsperm
