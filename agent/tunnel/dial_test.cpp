/*
 * Tests Dial against an in-process gateway on 127.0.0.1. The cases are a full dial with one framed
 * message across the session, name checking by DNS name against IP address, refusal in each
 * direction when the CAs differ, and failures for a closed port, a missing port and a silent peer.
 * Each test drives one io_context through test::Await and runs the dial and the gateway's accept
 * together with &&. Each test that creates sessions ends with CloseAll, which closes them so their
 * loops can finish.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/tunnel/test_gateway.h"
#include "agent/tunnel/tunnel.h"
#include "tunnelwire/frame.h"
#include "yamux/asio_stream.h"

namespace kelto::tunnel {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using httpc::testkit::MakeTestPki;
using httpc::testkit::TestPki;
using test::tcp;
using test::TestGateway;

// Both ends' results are kept even on failure, so a test can check which side refused.
struct DialOutcome {
  Result<std::shared_ptr<yamux::Session>> agent;
  Result<std::shared_ptr<yamux::Session>> gateway;
};

// Dials `address` (the gateway's own when empty) while the gateway accepts one connection.
DialOutcome DialAndAccept(asio::io_context& io, TestGateway& gateway, const TestPki& agent_pki,
                          std::string address = "") {
  if (address.empty()) address = gateway.address();
  const RootPool roots = test::RootsOf(agent_pki);
  const ClientCertificate certificate = test::ClientOf(agent_pki);
  auto both = [&]() -> asio::awaitable<DialOutcome> {
    // && waits for both; a failed Result is a value, not an exception, so both results come back
    // even when one side refuses.
    auto [agent, accepted] = co_await (Dial(address, roots, certificate) && gateway.Accept());
    co_return DialOutcome{std::move(agent), std::move(accepted)};
  };
  return test::Await(io, both());
}

void CloseAll(asio::io_context& io, const DialOutcome& outcome) {
  auto close = [&]() -> asio::awaitable<void> {
    // Only ends that opened a session are closed; a failed end holds an error and no session.
    for (const auto* end : {&outcome.agent, &outcome.gateway}) {
      if (end->has_value()) co_await (**end)->Close();
    }
  };
  test::Await(io, close());
  // restart clears any stopped state left by Await's loop, so run can drain the sessions'
  // remaining handlers before io is destroyed.
  io.restart();
  io.run();
}

TEST(TunnelDial, BothEndsAuthenticateAndTheSessionCarriesFrames) {
  const TestPki pki = MakeTestPki();
  asio::io_context io;
  TestGateway gateway(io.get_executor(), pki);
  DialOutcome dialled = DialAndAccept(io, gateway, pki);
  ASSERT_TRUE(dialled.agent) << dialled.agent.error().message();
  ASSERT_TRUE(dialled.gateway) << dialled.gateway.error().message();

  // The agent opens and writes before the gateway accepts, all on one io_context, so the frame has
  // to wait at the gateway's end until it is read.
  auto exchange = [&]() -> asio::awaitable<Result<std::string>> {
    auto opened = co_await (*dialled.agent)->Open();
    if (!opened) co_return Fail(opened.error());
    yamux::AsioStream out(*opened, io.get_executor());
    if (Status sent = co_await tunnelwire::writeFrameBody(out, R"({"type":"hello"})"); !sent) {
      co_return Fail(sent.error());
    }
    auto accepted = co_await (*dialled.gateway)->Accept();
    if (!accepted) co_return Fail(accepted.error());
    yamux::AsioStream in(*accepted, io.get_executor());
    co_return co_await tunnelwire::ReadRawFrame(in);
  };
  Result<std::string> frame = test::Await(io, exchange());
  ASSERT_TRUE(frame) << frame.error().message();
  // ReadRawFrame yields the frame body alone, so it equals the JSON text written.
  EXPECT_EQ(*frame, R"({"type":"hello"})");
  CloseAll(io, dialled);
}

TEST(TunnelDial, TheServerNameComesFromTheAddress) {
  // With "DNS:localhost" the test expects the dial by name to pass and the dial to the gateway's
  // IP address to fail.
  const TestPki pki = MakeTestPki("DNS:localhost");
  asio::io_context io;
  TestGateway gateway(io.get_executor(), pki);
  // The substring keeps the colon, for example ":41234", so "localhost" + port is a full address.
  const std::string port = gateway.address().substr(gateway.address().rfind(':'));
  DialOutcome by_name = DialAndAccept(io, gateway, pki, "localhost" + port);
  EXPECT_TRUE(by_name.agent) << by_name.agent.error().message();
  CloseAll(io, by_name);

  // An IP address must be among the certificate's IP addresses; its name does not stand in.
  DialOutcome by_ip = DialAndAccept(io, gateway, pki);
  ASSERT_FALSE(by_ip.agent);
  EXPECT_EQ(by_ip.agent.error().message(),
            "tunnel: dial gateway: tls: failed to verify certificate: IP address mismatch");
  CloseAll(io, by_ip);
}

TEST(TunnelDial, AGatewayOutsideTheAgentsCAIsRefused) {
  // Two calls give two unrelated CAs, so the gateway's chain ends in a root the agent does not
  // hold.
  const TestPki agent_pki = MakeTestPki();
  const TestPki other = MakeTestPki();
  asio::io_context io;
  TestGateway gateway(io.get_executor(), other);
  DialOutcome dialled = DialAndAccept(io, gateway, agent_pki);
  ASSERT_FALSE(dialled.agent);
  EXPECT_EQ(dialled.agent.error().message(),
            "tunnel: dial gateway: tls: failed to verify certificate: self-signed certificate in "
            "certificate chain");
  // The agent aborts the handshake, so the gateway's Accept fails as well.
  EXPECT_FALSE(dialled.gateway);
  CloseAll(io, dialled);
}

TEST(TunnelDial, TheGatewayRefusesAnAgentCertificateFromAnotherCA) {
  TestPki agent_pki = MakeTestPki();
  const TestPki gateway_pki = MakeTestPki();
  // The agent trusts the gateway, but its own certificate comes from elsewhere.
  agent_pki.ca_cert_pem = gateway_pki.ca_cert_pem;
  asio::io_context io;
  TestGateway gateway(io.get_executor(), gateway_pki);
  DialOutcome dialled = DialAndAccept(io, gateway, agent_pki);
  // The gateway always refuses; only the agent's outcome depends on the TLS version negotiated.
  ASSERT_FALSE(dialled.gateway);
  // With TLS 1.3 the agent's handshake is over before the gateway has judged its certificate:
  // then the refusal ends the session instead.
  if (dialled.agent) {
    // An error from Wait shows that the gateway's refusal ended the session after the agent's
    // handshake had already finished.
    Status ended = test::Await(io, (*dialled.agent)->Wait());
    EXPECT_FALSE(ended);
  }
  CloseAll(io, dialled);
}

TEST(TunnelDial, UnreachableAndMalformedAddressesFailAsDialErrors) {
  const TestPki pki = MakeTestPki();
  asio::io_context io;
  std::uint16_t closed_port;
  {
    // Binding port 0 picks a free port; the acceptor closes at the end of the block, so connecting
    // to that port is expected to be refused.
    tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(closed_port),
       "tunnel: dial gateway: dial tcp 127.0.0.1:" + std::to_string(closed_port) +
           ": connect: connection refused"},
      {"gateway.invalid", "tunnel: dial gateway: address gateway.invalid: missing port in address"},
  };
  const RootPool roots = test::RootsOf(pki);
  const ClientCertificate certificate = test::ClientOf(pki);
  for (const auto& c : cases) {
    auto dialled = test::Await(io, Dial(c.address, roots, certificate));
    ASSERT_FALSE(dialled) << c.address;
    EXPECT_EQ(dialled.error().message(), c.error);
  }
}

TEST(TunnelDial, AGatewayThatNeverAnswersTheHandshakeTimesOut) {
  const TestPki pki = MakeTestPki();
  asio::io_context io;
  // The listener accepts TCP but never speaks TLS, so the connect succeeds and the handshake waits
  // until kGatewayDialTimeout ends it.
  tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  // The connection is taken and held, never answered.
  tcp::socket held(io);
  // The accepted socket is never read or written; holding it keeps the connection open until the
  // timeout.
  silent.async_accept(held, [](boost::system::error_code) {});
  auto dialled = test::Await(io, Dial(address, test::RootsOf(pki), test::ClientOf(pki)));
  ASSERT_FALSE(dialled);
  EXPECT_EQ(dialled.error().message(), "tunnel: dial gateway: " + address + ": i/o timeout");
}

}  // namespace
}  // namespace kelto::tunnel
