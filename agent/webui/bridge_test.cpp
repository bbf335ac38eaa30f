// The terminal bridge on real sockets: a Beast WebSocket client on loopback, and a fake daemon
// behind the real IPC listener that reads the start_session line, answers and streams.

#include "agent/webui/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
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
// Errors come back in a tuple rather than as exceptions, so a failed read or write ends only the
// awaiting coroutine, and the tests check the outcome afterwards.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What the page saw: its messages in order ("text:..." / "binary:..."), then how it ended.
struct Seen {
  // Only the text messages are stored here, as their raw JSON and in arrival order.
  std::vector<std::string> texts;
  std::string output;  // all binary messages joined
  // Taken while output is still empty, so an empty first binary message lets the next one replace
  // it.
  std::string first_output;
  // True only when the read ended with Beast's closed error after a close frame with code 1000 and
  // no reason.
  bool closed_normally = false;
};

// The page's side of the socket.
class Page {
 public:
  // Holds a reference: the WebSocket must outlive the Page.
  explicit Page(WebSocket& ws) : ws_(ws) {}

  // The text or binary mode stays set on the stream, so each write sets it again; write errors are
  // dropped and show up as a failed read later.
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
        // Computed on every failed read, so it describes the last way the connection ended.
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
      // Binary data goes to output and never ends the loop; only a text message or a failure
      // returns.
      if (seen.output.empty()) seen.first_output = data;
      seen.output += data;
    }
  }
  // Keeps calling NextText, which collects binary output on the way, until the connection ends.
  asio::awaitable<void> ReadToEnd() {
    for (;;) {
      const bool more = co_await NextText();
      if (!more) co_return;
    }
  }

  // Public so Run can copy it into seen_ once the page coroutine finishes.
  Seen seen;

 private:
  WebSocket& ws_;
};

// json::Marshal quotes and escapes device and user, so names with tabs, spaces or 200 letters
// still make valid JSON; cols and rows go in as bare numbers, and the doubled braces are literal
// braces for fmt.
std::string startMessage(std::string device, std::string user, int cols = 80, int rows = 24) {
  return fmt::format(R"({{"type":"start","deviceId":{},"username":{},"cols":{},"rows":{}}})",
                     json::Marshal(device), json::Marshal(user), cols, rows);
}

class BridgeTest : public ::testing::Test {
 protected:
  using Daemon = std::function<asio::awaitable<void>(ipc::Conn&, ipc::Request)>;
  using Stream = std::function<asio::awaitable<void>(ipc::Conn&)>;

