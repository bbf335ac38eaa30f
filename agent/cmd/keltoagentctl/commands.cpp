/*
 * Runs the ping, status and enroll sub-commands. Each one builds a request, sends it with exchange
 * and prints the answer. An answer that is not OK goes to standard error and exits with status 1.
 * parseRequiredFlags sets the exit status for bad flags, -h and missing values.
 */
#include "agent/cmd/keltoagentctl/commands.h"

#include <cstdlib>
#include <iostream>

#include "agent/base/flags.h"
#include "agent/cmd/keltoagentctl/client.h"
#include "agent/config/config.h"

namespace kelto::keltoagentctl {

void pingCmd() {
  // exchange already exits when the daemon cannot be reached or read, so only an answer that is
  // not OK arrives here.
  const response answer = exchange(request{.Cmd = "ping"});
  if (!answer.OK) {
    std::cerr << "keltoagentctl: ping failed: " << answer.Error << "\n";
    std::exit(1);
  }
  std::cout << "pong (keltoagentd is reachable at " << config::ClientIpcAddress() << ")\n";
}

void statusCmd(const std::vector<std::string>&) {
  // status reads only Enrolled and UserAgentID; OK and Error are not checked.
  const response answer = exchange(request{.Cmd = "status"});
  if (answer.Enrolled) {
    std::cout << "Enrolled. userAgentId=" << answer.UserAgentID << "\n";
  } else {
    std::cout << "Not enrolled yet. Run: keltoagentctl enroll -token ... -identity ... -label "
                 "\"My laptop\"\n";
  }
}

void parseRequiredFlags(flags::FlagSet& flag_set, const std::vector<std::string>& args,
                        std::initializer_list<const std::string*> required) {
  // Parse is given std::cerr for its own messages before these exits.
  switch (flag_set.Parse(args, std::cerr)) {
    case flags::FlagSet::Outcome::kOk:
      break;
    case flags::FlagSet::Outcome::kHelp:
      std::exit(0);
    case flags::FlagSet::Outcome::kError:
      std::exit(2);
  }
  // FlagSet fills the strings through these pointers during Parse, so they are checked only now.
  // An empty value counts as missing, so `-token ""` also prints the usage.
  for (const std::string* value : required) {
    if (value->empty()) {
      flag_set.PrintUsage(std::cerr);
      std::exit(1);
    }
  }
}

void enrollCmd(const std::vector<std::string>& args) {
  flags::FlagSet flag_set("enroll");
  const std::string* token = flag_set.String("token", "", "your Kelto session token (required)");
  const std::string* identity =
      flag_set.String("identity", "", "your identityId from GET /api/whoami (required)");
  const std::string* label =
      flag_set.String("label", "", "a name for this device, e.g. \"Tovan's MacBook\" (required)");
  parseRequiredFlags(flag_set, args, {token, identity, label});

  // The pointers are read here, after parseRequiredFlags has filled them with the parsed values.
  const response answer = exchange(request{
      .Cmd = "enroll", .SessionJWT = *token, .IdentityID = *identity, .DeviceLabel = *label});
  if (!answer.OK) {
    std::cerr << "Enrollment failed: " << answer.Error << "\n";
    std::exit(1);
  }
  std::cout << "Enrolled. userAgentId=" << answer.UserAgentID
            << " gatewayAddress=" << answer.GatewayAddress << "\n"
            << "You can now use: keltoagentctl ssh -token ... -device <device-id> -user "
               "<target-username>\n";
}

}  // namespace kelto::keltoagentctl
