// The /ws route of the server: tickets, sign-in, the upgrade and run-once mode, over loopback.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <string>

#include "agent/base/json.h"
#include "agent/ipc/dial.h"
#include "agent/ipc/message.h"
#include "agent/ipc/server.h"
#include "agent/webui/bridge.h"
#include "agent/webui/server.h"
#include "tests/support/temp_dir.h"

namespace kelto::webui {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
// Each awaited operation hands back its error code in a tuple instead of throwing, so a failed
// accept, read or handshake only ends that coroutine rather than escaping into the detached spawn.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What a browser sees of one request on /ws.
struct Outcome {
  // Stays 0 when no answer was read at all, for example when the connection failed before the
  // server replied.
  unsigned status = 0;  // 101 once upgraded
  std::string body;
  bool has_allow = false;
  // Binary frames are read and dropped; only text frames are kept, in arrival order.
  std::vector<std::string> texts;  // the session's text messages after an upgrade
};

class BridgeServerTest : public ::testing::Test {
 protected:
  // Options.Once turns on run-once mode, which the last test relies on; the dial captures
  // ipc_path_ by value, and that member is already built before SetUp runs.
  void SetUp() override {
    Options options;
    options.Dial = [path = ipc_path_] { return ipc::Dial(path); };
    options.Once = true;
    auto server = Server::New(std::move(options));
    // An ASSERT in SetUp ends the test here, with server_ still null, when the server cannot be
    // built.
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
  }

  // Writes the session token directly into the server under its mutex instead of going through
  // /api/login.
  void SignIn(std::string token) {
    std::lock_guard lock(server_->mu_);
    server_->token_ = std::move(token);
  }
  // Empties the server's ticket map under the same mutex, which is what signing out does to
  // tickets.
  void VoidTickets() {
    std::lock_guard lock(server_->mu_);
    server_->tickets_.clear();
  }
  // Mints through the server's own ticket code, so the tests see real tickets.
  std::string Mint() { return server_->mintTicket().value(); }

  // One connection to handleWS; after an upgrade the page sends `start` and reads to the end.
  Outcome Request(http::verb method, std::string target, std::string start = "") {
    // The server's own io_context, so handleWS, the page and the server's other tasks such as
    // shutdown_ all run on one thread.
    asio::io_context& io = server_->io_;
    // Port 0 lets the kernel pick a free port, which is read back before the acceptor is moved
    // into serveOne.
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    Outcome outcome;
    asio::co_spawn(io, serveOne(server_.get(), std::move(acceptor)), asio::detached);
    asio::co_spawn(io, browse(port, method, std::move(target), std::move(start), &outcome),
                   asio::detached);
    // A run that ended because it ran out of work leaves the context stopped; without restart a
    // second Request in the same test, as ATicketOpensOneTerminalOnce makes four, would run
    // nothing.
    io.restart();
    // Returns once both detached coroutines have finished, or after 30 s; outcome is complete only
    // in the first case.
    io.run_for(30s);
    return outcome;
  }

  // Accepts exactly one connection and calls handleWS directly, so the host and origin guards and
  // the route table of serveConnection are not part of these tests.
  static asio::awaitable<void> serveOne(Server* server, tcp::acceptor acceptor) {
    auto [failed, socket] = co_await acceptor.async_accept(kTuple);
    if (failed) co_return;
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    HttpRequest request;
    auto [unread, n] = co_await http::async_read(stream, buffer, request, kTuple);
    if (unread) co_return;
    // The stream and the parsed request are moved into handleWS, which owns the connection from
    // here on.
    co_await server->handleWS(std::move(stream), std::move(request));
  }

  static asio::awaitable<void> browse(unsigned short port, http::verb method, std::string target,
                                      std::string start, Outcome* outcome) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    // Any method other than GET goes out as a plain HTTP/1.1 request (the 11), since a WebSocket
    // handshake is always a GET.
    if (method != http::verb::get) {
      beast::tcp_stream stream(co_await asio::this_coro::executor);
      co_await stream.async_connect(at, asio::use_awaitable);
      HttpRequest request(method, target, 11);
      request.set(http::field::host, "127.0.0.1");
      co_await http::async_write(stream, request, kTuple);
      co_await readAnswer(stream, outcome);
      co_return;
    }
    WebSocket ws(co_await asio::this_coro::executor);
    co_await beast::get_lowest_layer(ws).async_connect(at, asio::use_awaitable);
    websocket::response_type answer;
    // The overload that takes a response fills answer even when the upgrade is refused, so a 401
    // keeps its status and body.
    auto [refused] = co_await ws.async_handshake(answer, "127.0.0.1", target, kTuple);
    outcome->status = answer.result_int();
    outcome->body = answer.body();
    outcome->has_allow = answer.count(http::field::allow) > 0;
    if (refused) co_return;
    // The start message goes out as one text frame; with the default empty start an empty text
    // frame is sent.
    ws.text(true);
    co_await ws.async_write(asio::buffer(start), kTuple);
    // Reads until any error, a normal close frame included, so the loop covers the whole session.
    for (;;) {
      beast::flat_buffer buffer;
      auto [failed, n] = co_await ws.async_read(buffer, kTuple);
      if (failed) co_return;
      if (ws.got_text()) outcome->texts.push_back(beast::buffers_to_string(buffer.data()));
    }
  }

  // Read errors are ignored; the outcome holds whatever the response object contains afterwards.
  static asio::awaitable<void> readAnswer(beast::tcp_stream& stream, Outcome* outcome) {
    beast::flat_buffer buffer;
    HttpResponse response;
    co_await http::async_read(stream, buffer, response, kTuple);
    outcome->status = response.result_int();
    outcome->body = response.body();
    outcome->has_allow = response.count(http::field::allow) > 0;
  }

