/*
 * Stops the daemon on SIGINT and SIGTERM; any number other than SIGINT is logged as "terminated".
 */
#include <csignal>

#include "agent/cmd/keltoagentd/signals.h"

namespace kelto::keltoagentd {

std::vector<int> ShutdownSignals() { return {SIGINT, SIGTERM}; }

std::string SignalName(int signal_number) {
  return signal_number == SIGINT ? "interrupt" : "terminated";
}

}  // namespace kelto::keltoagentd
