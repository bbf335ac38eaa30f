#pragma once

// The browser terminal's calls to the Controller with the user's session token. They block
// (libcurl), so the server runs them on its worker pool. No error text carries the token.

#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agent/base/error.h"
#include "agent/httpc/httpc.h"
#include "agent/webui/records.h"

namespace kelto::webui {

// The settings of the client these calls need: 20 s per request, body included, and answers
// bounded in size (a longer one fails the call). A Controller CA may be added to them.
httpc::Options ControllerClientOptions();

// One authenticated GET of `controller_url` + `path`; returns the decoded body of a 200 answer.
Result<boost::json::value> controllerGet(const httpc::Client& client,
                                         std::string_view controller_url, const std::string& token,
                                         std::string_view path);

// Who the token belongs to; an answer without an identity is refused.
Result<Whoami> controllerWhoami(const httpc::Client& client, std::string_view controller_url,
                                const std::string& token);

// The devices the user may reach, in the Controller's order; entries without a usable id are
// left out.
Result<std::vector<Device>> controllerDevices(const httpc::Client& client,
                                              std::string_view controller_url,
                                              const std::string& token);

// A Controller flag as the page reads it: true, "1", "true" in any case, or a non-zero number.
// `value` is null when the member is missing.
bool truthy(const boost::json::value* value);

}  // namespace kelto::webui
