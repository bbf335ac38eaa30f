/*
 * Builds the web UI's HTTP/1.1 answers: raw JSON text, an error object marshalled through its
 * member table, and plain text with a trailing line feed, each with its content type set.
 */
#include "agent/webui/answers.h"

#include <tuple>

namespace kelto::webui {
namespace {

struct ErrorBody {
  std::string Error;
};

// The member table through which the json library writes ErrorBody, with Error under the key
// "error".
constexpr auto JsonMembers(const ErrorBody*) {
  return std::tuple{json::Always("error", &ErrorBody::Error)};
}

}  // namespace

HttpResponse jsonAnswer(http::status status, std::string body) {
  // Beast writes the HTTP version as a number, so 11 stands for HTTP/1.1.
  HttpResponse response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(body);
  return response;
}

HttpResponse writeErr(http::status status, std::string_view message) {
  return writeJSON(status, ErrorBody{std::string(message)});
}

HttpResponse plainAnswer(http::status status, std::string_view text) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set("X-Content-Type-Options", "nosniff");
  // One extra byte leaves room for the line feed added after the text.
  response.body().reserve(text.size() + 1);
  response.body().append(text).push_back('\n');
  return response;
}

}  // namespace kelto::webui
