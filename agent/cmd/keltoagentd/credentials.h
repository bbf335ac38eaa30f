#pragma once

#include "agent/base/error.h"
#include "agent/config/config.h"
#include "agent/tunnel/credentials.h"

namespace kelto::keltoagentd {

// What the tunnel needs of the enrolled credentials.
struct Credentials {
  tunnel::RootPool roots;
  tunnel::ClientCertificate certificate;
};

// Reads agent.crt with agent.key (which must belong together) and the roots of ca.crt from the
// data directory. A ca.crt without a certificate fails with
// "keltoagentd: <path> does not contain a valid PEM certificate".
Result<Credentials> loadCredentials(const config::Config& cfg);

}  // namespace kelto::keltoagentd
