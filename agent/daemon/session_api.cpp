/*
 * Posts JSON to the Controller for two session steps: asking for an SSH ticket for a device,
 * target user and public key, and reporting a target's SSH host key for a ticket. Both build the
 * request with JsonPost, which adds the bearer session token and the JSON content type, and both
 * send it with the configured HTTP client. On a failure status, a JSON body with a non-empty
 * "error" member supplies the message; otherwise the bare status code does.
 */
#include <fmt/format.h>

#include "agent/base/json.h"
#include "agent/base/limits.h"
#include "agent/base/path_escape.h"
#include "agent/daemon/agent.h"

namespace kelto::daemon {
namespace {

// Every member is always written, in this order.
struct sshTicketRequestBody {
  std::string DeviceID;
  std::string Protocol;
  bool MFA = false;
  bool SourceHealthy = false;
  std::string SSHPublicKeyOpenssh;
  std::string TargetUsername;
};
// The tuple order is the order the members are written in; the tests check that deviceId comes
// first and targetUsername last.
constexpr auto JsonMembers(const sshTicketRequestBody*) {
  using B = sshTicketRequestBody;
  return std::tuple{json::Always("deviceId", &B::DeviceID),
                    json::Always("protocol", &B::Protocol),
                    json::Always("mfa", &B::MFA),
                    json::Always("sourceHealthy", &B::SourceHealthy),
                    json::Always("sshPublicKeyOpenssh", &B::SSHPublicKeyOpenssh),
                    json::Always("targetUsername", &B::TargetUsername)};
}

struct hostKeyReport {
  std::string OpenSSH;
};
constexpr auto JsonMembers(const hostKeyReport*) {
  return std::tuple{json::Always("openssh", &hostKeyReport::OpenSSH)};
}

// The body that may come with a failure status of either exchange.
struct ticketErrorResponse {
  std::string Error;
};
constexpr auto JsonMembers(const ticketErrorResponse*) {
  return std::tuple{json::Always("error", &ticketErrorResponse::Error)};
}

// The Controller's own message from a failure body, or "" when it has none.
std::string ControllerMessage(std::string_view body) {
  // A body that does not decode, such as plain text, gives "", and callers then fall back to the
  // status code.
  auto rejection = json::Unmarshal<ticketErrorResponse>(body);
  return rejection ? rejection->Error : std::string();
}

Result<httpc::Request> JsonPost(const std::string& url, const std::string& session_token,
                                std::string body) {
  auto request = httpc::NewRequest("POST", url);
  if (!request) return Fail(request.error());
  request->headers = {{"Content-Type", "application/json"},
                      {"Authorization", "Bearer " + session_token}};
  request->body = std::move(body);
  return request;
}

}  // namespace

// Protocol is always "SSH". Only 200 and 201 count as success, and then the body must decode as a
// TicketResult: "{}" does, while "[]" or a bare string fails.
Result<session::TicketResult> Agent::requestSshTicket(const std::string& session_token,
                                                      const std::string& device_id,
                                                      const std::string& target_username,
                                                      const std::string& public_key, bool mfa,
                                                      bool source_healthy) const {
  std::string body = json::Marshal(sshTicketRequestBody{.DeviceID = device_id,
                                                        .Protocol = "SSH",
                                                        .MFA = mfa,
                                                        .SourceHealthy = source_healthy,
                                                        .SSHPublicKeyOpenssh = public_key,
                                                        .TargetUsername = target_username});
  auto request =
      JsonPost(cfg_.ControllerURL + "/api/sessions/tickets", session_token, std::move(body));
  if (!request) return Fail("build ticket request", request.error());
  auto response = cfg_.HTTPClient->Do(*request);
  if (!response) return Fail("ticket request failed", response.error());
  // A failure while reading the body is an error even when the status is 200, because it is
  // checked before the status.
  if (response->read_error) return Fail("read ticket response", *response->read_error);
  if (response->status == 200 || response->status == 201) {
    auto ticket = json::Unmarshal<session::TicketResult>(response->body);
    if (!ticket) return Fail("decode ticket response", ticket.error());
    return *ticket;
  }
  // For example, 403 with {"error":"device not allowed"} becomes "controller rejected ticket
  // request: device not allowed", and 500 with "oops" becomes "controller returned status 500".
  if (std::string message = ControllerMessage(response->body); !message.empty()) {
    return Fail("controller rejected ticket request: " + message);
  }
  return Fail(fmt::format("controller returned status {}", response->status));
}

Status Agent::reportHostKey(const std::string& session_token, const std::string& ticket_id,
                            const std::string& kind, const std::string& host_key) const {
  // The ticket ID is escaped into one path segment, so "a/b c" becomes a%2Fb%20c; kind supplies
  // the last segment.
  auto request =
      JsonPost(cfg_.ControllerURL + "/api/sessions/" + PathEscape(ticket_id) + "/" + kind,
               session_token, json::Marshal(hostKeyReport{host_key}));
  if (!request) return Fail(request.error());
  auto response = cfg_.HTTPClient->Do(*request);
  if (!response) return Fail(response.error());
  // Whatever arrived of the body is enough to look for the Controller's message.
  if (response->status == 200) return {};
  // Only 200 is success here, so a 201 is reported as a failure status.
  std::string_view body = response->body;
  // Only a bounded prefix of a failure body is parsed. A body that is cut short may no longer
  // decode, and then the status code is used instead.
  body = body.substr(0, limits::kMaxHostKeyReportAnswerBytes);
  if (std::string message = ControllerMessage(body); !message.empty()) {
    return Fail("controller refused: " + message);
  }
  return Fail(fmt::format("controller returned status {}", response->status));
}

}  // namespace kelto::daemon
