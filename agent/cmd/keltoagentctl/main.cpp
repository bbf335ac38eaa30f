// keltoagentctl: the command-line client of the local keltoagentd daemon.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "agent/base/args.h"
#include "agent/base/std_streams.h"
#include "agent/cmd/keltoagentctl/commands.h"
#include "agent/cmd/keltoagentctl/ui_command.h"

namespace kelto::keltoagentctl {
namespace {

constexpr const char* kUsage = R"(keltoagentctl -- talk to the local keltoagentd daemon

Usage:
  keltoagentctl ping
  keltoagentctl status
  keltoagentctl enroll -token <session-jwt> -identity <identity-id> -label <device-label>
  keltoagentctl ssh -token <session-jwt> -device <device-id> -user <target-os-username>
  keltoagentctl ui [-controller <url>] [-once] [-no-browser] ...   graphical terminal in your browser

Get -token and -identity from the Kelto Control Center after logging in
(GET /api/whoami with your session token gives you identityId).
Environment: KELTO_AGENT_SOCKET overrides the default IPC address (a Unix socket
path, or \\.\pipe\<name> on Windows, where the default is the per-user pipe
\\.\pipe\kelto-agent-<your SID>).)";

// It exits with status 1 and never returns, so every branch of run can end with it.
[[noreturn]] void usage() {
  std::cerr << kUsage << "\n";
  std::exit(1);
}

// Dispatches on the first argument and passes the arguments after it to the command; ping ignores
// them. Reaching return 0 means the command function returned normally. uiCmd never returns.
int run(const std::vector<std::string>& args) {
  if (args.empty()) usage();
  const std::string& command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "ui") {
    uiCmd(rest);
  } else if (command == "ping") {
    pingCmd();
  } else if (command == "enroll") {
    enrollCmd(rest);
  } else if (command == "status") {
    statusCmd(rest);
  } else if (command == "ssh") {
    sshCmd(rest);
  } else {
    usage();
  }
  return 0;
}

}  // namespace
}  // namespace kelto::keltoagentctl

int main(int argc, char** argv) {
  // This runs before the arguments are read and before any command writes, so it covers all later
  // I/O.
  kelto::UseBinaryStandardStreams();
  return kelto::keltoagentctl::run(kelto::CommandLineArgs(argc, argv));
}
