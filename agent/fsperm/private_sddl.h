#pragma once

// The owner-only access list that Private sets on Windows, as text, kept apart from the system
// calls so that both platforms' tests check it.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelto::fsperm {

// DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION: set the list, and stop
// inheriting entries from the parent.
inline constexpr std::uint32_t kProtectedDaclInformation = 0x80000004;

// Full access for `sid` and the local system account, nobody else, nothing inherited from the
// parent; a directory passes both entries on to what is created inside it.
std::string privateSDDL(std::string_view sid, bool is_directory);

}  // namespace kelto::fsperm
