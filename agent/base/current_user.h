#pragma once

// The identity of the user that the process runs as, as text: the SID on Windows ("S-1-5-21-…",
// from the process token), the effective uid in decimal elsewhere.

#include <string>

#include "agent/base/error.h"

namespace kelto {

// The identity, or the platform lookup's error (the token query's, unchanged, on Windows).
Result<std::string> CurrentUserSID();

// CurrentUserSID's text, or "unknown" when the lookup fails.
std::string CurrentUserId();

}  // namespace kelto