  // Serves one WebSocket with RunBridgeSession and runs `page` against it; the fake daemon
  // `daemon` (when given) answers every IPC connection. Returns once all has ended.
  void Run(Daemon daemon, std::function<asio::awaitable<void>(Page&)> page) {
    // A fresh stop for each Run, because looping tests call Run several times on one fixture.
    ipc_stop_ = std::make_shared<OneShot>(io_.get_executor());
    // Without a daemon nothing listens at ipc_path_, so every dial fails; DaemonNotRunning depends
    // on this, and the bad-first-message cases must end before any dial.
    if (daemon) {
      // Plain lambdas around free coroutines: a coroutine lambda's captures would not outlive
      // the std::function that holds it.
      const ipc::Handler handler = [this, daemon](ipc::Conn& conn, ipc::Request request) {
        // Records every request on any connection, the resizes sent through Call included, before
        // the fake daemon handles it.
        requests_.push_back(request);
        return daemon(conn, std::move(request));
      };
      // The completion handler checks that the listener itself ended without error.
      asio::co_spawn(io_, ipc::Serve(ipc_path_, handler, ipc_stop_),
                     [](std::exception_ptr, Status served) {
                       EXPECT_TRUE(served) << served.error().message();
                     });
    }
    // Port 0 lets the kernel choose; the page connects to the port read back here.
    tcp::acceptor acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    bool server_ended = false;
    bool page_ended = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto [failed, socket] = co_await acceptor.async_accept(kTuple);
          if (failed) co_return;
          // Set up with PrepareBridgeSocket before the handshake, so the session runs with its own
          // socket settings.
          WebSocket ws(beast::tcp_stream(std::move(socket)));
          PrepareBridgeSocket(ws);
          auto [refused] = co_await ws.async_accept(kTuple);
          EXPECT_FALSE(refused);
          // Each call to env() builds a fresh BridgeEnv pointing at this fixture's counters, log
          // and stop.
          co_await RunBridgeSession(ws, env());
          // Set only after RunBridgeSession has returned, which its contract ties to nothing
          // pending on ws.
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
          // Copied before page_ended is set, so the watcher never sees the flag without the
          // result.
          seen_ = client.seen;
          page_ended = true;
        },
        asio::detached);
    // Generous: a wait for an event, never a measure of speed.
    asio::steady_timer give_up(io_, 60s);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          // Polls every 10 ms; the 60 s given to the timer's constructor is replaced by the first
          // expires_after.
          for (;;) {
            give_up.expires_after(10ms);
            co_await give_up.async_wait(kTuple);
            if (server_ended && page_ended) {
              ipc_stop_->Fire();  // then the run ends when the last task has
              co_return;
            }
            // deadline_ is set once when the fixture is built, so in a looping test all Runs share
            // one 60-second budget.
            if (std::chrono::steady_clock::now() > deadline_) {
              // Stopping abandons whatever is still pending; the EXPECTs below then say which side
              // never finished.
              io_.stop();
              co_return;
            }
          }
        },
        asio::detached);
    // Returns when no work is left, which after ipc_stop_ fires should be once the listener has
    // ended, or at once after io_.stop().
    io_.run();
    EXPECT_TRUE(server_ended) << "the session did not end";
    EXPECT_TRUE(page_ended) << "the page did not see the end";
  }

  // Every hook feeds a fixture member the tests inspect: touches_, log_, once_calls_, live_ and
  // ever_live_; "the-token" is checked in the request test.
  BridgeEnv env() {
    return BridgeEnv{
        .Dial = [this] { return ipc::Dial(ipc_path_); },
        .IdleTimeout = idle_timeout_,
        .Shutdown = &shutdown_,
        .Live = &live_,
        .EverLive = &ever_live_,
        .Touch = [this] { ++touches_; },
        .Logf = [this](const std::string& line) { log_.push_back(line); },
        .Call = [this](ipc::Request request) { return call(ipc_path_, std::move(request)); },
        .Once = [this] { ++once_calls_; },
        .Token = "the-token"};
  }

  // One request on a fresh connection, as the server's ipcCall makes it.
  static asio::awaitable<Result<ipc::Response>> call(std::string path, ipc::Request request) {
    // Dials, writes one JSON line, then reads one value of at most 1 << 20 = 1,048,576 bytes and
    // decodes it; any failure along the way is returned as the error.
    auto conn = co_await ipc::Dial(path);
    if (!conn) co_return Fail(conn.error());
    const std::string line = json::MarshalLine(request);
    // A failed write is not checked here; the read that follows then fails and carries the error.
    co_await asio::async_write(*conn, asio::buffer(line), kTuple);
    auto read = co_await ipc::ReadValue(*conn, 1 << 20);
    if (!read) co_return Fail(read.error());
    ipc::Response response;
    if (auto decoded = json::Decode(read->value, response); !decoded) {
      co_return Fail(decoded.error());
    }
    co_return response;
  }

  // A daemon that accepts the session and then runs `stream` on the connection; resizes are
  // answered ok.
  static Daemon accepting(std::string first_bytes, Stream stream) {
    // Copies first_bytes and stream into the handler, so they live as long as the listener holds
    // it.
    return [first_bytes, stream](ipc::Conn& conn, ipc::Request request) {
      return acceptSession(conn, std::move(request), first_bytes, stream);
    };
  }

  static asio::awaitable<void> acceptSession(ipc::Conn& conn, ipc::Request request,
                                             std::string first_bytes, Stream stream) {
    // Any other request, in practice the resizes, each on its own connection, is answered OK and
    // its connection handled no further.
    if (request.Cmd != "start_session") {
      const ipc::Response ok{.OK = true};
      co_await ipc::WriteResponse(conn, ok);
      co_return;
    }
    const ipc::Response ok{.OK = true, .SessionID = "s1"};
    // The first output in the same write as the answer.
    const std::string answer = json::MarshalLine(ok) + first_bytes;
    co_await asio::async_write(conn, asio::buffer(answer), kTuple);
    // The stream coroutine then drives the same connection; when it returns the page is expected
    // to see "session ended".
    co_await stream(conn);
  }

  static Daemon refusing(std::string why) {
    return [why](ipc::Conn& conn, ipc::Request) { return refuse(conn, why); };
  }

  static asio::awaitable<void> refuse(ipc::Conn& conn, std::string why) {
    // Only Error is set, so OK keeps its default.
    const ipc::Response refusal{.Error = why};
    co_await ipc::WriteResponse(conn, refusal);
  }

  // A concurrency hint of 1: one thread, as in the server.
  asio::io_context io_{1};
  test::TempDir temp_;
  std::string ipc_path_ = (temp_ / "agent.sock").string();
  std::shared_ptr<OneShot> ipc_stop_;
  // Declared after io_, so it is built from a live executor and destroyed before io_.
  OneShot shutdown_{io_.get_executor()};
  // Long enough that only the test that lowers it ever reaches the idle timeout.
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

