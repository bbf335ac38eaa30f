#pragma once

// The current user's identity as text. The Windows half will give the user's SID.

#include <string>

namespace kelto {

// The effective uid in decimal; "unknown" where the platform lookup can fail and did.
std::string CurrentUserId();

}  // namespace kelto
