#pragma once

// How keltoagentctl finds and talks to the daemon.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "agent/base/json.h"
#include "agent/ipc/conn.h"

namespace kelto::keltoagentctl {

// The requests this program sends: the IPC request without the fields it never uses.
struct request {
  std::string Cmd{};
  std::string SessionJWT{};
  std::string IdentityID{};
  std::string DeviceLabel{};
  std::string DeviceID{};
  std::string TargetUsername{};
  bool MFA = false;
  bool SourceHealthy = false;
};
constexpr auto JsonMembers(const request*) {
  return std::tuple{json::Always("cmd", &request::Cmd),
                    json::OmitEmpty("sessionJwt", &request::SessionJWT),
                    json::OmitEmpty("identityId", &request::IdentityID),
                    json::OmitEmpty("deviceLabel", &request::DeviceLabel),
                    json::OmitEmpty("deviceId", &request::DeviceID),
                    json::OmitEmpty("targetUsername", &request::TargetUsername),
                    json::OmitEmpty("mfa", &request::MFA),
                    json::OmitEmpty("sourceHealthy", &request::SourceHealthy)};
}

struct response {
  bool OK = false;
  std::string Error{};
  bool Enrolled = false;
  std::string UserAgentID{};
  std::string GatewayAddress{};
};
constexpr auto JsonMembers(const response*) {
  return std::tuple{json::Always("ok", &response::OK), json::OmitEmpty("error", &response::Error),
                    json::OmitEmpty("enrolled", &response::Enrolled),
                    json::OmitEmpty("userAgentId", &response::UserAgentID),
                    json::OmitEmpty("gatewayAddress", &response::GatewayAddress)};
}

// Connects to the daemon, or reports that it cannot be reached and ends the process.
boost::asio::awaitable<ipc::Conn> dial();

// A connection to the daemon after one request and its answer, for a command that goes on using
// it. The connection lives as long as its I/O context, which is declared first so that it goes
// last.
struct AnsweredConn {
  boost::asio::io_context io;
  std::optional<ipc::Conn> conn;
  response answer;
  std::string rest;  // what arrived behind the answer, beginning with its line feed
};

enum class SendFailure {
  kShowsAsReadFailure,  // the answer that cannot be read reports it
  kReported,            // "keltoagentctl: send request: ..."
};

// Sends one request on a fresh connection and reads the answer; a failure ends the process with
// its message.
std::shared_ptr<AnsweredConn> exchangeAndKeep(const request& req, SendFailure send_failure);

// The same for a command that needs only the answer.
response exchange(const request& req);

}  // namespace kelto::keltoagentctl
