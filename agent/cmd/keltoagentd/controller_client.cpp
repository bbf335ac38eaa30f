/*
 * Builds the single HTTP client the daemon uses toward the Controller. The timeout and the
 * answer-size cap always apply. Only when a CA file is named are its PEM roots added, with TLS 1.2
 * as the minimum and the environment proxy turned off.
 */
#include "agent/cmd/keltoagentd/controller_client.h"

#include "agent/base/limits.h"

namespace kelto::keltoagentd {

Result<std::shared_ptr<const httpc::Client>> controllerHTTPClient(const std::string& ca_file) {
  httpc::Options options{.timeout = limits::kControllerTimeout,
                         .max_body_bytes = limits::kMaxControllerAnswerBytes};
  if (!ca_file.empty()) {
    auto roots = httpc::ReadCAFile(
        ca_file, {.read_failed = "read CONTROLLER_CA_FILE", .name = "CONTROLLER_CA_FILE"});
    // A CA file that cannot be read or parsed stops creation, and no client is returned.
    if (!roots) return std::unexpected(roots.error());
    options.extra_roots_pem = std::move(*roots);
    options.min_tls12 = true;
    options.use_environment_proxy = false;
  }
  return std::make_shared<const httpc::Client>(std::move(options));
}

}  // namespace kelto::keltoagentd
