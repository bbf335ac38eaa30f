#pragma once

// Opens a web page in the user's browser: through xdg-open on POSIX systems, through rundll32's
// url.dll,FileProtocolHandler on Windows.

#include <string>

#include "agent/base/error.h"

namespace kelto::browser {

// Hands `url` to the desktop's opener, found on PATH, as one argument, without a shell. Fails
// when the opener cannot be started. On POSIX systems also when it reports failure within
// limits::kBrowserOpenerWait (one still running then is left to finish on its own); on Windows
// it is not waited for.
Status Open(const std::string& url);

}  // namespace kelto::browser
