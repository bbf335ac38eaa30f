// keltoagentctl ssh: a terminal on a remote device inside this console.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "agent/base/console.h"
#include "agent/base/flags.h"
#include "agent/cmd/keltoagentctl/client.h"
#include "agent/cmd/keltoagentctl/commands.h"
#include "agent/cmd/keltoagentctl/console.h"

namespace kelto::keltoagentctl {
namespace {

// The keyboard to the session until the keyboard ends or the connection fails. It never
// half-closes the connection: the session ends when the remote shell does, not when the input
// runs out.
void copyInput(std::shared_ptr<AnsweredConn> session) {
  std::array<char, 4096> buffer;
  for (;;) {
    const std::size_t n = readInput(buffer);
    if (n == 0) return;
    boost::system::error_code failed;
    boost::asio::write(*session->conn, boost::asio::buffer(buffer.data(), n), failed);
    if (failed) return;
  }
}

// The session's output to the console until the daemon closes the connection or a read or
// write fails.
void copyOutput(const std::string& rest, ipc::Conn& conn) {
  if (!writeOutput(rest)) return;
  std::array<char, 4096> buffer;
  for (;;) {
    boost::system::error_code failed;
    const std::size_t n = conn.read_some(boost::asio::buffer(buffer), failed);
    if (n > 0 && !writeOutput({buffer.data(), n})) return;
    if (failed) return;
  }
}

}  // namespace

void sshCmd(const std::vector<std::string>& args) {
  flags::FlagSet flag_set("ssh");
  const std::string* token = flag_set.String("token", "", "your Kelto session token (required)");
  const std::string* device =
      flag_set.String("device", "", "the deviceId to connect to, from GET /api/devices (required)");
  const std::string* user =
      flag_set.String("user", "", "the OS username on the target to authenticate as (required)");
  parseRequiredFlags(flag_set, args, {token, device, user});

  const std::shared_ptr<AnsweredConn> session = exchangeAndKeep(request{.Cmd = "start_session",
                                                                        .SessionJWT = *token,
                                                                        .DeviceID = *device,
                                                                        .TargetUsername = *user,
                                                                        .MFA = true,
                                                                        .SourceHealthy = true},
                                                                SendFailure::kReported);
  if (!session->answer.OK) {
    std::cerr << "Could not start session: " << session->answer.Error << "\n";
    std::exit(1);
  }

  ignoreBrokenPipe();
  const std::function<void()> restore_output = prepareConsole();
  // Not a terminal (a file, a pipe) or no raw mode: the input goes as it comes.
  Result<RawConsole> raw = RawConsole::Enter();
  std::thread(copyInput, session).detach();
  copyOutput(session->rest, *session->conn);

  if (raw) (void)raw->Restore();
  restore_output();
  // Shut down rather than closed: the input task may still be writing to it, and it ends with
  // the process.
  ipc::Shutdown(*session->conn);
}

}  // namespace kelto::keltoagentctl
