#pragma once

// Enrollment: the exchange that turns a Controller session into this device's identity, and the
// credential files it leaves in the data directory.

#include <string>
#include <tuple>
#include <utility>

#include "agent/base/error.h"
#include "agent/base/json.h"
#include "agent/httpc/httpc.h"

namespace kelto::enroll {

// The Controller's answer to a successful enrollment. Values are taken as sent, empty ones
// included.
struct Result {
  std::string UserAgentID;
  std::string CertificatePem;
  std::string CaCertificatePem;
  std::string GatewayAddress;
};
constexpr auto JsonMembers(const Result*) {
  return std::tuple{json::Always("userAgentId", &Result::UserAgentID),
                    json::Always("certificatePem", &Result::CertificatePem),
                    json::Always("caCertificatePem", &Result::CaCertificatePem),
                    json::Always("gatewayAddress", &Result::GatewayAddress)};
}

// Sends the certificate request to `base_url` + "/api/user-agents/enroll" with the session
// token as bearer credential. The token never appears in an error.
kelto::Result<Result> Enroll(const httpc::Client& client, const std::string& base_url,
                             const std::string& session_token, const std::string& device_label,
                             const std::string& csr_pem);

// Writes agent.crt, ca.crt, user-agent-id and (when not empty) gateway-addr into `data_dir`,
// in that order, each replaced as a whole or not at all.
Status SaveCredentials(const std::string& data_dir, const Result& result);

// True when agent.crt exists, whatever it holds.
bool IsEnrolled(const std::string& data_dir);

// The contents of user-agent-id and true when it can be read (also when empty).
std::pair<std::string, bool> LoadUserAgentID(const std::string& data_dir);

// The contents of gateway-addr and true when it can be read and is not empty.
std::pair<std::string, bool> LoadGatewayAddr(const std::string& data_dir);

}  // namespace kelto::enroll
