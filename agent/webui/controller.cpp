/*
 * Sends authenticated GET requests to the Controller and turns its JSON answers into the web UI's
 * records. controllerGet is the single path to the network: it checks the URL and token before
 * anything is sent, adds the bearer and Accept headers, and maps transport errors, non-200
 * statuses and undecodable bodies to distinct failure texts. controllerWhoami and
 * controllerDevices call it with fixed API paths; the first decodes into Whoami and demands an
 * identity, the second walks the array by hand and skips unusable entries. ControllerClientOptions
 * gives the timeout and body bound for the httpc::Client each caller passes in.
 */
#include "agent/webui/controller.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <tuple>
#include <utility>

#include "agent/base/ascii.h"
#include "agent/base/json.h"
#include "agent/base/limits.h"

namespace kelto::webui {

namespace {

// The Controller's error body.
struct ControllerError {
  // Stays empty when the body has no usable "error" member; controllerGet then falls back to the
  // bare status text.
  std::string Error{};
};

// Member table json::Unmarshal uses to fill ControllerError from a refusal body's "error" member.
constexpr auto JsonMembers(const ControllerError*) {
  return std::tuple{json::Always("error", &ControllerError::Error)};
}

// The member `name` when it is a JSON string, else nothing.
const boost::json::string* stringMember(const boost::json::object& object, std::string_view name) {
  // A missing member and a member of another kind both yield null, so callers treat {"id":42}
  // exactly like an entry with no id.
  const boost::json::value* value = object.if_contains(name);
  return value != nullptr ? value->if_string() : nullptr;
}

// Used for optional text fields: missing, null or non-string values (such as "os":7) all become
// "".
std::string stringOrEmpty(const boost::json::object& object, std::string_view name) {
  const boost::json::string* text = stringMember(object, name);
  return text != nullptr ? std::string(*text) : std::string();
}

}  // namespace

httpc::Options ControllerClientOptions() {
  return {.timeout = limits::kWebControllerTimeout,
          .max_body_bytes = limits::kMaxWebUIControllerAnswerBytes};
}

Result<boost::json::value> controllerGet(const httpc::Client& client,
                                         std::string_view controller_url, const std::string& token,
                                         std::string_view path) {
  // Both input checks return before NewRequest, so no request reaches the server; the tests count
  // requests to prove it.
  if (controller_url.empty()) {
    return Fail("no Controller URL configured (set CONTROLLER_URL or -controller)");
  }
  // The token goes into a header line, where a CR or LF would end that line early, so such tokens
  // are refused outright.
  if (token.empty() || token.find_first_of("\r\n") != std::string::npos) {
    return Fail("empty or malformed token");
  }
  auto request = httpc::NewRequest("GET", std::string(controller_url) + std::string(path));
  if (!request) return Fail(std::move(request.error()));
  // The token appears only in this header; the failure texts built below name the status, the
  // Controller's reason or the wrapped error.
  request->headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};

  // The client's body bound aborts a longer answer; cut short it could only fail to decode.
  auto response = client.Do(*request);
  if (!response) return Fail("controller unreachable", std::move(response.error()));
  // A read_error means the connection failed mid-answer, which is kept apart from a request that
  // never got a response.
  if (response->read_error) return Fail("read controller response", *response->read_error);

  // Any status but 200 fails, even other 2xx ones. A body {"error":"session expired"} with 401
  // gives "controller said 401: session expired"; an HTML body or an empty reason gives
  // "controller returned status 401".
  if (response->status != 200) {
    auto said = json::Unmarshal<ControllerError>(response->body);
    if (said && !said->Error.empty()) {
      return Fail(fmt::format("controller said {}: {}", response->status, said->Error));
    }
    return Fail(fmt::format("controller returned status {}", response->status));
  }
  // Only a 200 body is parsed as general JSON; a truncated body such as "[{" fails with the
  // "decode controller response" prefix.
  auto value = json::Parse(response->body);
  if (!value) return Fail("decode controller response", std::move(value.error()));
  return std::move(*value);
}

Result<Whoami> controllerWhoami(const httpc::Client& client, std::string_view controller_url,
                                const std::string& token) {
  auto answer = controllerGet(client, controller_url, token, "/api/whoami");
  if (!answer) return Fail(std::move(answer.error()));
  Whoami who;
  // Decode can succeed on a body missing the identity, so the emptiness check below is still
  // needed.
  if (Status decoded = json::Decode(*answer, who); !decoded) {
    return Fail("decode controller response", std::move(decoded.error()));
  }
  // For example {"role":"user"} decodes cleanly but leaves IdentityID empty and is refused here.
  if (who.IdentityID.empty()) return Fail("controller did not return an identity for this token");
  return who;
}

Result<std::vector<Device>> controllerDevices(const httpc::Client& client,
                                              std::string_view controller_url,
                                              const std::string& token) {
  auto answer = controllerGet(client, controller_url, token, "/api/devices");
  if (!answer) return Fail(std::move(answer.error()));
  // Wraps the mismatch under "json", so these failures read "decode controller response: json:
  // ...".
  auto decodeFailed = [](const boost::json::value& value, std::string_view wanted) {
    return Fail("decode controller response",
                Error::Wrap("json", json::TypeMismatch(value, wanted)));
  };
  std::vector<Device> devices;
  // A null body counts as an empty list, just like "[]".
  if (answer->is_null()) return devices;
  // A top-level object or number fails the whole call rather than yielding an empty list.
  if (!answer->is_array()) return decodeFailed(*answer, "array");
  for (const boost::json::value& element : answer->get_array()) {
    // Null entries are skipped, but any other non-object element (such as 1 in "[1]") fails the
    // whole call.
    if (element.is_null()) continue;  // no id
    if (!element.is_object()) return decodeFailed(element, "object");
    const boost::json::object& object = element.get_object();
    const boost::json::string* id = stringMember(object, "id");
    // The id must be a non-empty string; 42 or "" drops the entry without failing the call.
    if (id == nullptr || id->empty()) continue;
    // The name falls back to the id when missing, non-string or empty, so {"id":"d3","name":""} is
    // listed as "d3".
    const boost::json::string* name = stringMember(object, "name");
    devices.push_back({.ID = std::string(*id),
                       .Name = std::string(name != nullptr && !name->empty() ? *name : *id),
                       .OS = stringOrEmpty(object, "os"),
                       .Status = stringOrEmpty(object, "observed_status"),
                       .SSH = truthy(object.if_contains("ssh_enabled")),
                       .RDP = truthy(object.if_contains("rdp_enabled"))});
  }
  return devices;
}

// Reads a flag leniently, since the Controller may send it as a bool, string or number.
bool truthy(const boost::json::value* value) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case boost::json::kind::bool_:
      return value->get_bool();
    case boost::json::kind::string:
      // Only "1" or "true" in any case count: "1.0", "yes" and " true" with its leading space are
      // all false.
      return value->get_string() == "1" || ascii::EqualFold(value->get_string(), "true");
    case boost::json::kind::int64:
      return value->get_int64() != 0;
    case boost::json::kind::uint64:
      return value->get_uint64() != 0;
    case boost::json::kind::double_:
      // Any non-zero double counts, so 0.5 is true while 0.0 is false.
      return value->get_double() != 0;
    // Null, arrays and objects are false, so [true] and {"on":true} do not enable anything.
    default:
      return false;
  }
}

}  // namespace kelto::webui
