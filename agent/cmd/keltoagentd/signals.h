#pragma once

#include <string>
#include <vector>

namespace kelto::keltoagentd {

// The operating-system signals that stop the daemon, and their names in the log.
std::vector<int> ShutdownSignals();
std::string SignalName(int signal_number);

}  // namespace kelto::keltoagentd
