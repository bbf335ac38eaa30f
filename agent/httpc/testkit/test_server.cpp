/*
 * Runs a loopback HTTP or HTTPS server on one background thread that serves one connection at a
 * time. For each connection it accepts, completes a TLS handshake when configured, reads one
 * request head plus the body its Content-Length announces, records the raw text under a mutex,
 * writes back the handler's reply and drops the connection. The destructor stops the thread by
 * setting a flag and connecting once to wake the blocked accept. Split and HttpResponse parse
 * requests and build replies in the raw form the tests compare.
 */
#include "agent/httpc/testkit/test_server.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent/base/ascii.h"

namespace kelto::httpc::testkit {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The Content-Length of a request head, 0 when absent.
size_t contentLength(std::string_view head) {
  const std::string lower = ascii::ToLower(std::string(head));
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  // 17 is the length of the match, so strtoul starts at the value and skips its leading spaces:
  // "\r\ncontent-length: 5000" gives 5000.
  return std::strtoul(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

struct TestServer::Impl {
  Handler handler;
  asio::io_context io;
  // Port 0 lets the kernel choose; members initialize in declaration order, so `port` can read the
  // acceptor bound above it.
  tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::optional<asio::ssl::context> tls;
  std::uint16_t port = acceptor.local_endpoint().port();
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::vector<std::string> requests;
  std::thread thread;

  void serve() {
    for (;;) {
      tcp::socket socket(io);
      boost::system::error_code ec;
      acceptor.accept(socket, ec);
      // An accept error or the destructor's wake-up connection ends the loop.
      if (ec || stopping) return;
      if (!tls) {
        exchange(socket);
        continue;
      }
      asio::ssl::stream<tcp::socket&> stream(socket, *tls);
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) exchange(stream);  // a client that refuses our certificate just goes away
    }
  }

  template <class Stream>
  void exchange(Stream& stream) {
    std::string request;
    boost::system::error_code ec;
    size_t head_size = asio::read_until(stream, asio::dynamic_buffer(request), "\r\n\r\n", ec);
    if (ec) return;
    // read_until may read past the blank line, so only the rest is fetched: a 120-byte head
    // announcing 5000 with 2000 body bytes already read needs 3000 more.
    size_t wanted = head_size + contentLength(std::string_view(request).substr(0, head_size));
    if (request.size() < wanted) {
      asio::read(stream, asio::dynamic_buffer(request),
                 asio::transfer_exactly(wanted - request.size()), ec);
    }
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
    }
    // The connection closes when the socket goes out of scope at the end of serve's loop pass.
    asio::write(stream, asio::buffer(handler(request)), ec);
  }
};

TestServer::TestServer(Handler handler, std::optional<TlsIdentity> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    auto& ctx = impl_->tls.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ctx.use_certificate_chain(asio::buffer(tls->cert_chain_pem), ec);
    if (!ec) ctx.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "test server: %s\n", ec.message().c_str());
      std::abort();
    }
  }
  // Started last, so the thread sees the handler and TLS context already set.
  impl_->thread = std::thread([this] { impl_->serve(); });
}

TestServer::~TestServer() {
  impl_->stopping = true;
  // A connection of our own wakes the blocked accept, which then sees `stopping`.
  asio::io_context io;
  tcp::socket waker(io);
  boost::system::error_code ec;
  waker.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  // Waits for any exchange in progress, so a handler that is still blocked keeps the destructor
  // waiting.
  impl_->thread.join();
}

std::uint16_t TestServer::port() const { return impl_->port; }

std::string TestServer::url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", port());
}

std::vector<std::string> TestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

SplitRequest Split(const std::string& request) {
  SplitRequest split;
  size_t head_end = request.find("\r\n\r\n");
  std::string_view head = std::string_view(request).substr(0, head_end);
  split.body = head_end == std::string::npos ? "" : request.substr(head_end + 4);
  size_t line_end = head.find("\r\n");
  split.request_line = std::string(head.substr(0, line_end));
  // Each pass takes one line after the request line; the last one runs to the end of the head.
  while (line_end != std::string_view::npos) {
    head.remove_prefix(line_end + 2);
    line_end = head.find("\r\n");
    split.headers.emplace_back(head.substr(0, line_end));
  }
  return split;
}

std::string HttpResponse(int status, std::string_view body, std::string_view extra_headers) {
  // The reason phrase is always "Status", and each line in extra_headers must end with its own
  // CRLF.
  return fmt::format("HTTP/1.1 {} Status\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}",
                     status, body.size(), extra_headers, body);
}

}  // namespace kelto::httpc::testkit