// No daemon runs, so every case must end on the first message alone; cases 7 and 11 (129 letters,
// 201-byte device) fail while DaemonNotRunning's 128 and 200 pass, fixing those limits.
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
    // The previous Run left the context stopped after running out of work; restart lets this one
    // run.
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
    // No case ever counts as live.
    EXPECT_EQ(ever_live_.load(), 0);
  }
}

TEST_F(BridgeTest, DaemonNotRunning) {
  // 128 letters and a 200-byte device id pass the checks and reach the dial.
  Run(nullptr, [&](Page& page) -> asio::awaitable<void> {
    // No daemon is listening, so the dial fails and the error message carries the dial's own text
    // after the prefix.
    co_await page.Text(startMessage(std::string(200, 'd'), std::string(128, 'a')));
    co_await page.ReadToEnd();
  });
  ASSERT_EQ(seen_.texts.size(), 1u);
  EXPECT_TRUE(
      seen_.texts[0].starts_with(R"({"type":"error","message":"cannot reach keltoagentd: )"))
      << seen_.texts[0];
  EXPECT_TRUE(seen_.closed_normally);
}

TEST_F(BridgeTest, RequestCarriesTheSettledSizeAndRefusalIsShown) {
  struct Case {
    int cols, rows;
    std::int64_t sent_cols, sent_rows;
  };
  const Case cases[] = {
      {0, 24, 120, 40}, {80, 1001, 120, 40}, {1000, 1000, 1000, 1000}, {1, 1, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cols);
    io_.restart();
    // Cleared per case so requests_[0] is this case's start request.
    requests_.clear();
    Run(refusing("no live tunnel to the gateway right now"),
        [&](Page& page) -> asio::awaitable<void> {
          co_await page.Text(startMessage("dev-1", "alice", c.cols, c.rows));
          co_await page.ReadToEnd();
        });
    ASSERT_EQ(requests_.size(), 1u);
    const ipc::Request& sent = requests_[0];
    EXPECT_EQ(sent.Cmd, "start_session");
    EXPECT_EQ(sent.SessionJWT, "the-token");
    EXPECT_EQ(sent.DeviceID, "dev-1");
    EXPECT_EQ(sent.TargetUsername, "alice");
    // The start request always claims MFA and a healthy source.
    EXPECT_TRUE(sent.MFA);
    EXPECT_TRUE(sent.SourceHealthy);
    EXPECT_EQ(sent.Cols, c.sent_cols);
    EXPECT_EQ(sent.Rows, c.sent_rows);
    // The daemon's refusal text reaches the page behind the prefix "Could not start session: ".
    EXPECT_EQ(
        seen_.texts,
        std::vector<std::string>{
            R"({"type":"error","message":"Could not start session: no live tunnel to the gateway right now"})"});
    EXPECT_TRUE(seen_.closed_normally);
  }
  // A refused start never went live: run-once mode has nothing to stop for.
  EXPECT_EQ(ever_live_.load(), 0);
  EXPECT_EQ(once_calls_, 0);
}

TEST_F(BridgeTest, OutputBehindTheAnswerComesFirstAndTheStreamEndCloses) {
  // The daemon writes "first" in the same write as its answer, then "|second" on its own, and
  // returns.
  Run(accepting("first",
                [](ipc::Conn& conn) -> asio::awaitable<void> {
                  const std::string more = "|second";
                  co_await asio::async_write(conn, asio::buffer(more), kTuple);
                }),
      [&](Page& page) -> asio::awaitable<void> {
        co_await page.Text(startMessage("dev-1", "alice"));
        co_await page.ReadToEnd();
      });
  EXPECT_EQ(seen_.texts,
            (std::vector<std::string>{R"({"type":"started"})",
                                      R"({"type":"closed","reason":"session ended"})"}));
  // The answer's own line feed is the first byte behind it, as the console path shows it too.
  EXPECT_TRUE(seen_.first_output.starts_with("\nfirst")) << seen_.first_output;
  // Nothing is lost or reordered: the answer's line feed, then both daemon writes in order.
  EXPECT_EQ(seen_.output, "\nfirst|second");
  EXPECT_TRUE(seen_.closed_normally);
  // One log line when the session starts, one when it ends, with the same reason the page saw.
  EXPECT_EQ(log_, (std::vector<std::string>{"terminal session started (device dev-1, user alice)",
                                            "terminal session ended: session ended"}));
  EXPECT_EQ(live_.load(), 0);
  // Live is back to 0, the session counted once as ever live, and run-once mode fired once because
  // it was the last live session.
  EXPECT_EQ(ever_live_.load(), 1);
  EXPECT_EQ(once_calls_, 1);
}

TEST_F(BridgeTest, InputAndResizesReachTheDaemon) {
  std::string typed;
  Run(accepting("",
                [&](ipc::Conn& conn) -> asio::awaitable<void> {
                  // The page's input up to the line end, then the shell exits.
                  std::array<char, 256> buffer;
                  // Keeps reading until a line feed has arrived; the bytes are appended before the
                  // failure check, so a final short read still counts.
                  while (typed.find('\n') == std::string::npos) {
                    auto [failed, n] = co_await conn.async_read_some(asio::buffer(buffer), kTuple);
                    typed.append(buffer.data(), n);
                    if (failed) co_return;
                  }
                }),
      [&](Page& page) -> asio::awaitable<void> {
        co_await page.Text(startMessage("dev-1", "alice"));
        co_await page.NextText();  // started
        // A zero-column resize is dropped entirely: no IPC request, no touch.
        co_await page.Text(R"({"type":"resize","cols":0,"rows":30})");
        co_await page.Text(R"({"type":"resize","cols":100,"rows":30})");
        // A second start, bad JSON and an unknown type all arrive while live and are ignored
        // without ending the session.
        co_await page.Text(startMessage("dev-2", "bob"));  // ignored while live
        co_await page.Text("{not json");
        co_await page.Text(R"({"type":"bell"})");
        // The explicit length keeps the embedded NUL and the byte 0xff that a C-string constructor
        // would stop at, so input passes byte for byte.
        co_await page.Binary(std::string("echo hi\0\xff\n", 11));
        co_await page.ReadToEnd();
      });
  EXPECT_EQ(typed, std::string("echo hi\0\xff\n", 11));
  // The start request and the one valid resize; the zero-column resize never reached the daemon.
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[1].Cmd, "resize");
  EXPECT_EQ(requests_[1].SessionID, "s1");
  EXPECT_EQ(requests_[1].Cols, 100);
  EXPECT_EQ(requests_[1].Rows, 30);
  EXPECT_EQ(touches_, 2);  // the valid resize and the input; not the 0-column resize
  EXPECT_EQ(seen_.texts.back(), R"({"type":"closed","reason":"session ended"})");
  EXPECT_TRUE(seen_.closed_normally);
}

