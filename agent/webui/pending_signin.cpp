// Stand-ins for the server core's answer writers, so that this branch links on its own.
// Removed when the core's own definitions arrive.

#include "agent/webui/server.h"

namespace kelto::webui {

HttpResponse Server::writeJSON(http::status status, std::string json_body) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(json_body) + "\n";
  response.prepare_payload();
  return response;
}

HttpResponse Server::writeErr(http::status status, std::string_view message) {
  std::string body = "{\"error\":";
  json::AppendString(body, message);
  return writeJSON(status, body + "}");
}

}  // namespace kelto::webui
