#pragma once

// The IPC endpoint's address rules, under the names the IPC code and its callers use; they
// live in base so that the settings can compute the default address without this package.

#include <string>

#include "agent/base/address_rules.h"
#include "agent/base/current_user.h"

namespace kelto::ipc {

using address_rules::AddressFor;
using address_rules::DefaultAddress;
using address_rules::IsPipeAddress;
using address_rules::PipeName;
using address_rules::PipeSecurityDescriptor;

// The current user's key: the SID on Windows, the effective uid elsewhere.
inline std::string currentUserKey() { return CurrentUserId(); }

}  // namespace kelto::ipc