TEST_F(BridgeTest, IdleTimeoutWhileOutputFlows) {
  // The daemon writes every 20 ms, but only page activity resets the clock, so the session ends at
  // 300 ms while output still flows.
  idle_timeout_ = 300ms;
  bool stream_ended = false;
  Run(accepting("",
                [&](ipc::Conn& conn) -> asio::awaitable<void> {
                  asio::steady_timer pause(conn.get_executor());
                  for (;;) {
                    const std::string tick = "tick\n";
                    auto [failed, n] = co_await asio::async_write(conn, asio::buffer(tick), kTuple);
                    // The write fails once the bridge has closed the daemon's connection, which is
                    // what sets stream_ended.
                    if (failed) break;
                    pause.expires_after(20ms);
                    co_await pause.async_wait(kTuple);
                  }
                  stream_ended = true;
                }),
      [&](Page& page) -> asio::awaitable<void> {
        co_await page.Text(startMessage("dev-1", "alice"));
        co_await page.ReadToEnd();
      });
  EXPECT_EQ(seen_.texts.back(),
            R"({"type":"closed","reason":"idle timeout: no activity for 300ms"})");
  // Output begins with the answer's own line feed, then the first tick.
  EXPECT_TRUE(seen_.output.starts_with("\ntick\n"));
  EXPECT_TRUE(seen_.closed_normally);
  EXPECT_TRUE(stream_ended);  // the daemon's connection was closed
}

