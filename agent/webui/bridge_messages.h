#pragma once

// The JSON text messages of the terminal WebSocket, both ways.

#include <cstdint>
#include <string>
#include <tuple>

#include "agent/base/json.h"

namespace kelto::webui {

// From the page: "start" (first message) or "resize".
struct ClientMsg {
  std::string Type{};
  std::string DeviceID{};
  std::string Username{};
  std::int64_t Cols = 0;
  std::int64_t Rows = 0;
};

constexpr auto JsonMembers(const ClientMsg*) {
  return std::tuple{json::Always("type", &ClientMsg::Type),
                    json::Always("deviceId", &ClientMsg::DeviceID),
                    json::Always("username", &ClientMsg::Username),
                    json::Always("cols", &ClientMsg::Cols), json::Always("rows", &ClientMsg::Rows)};
}

// To the page: "started", "error" with a message, or "closed" with a reason.
struct ServerMsg {
  std::string Type{};
  std::string Message{};
  std::string Reason{};
};

constexpr auto JsonMembers(const ServerMsg*) {
  return std::tuple{json::Always("type", &ServerMsg::Type),
                    json::OmitEmpty("message", &ServerMsg::Message),
                    json::OmitEmpty("reason", &ServerMsg::Reason)};
}

}  // namespace kelto::webui
