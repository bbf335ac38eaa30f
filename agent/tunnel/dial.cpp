/*
 * Opens the agent's connection to the Gateway. It splits the host:port address and builds a client
 * TLS context that trusts only the given roots and presents the agent's certificate. It then sets
 * on the stream the server name or IP address the certificate must match, resolves, connects and
 * handshakes under one deadline, and starts a yamux client session over the TLS stream.
 * expectServer has to run before the handshake, because it sets what the peer verification checks.
 * Failures before the yamux start carry the "tunnel: dial gateway" prefix.
 */
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/base/limits.h"
#include "agent/tunnel/tunnel.h"

namespace kelto::tunnel {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using TlsStream = ssl::stream<tcp::socket>;

// The two halves of an address; the port stays text because the resolver takes a service string.
struct HostPort {
  std::string host;
  std::string port;
};

// The host is everything before the last colon, without the brackets of an IPv6 literal.
Result<HostPort> splitAddress(const std::string& address) {
  // Searching from the right keeps an IPv6 literal's inner colons in the host: "[::1]:443" splits
  // into "[::1]" and "443".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(fmt::format("address {}: missing port in address", address));
  }
  std::string host = address.substr(0, colon);
  // Brackets are removed only as a pair around the whole host, so "[::1]" becomes "::1" and a lone
  // bracket stays.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty port, as in "host:", is not rejected here and goes to the resolver as it is.
  return HostPort{std::move(host), address.substr(colon + 1)};
}

Result<ssl::context> tlsContext(const RootPool& roots, const ClientCertificate& certificate) {
  ssl::context context(ssl::context::tls_client);
  SSL_CTX* ctx = context.native_handle();
  // Only the given roots: the store starts empty and the system's paths are never loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const ossl::Cert& root : roots) X509_STORE_add_cert(store, root.get());
  // TLS 1.2 is the lowest version offered, and the leaf and its key must both load or the dial
  // stops before any network traffic.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx, certificate.leaf()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, certificate.key.get()) != 1) {
    return Fail("tls: load the agent certificate");
  }
  // The loop starts at index 1, so the chain's first entry is never added as an extra certificate;
  // a chain of one entry or none adds nothing.
  for (std::size_t i = 1; i < certificate.chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, certificate.chain[i].get()) != 1) {
      return Fail("tls: load the agent certificate chain");
    }
  }
  // With verify_peer the handshake fails when the server's chain does not verify against the
  // store, or does not match the name or IP that expectServer sets.
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

// The server name to check: an IP address against the certificate's IP addresses, a name
// against its DNS names and sent as SNI.
Status expectServer(TlsStream& stream, const std::string& host) {
  SSL* ssl = stream.native_handle();
  boost::system::error_code not_ip;
  // The error code serves only as the test: success means the host is an IPv4 or IPv6 literal.
  asio::ip::make_address(host, not_ip);
  const bool ok = not_ip ? SSL_set1_host(ssl, host.c_str()) == 1 &&
                               SSL_set_tlsext_host_name(ssl, host.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  if (!ok) return Fail(fmt::format("tls: bad server name {}", host));
  return {};
}

// The handshake's failure, with the certificate check's own reason when that was the cause.
Error handshakeError(TlsStream& stream, const boost::system::error_code& ec) {
  // The verify result survives a failed handshake, so a certificate failure is reported with
  // OpenSSL's own reason instead of a bare TLS error code.
  const long verify = SSL_get_verify_result(stream.native_handle());
  if (verify != X509_V_OK) {
    return Error(fmt::format("tls: failed to verify certificate: {}",
                             X509_verify_cert_error_string(verify)));
  }
  return Error::Wrap("tls: handshake", Error::FromCode(ec));
}

// Resolve, connect and handshake form one awaitable, so Dial can race all three against a single
// timer, which cancels whichever step is running when it wins.
asio::awaitable<Status> connectAndHandshake(TlsStream& stream, const std::string& address,
                                            const HostPort& target) {
  tcp::resolver resolver(stream.get_executor());
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(
      target.host, target.port, asio::as_tuple(asio::use_awaitable));
  if (resolve_ec) {
    co_return Fail(
        Error::Wrap(fmt::format("dial tcp: lookup {}", target.host), Error::FromCode(resolve_ec)));
  }
  // async_connect tries each resolved endpoint in turn and reports the last failure when none
  // accepts.
  auto [connect_ec, endpoint] = co_await asio::async_connect(stream.next_layer(), endpoints,
                                                             asio::as_tuple(asio::use_awaitable));
  if (connect_ec) {
    co_return Fail(
        Error::Wrap(fmt::format("dial tcp {}: connect", address), Error::FromCode(connect_ec)));
  }
  // A failure to turn on keep-alive is ignored, and the dial goes on without it.
  boost::system::error_code ignored;
  stream.next_layer().set_option(tcp::socket::keep_alive(true), ignored);
  auto [handshake_ec] = co_await stream.async_handshake(ssl::stream_base::client,
                                                        asio::as_tuple(asio::use_awaitable));
  if (handshake_ec) co_return Fail(handshakeError(stream, handshake_ec));
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<yamux::Session>>> Dial(
    std::string address, const RootPool& roots, const ClientCertificate& certificate) {
  using namespace asio::experimental::awaitable_operators;
  // The tests match the prefix added here in full.
  auto dialFailed = [](Error cause) { return Fail("tunnel: dial gateway", std::move(cause)); };

  // The address and the context are checked before any socket exists, so "gateway.invalid" fails
  // without network I/O.
  Result<HostPort> target = splitAddress(address);
  if (!target) co_return dialFailed(std::move(target.error()));
  Result<ssl::context> context = tlsContext(roots, certificate);
  if (!context) co_return dialFailed(std::move(context.error()));
  const auto executor = co_await asio::this_coro::executor;
  TlsStream stream(executor, *context);
  if (Status named = expectServer(stream, target->host); !named) {
    co_return dialFailed(std::move(named.error()));
  }

  // The timer starts before the lookup, so lookup, connect and handshake share one
  // kGatewayDialTimeout budget.
  asio::steady_timer deadline(executor, limits::kGatewayDialTimeout);
  auto outcome = co_await (connectAndHandshake(stream, address, *target) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 1) co_return dialFailed(Error(fmt::format("{}: i/o timeout", address)));
  if (Status& reached = std::get<0>(outcome); !reached) {
    co_return dialFailed(std::move(reached.error()));
  }

  // The session takes the TLS stream by move, with a default-constructed Config.
  auto session = yamux::Session::Client(std::move(stream), yamux::Config{});
  if (!session) co_return Fail("tunnel: yamux client handshake", std::move(session.error()));
  co_return std::move(*session);
}

}  // namespace kelto::tunnel
