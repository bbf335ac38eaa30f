#pragma once

// The browser terminal's command line, shared by `keltoagentctl ui` and `keltoagentui`.

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"
#include "agent/httpc/httpc.h"

namespace kelto::webui {

// Resolves the settings, starts the server, prints the private link, opens the browser and
// waits for the server to stop or for Ctrl+C. Returns the exit status: 0, 1 or 2.
int RunCLI(std::string_view program, const std::vector<std::string>& args, std::ostream& out,
           std::ostream& err);

// Ends the process with `status` once RunCLI has returned: the server may still be closing on
// its own threads, and exit-time destructors must not run under them.
[[noreturn]] void ExitAfterRunCLI(int status);

// The Controller client: 20 s per request; with a CA file, its certificates trusted beside the
// system's roots and TLS 1.2 at least.
Result<std::shared_ptr<const httpc::Client>> HTTPClientWithCA(const std::string& ca_file);

// Hands `url` to the user's default browser without waiting for it.
Status OpenBrowser(const std::string& url);

}  // namespace kelto::webui
