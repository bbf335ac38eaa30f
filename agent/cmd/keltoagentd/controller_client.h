#pragma once

#include <memory>
#include <string>

#include "agent/base/error.h"
#include "agent/httpc/httpc.h"

namespace kelto::keltoagentd {

// The Controller client shared by every handler: 15 s and a few MiB of answer per request;
// with a CA file, the system's roots plus the file's certificates, TLS 1.2 at least and no
// proxy.
Result<std::shared_ptr<const httpc::Client>> controllerHTTPClient(const std::string& ca_file);

}  // namespace kelto::keltoagentd
