#pragma once

// A Gateway for the tunnel's tests: TLS on 127.0.0.1 with the test PKI's server certificate,
// a client certificate from the same CA required, and the yamux server role over it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "agent/base/error.h"
#include "agent/httpc/testkit/test_pki.h"
#include "agent/pki/pem_certs.h"
#include "agent/tunnel/credentials.h"
#include "yamux/session.h"

namespace kelto::tunnel::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Runs `io` until `task` has ended and returns its result; other work (the sessions' loops)
// stays queued for the next call.
template <class T>
T Await(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
  std::exception_ptr failure;
  bool done = false;
  auto run = [&]() -> asio::awaitable<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      result.emplace(co_await std::move(task));
    }
  };
  asio::co_spawn(io, run(), [&](std::exception_ptr e) {
    failure = e;
    done = true;
  });
  io.restart();
  while (!done && io.run_one() > 0) {
  }
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// The test PKI's client certificate as the agent presents it, and its CA as the only root.
inline ClientCertificate ClientOf(const httpc::testkit::TestPki& pki) {
  return *ParseClientCertificate(pki.client_cert_pem, pki.client_key_pem);
}
inline RootPool RootsOf(const httpc::testkit::TestPki& pki) {
  return pki::ParsePemCertificates(pki.ca_cert_pem);
}

class TestGateway {
 public:
  TestGateway(asio::any_io_executor executor, const httpc::testkit::TestPki& pki)
      : context_(asio::ssl::context::tls_server),
        acceptor_(executor, {asio::ip::make_address("127.0.0.1"), 0}) {
    context_.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    context_.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
    context_.add_certificate_authority(asio::buffer(pki.ca_cert_pem));
    context_.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert);
  }

  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  // The next agent's session, once its TLS handshake has passed.
  asio::awaitable<Result<std::shared_ptr<yamux::Session>>> Accept() {
    auto [accept_ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (accept_ec) co_return Fail(Error::FromCode(accept_ec));
    asio::ssl::stream<tcp::socket> stream(std::move(socket), context_);
    auto [handshake_ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                          asio::as_tuple(asio::use_awaitable));
    if (handshake_ec) co_return Fail(Error::FromCode(handshake_ec));
    co_return yamux::Session::Server(std::move(stream));
  }

 private:
  asio::ssl::context context_;
  tcp::acceptor acceptor_;
};

}  // namespace kelto::tunnel::test
