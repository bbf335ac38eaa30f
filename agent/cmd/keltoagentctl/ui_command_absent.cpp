// A build without the network libraries (the mingw-w64 cross build) has no browser terminal.

#include <cstdlib>
#include <iostream>

#include "agent/cmd/keltoagentctl/ui_command.h"

namespace kelto::keltoagentctl {

void uiCmd(const std::vector<std::string>&) {
  std::cerr << "keltoagentctl: this build has no browser terminal (built without OpenSSL and "
               "libcurl); use a full build or keltoagentui\n";
  std::exit(1);
}

}  // namespace kelto::keltoagentctl
