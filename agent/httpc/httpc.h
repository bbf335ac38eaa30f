#pragma once

// A blocking HTTP(S) client over libcurl for the calls to the Controller. One Client may be
// shared by any number of threads: each request runs on an easy handle and connection of its
// own. Error texts name the method and URL but never a header or a body, which carry session
// tokens.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/base/error.h"

namespace kelto::httpc {

struct Options {
  // Bounds a whole request: connecting, following redirects and reading the body (0: no bound).
  std::chrono::milliseconds timeout{0};
  // PEM certificates trusted in addition to the system's roots (alone when the system's
  // roots cannot be loaded). Empty: the system's roots only.
  std::string extra_roots_pem{};
  bool min_tls12 = false;
  // False: no proxy at all, whatever the environment says.
  bool use_environment_proxy = true;
  // Bounds the answer's body: a longer one aborts the transfer (0: no bound).
  std::size_t max_body_bytes = 0;
};

struct Request {
  std::string method;
  std::string url;
  // Sent exactly as given, in this order; libcurl adds only Host and Content-Length.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct Response {
  long status = 0;
  std::string body;
  // Set when the status and headers arrived but the body could not be read in full; `body`
  // then holds what did arrive.
  std::optional<Error> read_error;
};

// A request whose URL parses as an absolute URL; a malformed one gives
// `parse "<url>": <reason>`.
Result<Request> NewRequest(std::string method, std::string url);

class Client {
 public:
  explicit Client(Options options);

  // Sends the request, follows up to 10 redirects (http and https only) and reads the whole
  // answer. Every HTTP status is a Response; a failure before the final answer's headers
  // (connection, TLS, time-out, an invalid header) gives `<METHOD> "<url>": <reason>`, and so
  // does a body over Options::max_body_bytes or one that memory cannot hold ("out of memory").
  Result<Response> Do(const Request& request) const;

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// How ReadCAFile's errors name the file, as each program's users know it.
struct CAFileTexts {
  std::string read_failed;  // wraps a read error: "<read_failed>: <cause>"
  std::string name;         // "<name> <path> has no valid PEM certificate"
};

// Reads a CA file and checks that it holds at least one PEM certificate; returns its text,
// ready for Options::extra_roots_pem.
Result<std::string> ReadCAFile(const std::string& path, const CAFileTexts& texts);

}  // namespace kelto::httpc
