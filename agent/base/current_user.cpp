/*
 * Reduces the identity lookup to text, with "unknown" on failure.
 */
#include "agent/base/current_user.h"

namespace kelto {

std::string CurrentUserId() { return CurrentUserSID().value_or("unknown"); }

}  // namespace kelto
