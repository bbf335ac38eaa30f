// The terminal bridge on real sockets: a Beast WebSocket client on loopback, and a fake daemon
// behind the real IPC listener that reads the start_session line, answers and streams.

#include "agent/webui/bridge.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <string>
#include <vector>

#include "agent/base/json.h"
#include "agent/ipc/dial.h"
#include "agent/ipc/message.h"
#include "agent/ipc/server.h"
#include "tests/support/temp_dir.h"

namespace kelto::webui {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the page saw: its messages in order ("text:..." / "binary:..."), then how it ended.
struct Seen {
  std::vector<std::string> texts;
  std::string output;  // all binary messages joined
  std::string first_output;
  bool closed_normally = false;
};

// The page's side of the socket.
class Page {
 public:
  explicit Page(WebSocket& ws) : ws_(ws) {}

  asio::awaitable<void> Text(std::string text) {
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), kTuple);
  }
  asio::awaitable<void> Binary(std::string bytes) {
    ws_.binary(true);
    co_await ws_.async_write(asio::buffer(bytes), kTuple);
  }
  // Reads until a text message arrives (binary ones are collected on the way); false at the
  // end of the connection.
  asio::awaitable<bool> NextText() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [failed, n] = co_await ws_.async_read(buffer, kTuple);
      if (failed) {
        seen.closed_normally = failed == websocket::error::closed &&
                               ws_.reason().code == websocket::close_code::normal &&
                               ws_.reason().reason.empty();
        co_return false;
      }
      const std::string data = beast::buffers_to_string(buffer.data());
      if (ws_.got_text()) {
        seen.texts.push_back(data);
        co_return true;
      }
      if (seen.output.empty()) seen.first_output = data;
      seen.output += data;
    }
  }
  asio::awaitable<void> ReadToEnd() {
    for (;;) {
      const bool more = co_await NextText();
      if (!more) co_return;
    }
  }

  Seen seen;

 private:
  WebSocket& ws_;
};

std::string startMessage(std::string device, std::string user, int cols = 80, int rows = 24) {
  return fmt::format(R"({{"type":"start","deviceId":{},"username":{},"cols":{},"rows":{}}})",
                     json::Marshal(device), json::Marshal(user), cols, rows);
}

class BridgeTest : public ::testing::Test {
 protected:
  using Daemon = std::function<asio::awaitable<void>(ipc::Conn&, ipc::Request)>;

  // Serves one WebSocket with RunBridgeSession and runs `page` against it; the fake daemon
  // `daemon` (when given) answers every IPC connection. Returns once all has ended.
  void Run(Daemon daemon, std::function<asio::awaitable<void>(Page&)> page) {
    if (daemon) {
      asio::co_spawn(
          io_,
          [this, daemon]() -> asio::awaitable<void> {
            auto served = co_await ipc::Serve(
                ipc_path_,
                [this, daemon](ipc::Conn& conn, ipc::Request request) -> asio::awaitable<void> {
                  requests_.push_back(request);
                  co_await daemon(conn, std::move(request));
                },
                ipc_stop_);
            EXPECT_TRUE(served) << served.error().message();
          },
          asio::detached);
    }
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    bool server_ended = false;
    bool page_ended = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [failed, socket] = co_await acceptor.async_accept(kTuple);
          if (failed) co_return;
          WebSocket ws(beast::tcp_stream(std::move(socket)));
          PrepareBridgeSocket(ws);
          auto [refused] = co_await ws.async_accept(kTuple);
          EXPECT_FALSE(refused);
          co_await RunBridgeSession(ws, env());
          server_ended = true;
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          WebSocket ws(io_);
          co_await beast::get_lowest_layer(ws).async_connect(
              tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
          co_await ws.async_handshake("127.0.0.1", "/ws", asio::use_awaitable);
          Page client(ws);
          co_await page(client);
          seen_ = client.seen;
          page_ended = true;
        },
        asio::detached);
    // Generous: a wait for an event, never a measure of speed.
    asio::steady_timer give_up(io_, 60s);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            give_up.expires_after(10ms);
            co_await give_up.async_wait(kTuple);
            if ((server_ended && page_ended) || std::chrono::steady_clock::now() > deadline_) {
              ipc_stop_->Fire();
              io_.stop();
              co_return;
            }
          }
        },
        asio::detached);
    io_.run();
    EXPECT_TRUE(server_ended) << "the session did not end";
    EXPECT_TRUE(page_ended) << "the page did not see the end";
  }

  BridgeEnv env() {
    return BridgeEnv{
        .Dial = [this] { return ipc::Dial(ipc_path_); },
        .IdleTimeout = idle_timeout_,
        .Shutdown = &shutdown_,
        .Live = &live_,
        .EverLive = &ever_live_,
        .Touch = [this] { ++touches_; },
        .Logf = [this](const std::string& line) { log_.push_back(line); },
        .Call = [this](ipc::Request request) -> asio::awaitable<Result<ipc::Response>> {
          auto conn = co_await ipc::Dial(ipc_path_);
          if (!conn) co_return Fail(conn.error());
          const std::string line = json::MarshalLine(request);
          co_await asio::async_write(*conn, asio::buffer(line), kTuple);
          auto read = co_await ipc::ReadValue(*conn, 1 << 20);
          if (!read) co_return Fail(read.error());
          ipc::Response response;
          if (auto s = json::Decode(read->value, response); !s) co_return Fail(s.error());
          co_return response;
        },
        .Once = [this] { ++once_calls_; },
        .Token = "the-token"};
  }

  // A daemon that accepts the session and then runs `stream` on the connection; resizes are
  // answered ok.
  static Daemon accepting(std::string first_bytes,
                          std::function<asio::awaitable<void>(ipc::Conn&)> stream) {
    return [first_bytes, stream](ipc::Conn& conn, ipc::Request request) -> asio::awaitable<void> {
      std::string answer = json::MarshalLine(ipc::Response{.OK = true, .SessionID = "s1"});
      if (request.Cmd != "start_session") {
        const ipc::Response ok{.OK = true};
        co_await ipc::WriteResponse(conn, ok);
        co_return;
      }
      answer += first_bytes;  // in the same write as the answer
      co_await asio::async_write(conn, asio::buffer(answer), kTuple);
      co_await stream(conn);
    };
  }

  static Daemon refusing(std::string why) {
    return [why](ipc::Conn& conn, ipc::Request) -> asio::awaitable<void> {
      const ipc::Response refusal{.Error = why};
      co_await ipc::WriteResponse(conn, refusal);
    };
  }

  asio::io_context io_{1};
  test::TempDir temp_;
  std::string ipc_path_ = (temp_ / "agent.sock").string();
  std::shared_ptr<OneShot> ipc_stop_ = std::make_shared<OneShot>(io_.get_executor());
  OneShot shutdown_{io_.get_executor()};
  std::chrono::nanoseconds idle_timeout_ = 15min;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + 60s;
  std::atomic<std::int32_t> live_{0};
  std::atomic<std::int32_t> ever_live_{0};
  int touches_ = 0;
  int once_calls_ = 0;
  std::vector<std::string> log_;
  std::vector<ipc::Request> requests_;
  Seen seen_;
};