  // A daemon whose sessions start and end at once; it stops with the server.
  void ServeShortSessions() {
    asio::io_context& io = server_->io_;
    // Shared because both the IPC listener and stopWith hold it.
    auto stop = std::make_shared<OneShot>(io.get_executor());
    // A capture-less lambda around a free coroutine, so nothing it refers to can go out of scope
    // while the coroutine runs.
    const ipc::Handler handler = [](ipc::Conn& conn, ipc::Request) { return startAndEnd(conn); };
    asio::co_spawn(io, ipc::Serve(ipc_path_, handler, stop), asio::detached);
    // Ties the daemon's listener to the server's stop, so the listener ends with the server and
    // the run can finish.
    asio::co_spawn(io, stopWith(server_.get(), stop), asio::detached);
  }

  // Answers OK with session "s1" and returns straight away; the test expects the page to see
  // "session ended" right after "started".
  static asio::awaitable<void> startAndEnd(ipc::Conn& conn) {
    const ipc::Response ok{.OK = true, .SessionID = "s1"};
    co_await ipc::WriteResponse(conn, ok);
  }

  static asio::awaitable<void> stopWith(Server* server, std::shared_ptr<OneShot> stop) {
    co_await server->shutdown_.Wait();
    stop->Fire();
  }

  // temp_ must be declared before ipc_path_, whose initializer uses it; members are built in
  // declaration order.
  test::TempDir temp_;
  std::string ipc_path_ = (temp_ / "agent.sock").string();
  std::unique_ptr<Server> server_;
};

namespace {

const std::string kBadTicket = "{\"error\":\"missing, expired or already-used ticket\"}\n";
const std::string kBadName =
    R"({"type":"error","message":"a device and a valid OS username are required"})";
// The trailing space in the username fails the name check, so these sessions end with kBadName
// before any dial, and no daemon is needed.
const std::string kBadStart =
    R"({"type":"start","deviceId":"d1","username":"alice ","cols":80,"rows":24})";

// POST with a valid ticket and no sign-in still gets 405, and without an Allow header, so the
// method is refused before the ticket or the sign-in is checked.
TEST_F(BridgeServerTest, OnlyGetIsAnswered) {
  const Outcome outcome = Request(http::verb::post, "/ws?ticket=" + Mint());
  EXPECT_EQ(outcome.status, 405u);
  EXPECT_EQ(outcome.body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_FALSE(outcome.has_allow);
}

TEST_F(BridgeServerTest, ATicketOpensOneTerminalOnce) {
  SignIn("tok");
  // No ticket and an unknown ticket get the same 401 body.
  EXPECT_EQ(Request(http::verb::get, "/ws").body, kBadTicket);
  EXPECT_EQ(Request(http::verb::get, "/ws?ticket=made-up").body, kBadTicket);

  const std::string ticket = Mint();
  // The ticket is spent by the upgrade even though the session then fails on its start message, so
  // the second use at the next step is refused.
  const Outcome first = Request(http::verb::get, "/ws?ticket=" + ticket, kBadStart);
  EXPECT_EQ(first.status, 101u);
  EXPECT_EQ(first.texts, std::vector<std::string>{kBadName});

  const Outcome again = Request(http::verb::get, "/ws?ticket=" + ticket, kBadStart);
  EXPECT_EQ(again.status, 401u);
  EXPECT_EQ(again.body, kBadTicket);
}

TEST_F(BridgeServerTest, SignedOutSpendsTheTicket) {
  const std::string ticket = Mint();
  // Refused for not being signed in, yet the ticket is spent all the same, as the signed-in retry
  // below shows.
  const Outcome signed_out = Request(http::verb::get, "/ws?ticket=" + ticket);
  EXPECT_EQ(signed_out.status, 401u);
  EXPECT_EQ(signed_out.body, "{\"error\":\"not signed in\"}\n");
  SignIn("tok");
  EXPECT_EQ(Request(http::verb::get, "/ws?ticket=" + ticket).body, kBadTicket);
}

TEST_F(BridgeServerTest, SignOutVoidsEarlierTickets) {
  SignIn("tok");
  const std::string ticket = Mint();
  VoidTickets();  // what signing out does to the map
  EXPECT_EQ(Request(http::verb::get, "/ws?ticket=" + ticket).body, kBadTicket);
}

// The daemon ends each session at once, so the only live session is also the last, and run-once
// mode stops the server.
TEST_F(BridgeServerTest, RunOnceStopsTheServerAfterTheLastSession) {
  SignIn("tok");
  ServeShortSessions();
  const Outcome session = Request(http::verb::get, "/ws?ticket=" + Mint(),
                                  R"({"type":"start","deviceId":"d1","username":"alice"})");
  EXPECT_EQ(session.texts,
            (std::vector<std::string>{R"({"type":"started"})",
                                      R"({"type":"closed","reason":"session ended"})"}));
  // The run above lasts until the server's stop has ended the daemon too.
  EXPECT_EQ(server_->Done().wait_for(0s), std::future_status::ready);
}

// Only checks length and alphabet: 32 characters drawn from letters, digits, '-' and '_'.
TEST_F(BridgeServerTest, TicketsAreThirtyTwoUrlSafeCharacters) {
  const std::string ticket = Mint();
  EXPECT_EQ(ticket.size(), 32u);
  EXPECT_EQ(
      ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

}  // namespace
}  // namespace kelto::webui
