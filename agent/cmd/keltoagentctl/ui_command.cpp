/*
 * Runs the web UI's command-line entry under the name "keltoagentctl ui" with the process's
 * standard streams, and ends the process with its result.
 */
#include "agent/cmd/keltoagentctl/ui_command.h"

#include <iostream>

#include "agent/webui/run_cli.h"

namespace kelto::keltoagentctl {

void uiCmd(const std::vector<std::string>& args) {
  webui::ExitAfterRunCLI(webui::RunCLI("keltoagentctl ui", args, std::cout, std::cerr));
}

}  // namespace kelto::keltoagentctl