TEST_F(BridgeTest, BadFirstMessagesEndBeforeTheDaemon) {
  const std::string kNeedDevice =
      R"({"type":"error","message":"a device and a valid OS username are required"})";
  const std::string kNeedStart =
      R"({"type":"error","message":"first message must be a start message"})";
  struct Case {
    std::string first;
    bool binary;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {startMessage("d1", "alice"), true, {}},
      {R"({"type":"resize","cols":80,"rows":24})", false, {kNeedStart}},
      {"not json", false, {kNeedStart}},
      {R"({"type":"Start","deviceId":"d1","username":"alice"})", false, {kNeedStart}},
      {R"({"type":"start","deviceId":"d1","username":"alice","cols":"80"})", false, {kNeedStart}},
      {R"({"type":"start","deviceId":"d1","username":"alice","cols":80.5})", false, {kNeedStart}},
      {startMessage("d1", std::string(129, 'a')), false, {kNeedDevice}},
      {startMessage("d1", "alice "), false, {kNeedDevice}},
      {startMessage("d1", "al\tice"), false, {kNeedDevice}},
      {startMessage("", "alice"), false, {kNeedDevice}},
      {startMessage(std::string(201, 'd'), "alice"), false, {kNeedDevice}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    io_.restart();
    Run(nullptr, [&](Page& page) -> asio::awaitable<void> {
      if (c.binary) {
        co_await page.Binary(c.first);
      } else {
        co_await page.Text(c.first);
      }
      co_await page.ReadToEnd();
    });
    EXPECT_EQ(seen_.texts, c.texts);
    EXPECT_TRUE(seen_.closed_normally);
    EXPECT_EQ(ever_live_.load(), 0);
  }
}

TEST_F(BridgeTest, DaemonNotRunning) {
  // 128 letters and a 200-byte device id pass the checks and reach the dial.
  Run(nullptr, [&](Page& page) -> asio::awaitable<void> {
    co_await page.Text(startMessage(std::string(200, 'd'), std::string(128, 'a')));
    co_await page.ReadToEnd();
  });
  ASSERT_EQ(seen_.texts.size(), 1u);
  EXPECT_TRUE(
      seen_.texts[0].starts_with(R"({"type":"error","message":"cannot reach keltoagentd: )"))
      << seen_.texts[0];
  EXPECT_TRUE(seen_.closed_normally);
}

}  // namespace
}  // namespace kelto::webui
