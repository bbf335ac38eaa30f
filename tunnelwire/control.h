#pragma once

// The frames of the control stream, which the agent opens once per tunnel and only writes:
// a hello, then a heartbeat every heartbeat interval.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <tuple>

#include "agent/base/error.h"
#include "agent/base/json.h"
#include "tunnelwire/frame.h"

namespace kelto::tunnelwire {

struct ControlMessage {
  std::string Type{};         // "hello" or "heartbeat"
  std::string ConnectorID{};  // the agent's user-agent id
  std::string Time{};         // the sender's UTC clock, RFC 3339 in whole seconds: "...T05:06:07Z"
};

constexpr auto JsonMembers(const ControlMessage*) {
  return std::tuple{json::Always("type", &ControlMessage::Type),
                    json::OmitEmpty("connectorId", &ControlMessage::ConnectorID),
                    json::OmitEmpty("time", &ControlMessage::Time)};
}

template <class Stream>
boost::asio::awaitable<Status> WriteControlMessage(Stream& stream, const ControlMessage& message) {
  return writeFrame(stream, message);
}

}  // namespace kelto::tunnelwire
