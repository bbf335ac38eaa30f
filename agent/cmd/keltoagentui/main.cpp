// keltoagentui: starts the browser terminal on its own, for users who double-click.

#include <iostream>
#include <string>
#include <vector>

#include "agent/base/args.h"
#include "agent/base/std_streams.h"
#include "agent/webui/run_cli.h"

int main(int argc, char** argv) {
  kelto::UseBinaryStandardStreams();
  const int status = kelto::webui::RunCLI("keltoagentui", kelto::CommandLineArgs(argc, argv),
                                          std::cout, std::cerr);
  if (status == 0) kelto::webui::ExitAfterRunCLI(0);
  // A console window opened by a double-click would close before the message could be read.
  std::cerr << "\nPress Enter to close this window..." << std::flush;
  std::string line;
  std::getline(std::cin, line);
  kelto::webui::ExitAfterRunCLI(status);
}
