#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "agent/base/json.h"

namespace kelto::ipc {

// One client request. Every member but "cmd" is left out of the JSON text when empty.
// String members carry {} so that designated initializers may name only some fields
// without -Wmissing-field-initializers.
struct Request {
  std::string Cmd{};
  std::string SessionJWT{};
  std::string IdentityID{};
  std::string DeviceLabel{};
  std::string DeviceID{};
  std::string TargetUsername{};
  bool MFA = false;
  bool SourceHealthy = false;
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
  std::string SessionID{};
};

constexpr auto JsonMembers(const Request*) {
  return std::tuple{json::Always("cmd", &Request::Cmd),
                    json::OmitEmpty("sessionJwt", &Request::SessionJWT),
                    json::OmitEmpty("identityId", &Request::IdentityID),
                    json::OmitEmpty("deviceLabel", &Request::DeviceLabel),
                    json::OmitEmpty("deviceId", &Request::DeviceID),
                    json::OmitEmpty("targetUsername", &Request::TargetUsername),
                    json::OmitEmpty("mfa", &Request::MFA),
                    json::OmitEmpty("sourceHealthy", &Request::SourceHealthy),
                    json::OmitEmpty("cols", &Request::Cols),
                    json::OmitEmpty("rows", &Request::Rows),
                    json::OmitEmpty("sessionId", &Request::SessionID)};
}

// The daemon's answer. Every member but "ok" is left out of the JSON text when empty.
struct Response {
  bool OK = false;
  std::string Error{};
  bool Enrolled = false;
  std::string UserAgentID{};
  std::string GatewayAddress{};
  std::string SessionID{};
};

constexpr auto JsonMembers(const Response*) {
  return std::tuple{json::Always("ok", &Response::OK),
                    json::OmitEmpty("error", &Response::Error),
                    json::OmitEmpty("enrolled", &Response::Enrolled),
                    json::OmitEmpty("userAgentId", &Response::UserAgentID),
                    json::OmitEmpty("gatewayAddress", &Response::GatewayAddress),
                    json::OmitEmpty("sessionId", &Response::SessionID)};
}

}  // namespace kelto::ipc
