#pragma once

// Opens a web page in the user's browser. The Windows half will call ShellExecuteW with the
// "open" verb.

#include <string>

#include "agent/base/error.h"

namespace kelto::browser {

// Hands `url` to the desktop's opener (xdg-open from PATH) as one argument, without a shell.
// Fails when the opener cannot be started or reports failure within
// limits::kBrowserOpenerWait; an opener still running then is left to finish on its own.
Status Open(const std::string& url);

}  // namespace kelto::browser
