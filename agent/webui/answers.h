#pragma once

// The server's answers: JSON for the API, plain text for refusals and missing pages.

#include <string>
#include <string_view>

#include "agent/base/json.h"
#include "agent/webui/server.h"

namespace kelto::webui {

// An answer with `body` as its whole JSON text.
HttpResponse jsonAnswer(http::status status, std::string body);

// `value` as compact JSON and a line feed, typed "application/json".
template <class T>
HttpResponse writeJSON(http::status status, const T& value) {
  return jsonAnswer(status, json::MarshalLine(value));
}

// {"error": message}.
HttpResponse writeErr(http::status status, std::string_view message);

// `text` and a line feed as plain text that the browser must not sniff.
HttpResponse plainAnswer(http::status status, std::string_view text);

}  // namespace kelto::webui
