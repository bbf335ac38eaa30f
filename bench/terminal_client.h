#pragma once

// A terminal client (keltoagentctl ssh, or OpenSSH's ssh) run by the ssh benchmark: once with
// its output counted, once in a pseudo-terminal of its own to time keystroke echoes.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/base/error.h"

namespace kelto::bench {

struct TerminalClient {
  std::vector<std::string> argv;
  std::map<std::string, std::string> extra_env;  // on top of this program's environment
};

struct BulkRun {
  std::uint64_t bytes = 0;                  // all the client wrote to its standard output
  std::chrono::duration<double> elapsed{};  // from its start to the end of its output
};

// Runs the client with `input` on its standard input, which stays open until the client ends,
// and counts its standard output. An error when it ends other than with status 0.
Result<BulkRun> RunCountingOutput(const TerminalClient& client, const std::string& input);

// Runs the client in a new pseudo-terminal, waits until it has made it raw, types `setup` and
// waits for `ready` in its output; then types `keystrokes` single printable bytes, each once
// the echo of the one before has come back, and returns each round trip. Types `finish` at the
// end and waits for the client to go (ending it when it does not).
Result<std::vector<std::chrono::duration<double>>> TimeEchoes(const TerminalClient& client,
                                                              const std::string& setup,
                                                              const std::string& ready,
                                                              int keystrokes,
                                                              const std::string& finish);

}  // namespace kelto::bench
