#pragma once

// The pieces of the request guards that need no server state.

#include <optional>
#include <string_view>

#include "agent/webui/server.h"

namespace kelto::webui {

// True when `given` equals `want`. Within equal lengths every byte is looked at, so the time
// taken tells nothing about where they differ.
bool ConstantTimeEqual(std::string_view given, std::string_view want);

// What follows "http://" (scheme in any case) in an "Origin" value; nothing for another scheme.
// Compared whole with the allowed hosts, so a user, path, query or fragment never passes.
std::optional<std::string_view> OriginHost(std::string_view origin);

// The headers that every answer past the Host and Origin tests carries. `host` is the
// request's Host, the only place the page may open a WebSocket to.
void SetSecurityHeaders(HttpResponse& response, std::string_view host);

}  // namespace kelto::webui
