/*
 * Builds the exact lines keltoagentctl prints for a pong, an unenrolled or enrolled device and an
 * unreachable daemon, with the address, id or error put in.
 */
#pragma once

// keltoagentctl's answers as its tests on every platform expect them.

#include <string>

namespace kelto::test::ctl {

inline std::string Pong(const std::string& address) {
  return "pong (keltoagentd is reachable at " + address + ")\n";
}
inline constexpr char kNotEnrolled[] =
    "Not enrolled yet. Run: keltoagentctl enroll -token ... -identity ... -label \"My laptop\"\n";
inline std::string Enrolled(const std::string& user_agent_id) {
  return "Enrolled. userAgentId=" + user_agent_id + "\n";
}
// Two lines: the error, then the hint to start the daemon.
inline std::string CannotReach(const std::string& address, const std::string& error) {
  return "keltoagentctl: cannot reach keltoagentd at " + address + ": " + error +
         "\nIs keltoagentd running? Start it with: ./keltoagentd (see -h)\n";
}

}  // namespace kelto::test::ctl
