
/*
 * Builds the client used to reach the controller, optionally trusting extra CA roots read from a
 * file. Also opens a URL in the browser, wrapping a failure as "open browser".
 */
#include "agent/base/browser.h"
#include "agent/webui/controller.h"
#include "agent/webui/run_cli.h"

namespace kelto::webui {

Result<std::shared_ptr<const httpc::Client>> HTTPClientWithCA(const std::string& ca_file) {
  httpc::Options options = ControllerClientOptions();
  if (!ca_file.empty()) {
    auto roots = httpc::ReadCAFile(
        ca_file, {.read_failed = "read CONTROLLER_CA_FILE", .name = "CONTROLLER_CA_FILE"});
    if (!roots) return Fail(roots.error());
    options.extra_roots_pem = std::move(*roots);
    // TLS 1.2 as a minimum is set only when a CA file is given.
    options.min_tls12 = true;
  }
  return std::make_shared<const httpc::Client>(std::move(options));
}

Status OpenBrowser(const std::string& url) {
  if (auto opened = browser::Open(url); !opened) return Fail("open browser", opened.error());
  return {};
}

}  // namespace kelto::webui
