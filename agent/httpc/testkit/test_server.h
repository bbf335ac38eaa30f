#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto::httpc::testkit {

// Answers HTTP requests on 127.0.0.1 (over TLS when given an identity), one connection at a
// time on a thread of its own, one request per connection, and keeps each request's raw bytes.
class TestServer {
 public:
  // Raw request (head and body) in, raw answer out.
  using Handler = std::function<std::string(const std::string& request)>;
  struct TlsIdentity {
    std::string cert_chain_pem;
    std::string key_pem;
  };

  explicit TestServer(Handler handler, std::optional<TlsIdentity> tls = std::nullopt);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string url() const;
  std::vector<std::string> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A raw request taken apart: "POST /path HTTP/1.1", its header lines in order, its body.
struct SplitRequest {
  std::string request_line;
  std::vector<std::string> headers;
  std::string body;
};
SplitRequest Split(const std::string& request);

// A complete HTTP/1.1 answer with Content-Length and "Connection: close"; each line of
// `extra_headers` ends in "\r\n".
std::string HttpResponse(int status, std::string_view body, std::string_view extra_headers = "");

}  // namespace kelto::httpc::testkit
