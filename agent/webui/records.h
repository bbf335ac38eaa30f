#pragma once

// The records that the sign-in API sends to the page, with their JSON members.

#include <string>
#include <tuple>

#include "agent/base/json.h"

namespace kelto::webui {

// Who a Controller session token belongs to.
struct Whoami {
  std::string TenantID{};
  std::string IdentityID{};
  std::string Role{};
  std::string Email{};
  std::string DisplayName{};
};

constexpr auto JsonMembers(const Whoami*) {
  return std::tuple{json::OmitEmpty("tenantId", &Whoami::TenantID),
                    json::Always("identityId", &Whoami::IdentityID),
                    json::Always("role", &Whoami::Role),
                    json::OmitEmpty("email", &Whoami::Email),
                    json::OmitEmpty("displayName", &Whoami::DisplayName)};
}

// One device the user may reach.
struct Device {
  std::string ID{};
  std::string Name{};
  std::string OS{};
  std::string Status{};
  bool SSH = false;
  bool RDP = false;
};

constexpr auto JsonMembers(const Device*) {
  return std::tuple{json::Always("id", &Device::ID),     json::Always("name", &Device::Name),
                    json::OmitEmpty("os", &Device::OS), json::OmitEmpty("status", &Device::Status),
                    json::Always("ssh", &Device::SSH),  json::Always("rdp", &Device::RDP)};
}

// The local daemon as the page sees it.
struct AgentInfo {
  bool Reachable = false;
  bool Enrolled = false;
  std::string UserAgentID{};
  std::string Error{};
};

constexpr auto JsonMembers(const AgentInfo*) {
  return std::tuple{json::Always("reachable", &AgentInfo::Reachable),
                    json::Always("enrolled", &AgentInfo::Enrolled),
                    json::OmitEmpty("userAgentId", &AgentInfo::UserAgentID),
                    json::OmitEmpty("error", &AgentInfo::Error)};
}

}  // namespace kelto::webui
