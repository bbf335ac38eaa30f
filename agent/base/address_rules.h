#pragma once

// Where the daemon's IPC endpoint lives: pure text rules, so that the settings can name the
// default address without the IPC transport. kelto::ipc re-exports them under its own names.

#include <string>
#include <string_view>

namespace kelto::address_rules {

// The named-pipe path for a user key (a SID on Windows): `\\.\pipe\kelto-agent-` followed by
// the key with every character outside [A-Za-z0-9._-] replaced by "_" ("unknown" when empty).
std::string PipeName(std::string_view key);

// PipeName(key) when `platform` is "windows", else `data_dir` joined with "agent.sock".
std::string AddressFor(std::string_view platform, std::string_view data_dir, std::string_view key);

// True for `\\.\pipe\` (any letter case) followed by at least one more byte.
bool IsPipeAddress(std::string_view address);

// The SDDL access list of the pipe: the given user and the local system account only.
std::string PipeSecurityDescriptor(std::string_view sid);

// AddressFor the running platform, `data_dir` and CurrentUserId().
std::string DefaultAddress(std::string_view data_dir);

}  // namespace kelto::address_rules