TEST_F(BridgeTest, ServerStopEndsTheSession) {
  Run(accepting("",
                [](ipc::Conn& conn) -> asio::awaitable<void> {
                  std::array<char, 64> buffer;
                  // Waits until the bridge closes the connection; the daemon never ends the
                  // session itself.
                  co_await conn.async_read_some(asio::buffer(buffer), kTuple);  // until closed
                }),
      [&](Page& page) -> asio::awaitable<void> {
        co_await page.Text(startMessage("dev-1", "alice"));
        co_await page.NextText();  // started
        // Fired from the page's coroutine on the same thread, only after "started" has been read,
        // so the stop hits a live session.
        shutdown_.Fire();
        co_await page.ReadToEnd();
      });
  EXPECT_EQ(seen_.texts,
            (std::vector<std::string>{R"({"type":"started"})",
                                      R"({"type":"closed","reason":"server stopping"})"}));
  EXPECT_TRUE(seen_.closed_normally);
  EXPECT_EQ(log_.back(), "terminal session ended: server stopping");
}

TEST_F(BridgeTest, BrowserGoneClosesTheDaemonStream) {
  bool stream_ended = false;
  Run(accepting("",
                [&](ipc::Conn& conn) -> asio::awaitable<void> {
                  std::array<char, 64> buffer;
                  co_await conn.async_read_some(asio::buffer(buffer), kTuple);
                  stream_ended = true;
                }),
      [&](Page& page) -> asio::awaitable<void> {
        co_await page.Text(startMessage("dev-1", "alice"));
        co_await page.NextText();  // started
        // Returning destroys the page's WebSocket, so its TCP connection goes away without a close
        // frame.
        co_return;                 // the page's socket goes with it
      });
  // Set only when the daemon's read returns, which needs the bridge to close the IPC connection.
  EXPECT_TRUE(stream_ended);
  // Which side notices first is a race: the read, or the output write behind "started".
  EXPECT_THAT(log_.back(), ::testing::AnyOf("terminal session ended: browser disconnected",
                                            "terminal session ended: browser went away"));
  // The live count drops back to 0 even when the browser vanishes without a close frame.
  EXPECT_EQ(live_.load(), 0);
}

}  // namespace
}  // namespace kelto::webui
