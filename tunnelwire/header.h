#pragma once

// The first frames of a terminal stream: the agent's header naming the session's ticket, and the
// Gateway's answer. Raw SSH bytes follow only an acknowledgement with OK set.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <tuple>

#include "agent/base/error.h"
#include "agent/base/json.h"
#include "tunnelwire/frame.h"

namespace kelto::tunnelwire {

struct AgentSessionHeader {
  std::string Ticket{};  // the ticket token the Controller issued for this session
};

constexpr auto JsonMembers(const AgentSessionHeader*) {
  return std::tuple{json::Always("ticket", &AgentSessionHeader::Ticket)};
}

struct HeaderAck {
  bool OK = false;
  std::string Reason{};  // why the Gateway refused
};

constexpr auto JsonMembers(const HeaderAck*) {
  return std::tuple{json::Always("ok", &HeaderAck::OK),
                    json::OmitEmpty("reason", &HeaderAck::Reason)};
}

template <class Stream>
boost::asio::awaitable<Status> WriteAgentSessionHeader(Stream& stream,
                                                       const AgentSessionHeader& header) {
  return writeFrame(stream, header);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // GCC bug 109224, as in frame.h
#endif

// Never fails on its own: a frame that cannot be read or decoded is a refusal whose reason is
// the error's text.
template <class Stream>
boost::asio::awaitable<HeaderAck> ReadHeaderAck(Stream& stream) {
  Result<HeaderAck> ack = co_await readFrame<HeaderAck>(stream);
  if (!ack) co_return HeaderAck{.OK = false, .Reason = ack.error().message()};
  co_return std::move(*ack);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace kelto::tunnelwire
