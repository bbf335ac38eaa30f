#pragma once

// keltoagentctl's exchanges with the daemon, the same bytes on every platform: the command's
// arguments, the daemon's answer as sent, the exact request the command writes, and what it
// prints. The POSIX and the Windows tests both run this one table against a stand-in daemon.

#include <string>
#include <vector>

#include "tests/support/ctl_texts.h"

namespace kelto::test::ctl {

struct Exchange {
  std::vector<std::string> args;
  std::string reply;
  std::string request;
  int status;
  std::string out;  // kAddress stands for the daemon's address
  std::string err;
};

inline constexpr char kAddress[] = "ADDRESS";

// `out` of an exchange with kAddress replaced by `address`.
inline std::string ExpectedOut(const Exchange& exchange, const std::string& address) {
  std::string out = exchange.out;
  if (auto at = out.find(kAddress); at != std::string::npos) {
    out.replace(at, sizeof kAddress - 1, address);
  }
  return out;
}

inline std::vector<Exchange> Exchanges() {
  return {
      {{"ping", "extra", "words"},
       "{\"ok\":true}\n",
       "{\"cmd\":\"ping\"}\n",
       0,
       Pong(kAddress),
       ""},
      {{"ping"},
       "{\"ok\":false,\"error\":\"nope\"}\n",
       "{\"cmd\":\"ping\"}\n",
       1,
       "",
       "keltoagentctl: ping failed: nope\n"},
      {{"status"},
       "{\"ok\":false,\"error\":\"ipc: unknown command status\"}\n",
       "{\"cmd\":\"status\"}\n",
       0,
       kNotEnrolled,
       ""},
      {{"status"},
       "{\"ok\":true,\"enrolled\":true,\"userAgentId\":\"ua-7\"}\n",
       "{\"cmd\":\"status\"}\n",
       0,
       Enrolled("ua-7"),
       ""},
      {{"enroll", "-token", "t<k>", "-identity", "id-1", "-label", "My laptop"},
       "{\"ok\":true,\"enrolled\":true,\"userAgentId\":\"ua-7\"}\n",
       "{\"cmd\":\"enroll\",\"sessionJwt\":\"t\\u003ck\\u003e\",\"identityId\":\"id-1\","
       "\"deviceLabel\":\"My laptop\"}\n",
       0,
       "Enrolled. userAgentId=ua-7 gatewayAddress=\n"
       "You can now use: keltoagentctl ssh -token ... -device <device-id> -user "
       "<target-username>\n",
       ""},
      {{"enroll", "-token", "t", "-identity", "i", "-label", "l"},
       "{\"ok\":false,\"error\":\"this device is already enrolled\"}\n",
       "{\"cmd\":\"enroll\",\"sessionJwt\":\"t\",\"identityId\":\"i\",\"deviceLabel\":\"l\"}\n",
       1,
       "",
       "Enrollment failed: this device is already enrolled\n"},
      {{"ping"}, "", "{\"cmd\":\"ping\"}\n", 1, "", "keltoagentctl: read response: EOF\n"},
  };
}

}  // namespace kelto::test::ctl
