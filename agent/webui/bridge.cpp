/*
 * Bridges one browser WebSocket to a terminal session in keltoagentd. Run starts three tasks
 * together: the session flow, the only reader of the socket, which hands messages to an inbox
 * channel, and a read-deadline watch that closes that inbox when the deadline passes. The session
 * flow takes a start message, dials the daemon and sends start_session, then runs an output pump,
 * an input pump and a watcher side by side until stop ends all three. Afterwards it tells the page
 * "closed", fires over_ to end the deadline watch and sends the close frame. The tasks share the
 * inbox, the two OneShots, the IPC connection and the deadline fields.
 */
#include "agent/webui/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <vector>

#include "agent/base/duration.h"
#include "agent/base/json.h"
#include "agent/base/limits.h"
#include "agent/ipc/read_value.h"
#include "agent/webui/bridge_messages.h"
#include "agent/webui/outbox.h"
#include "agent/webui/username.h"

namespace kelto::webui {
namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;
// as_tuple returns errors as values instead of throwing them, so each await checks its own error
// code.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// One message from the page.
struct Inbound {
  // Beast's text flag for the frame; text messages carry JSON control messages and binary ones
  // carry terminal input.
  bool text = false;
  std::string data;
};

// Carries the page's messages from the one reading task to whoever waits for the next one;
// closing it is how a read deadline, or the end of the session, cuts a wait short without
// breaking Beast's read in the middle of a frame.
using Inbox = asio::experimental::channel<void(error_code, Inbound)>;

// Both bounds are inclusive, from 1 to kMaxTerminalCells; zero or a negative count is out of
// range.
bool sizeInRange(std::int64_t cols, std::int64_t rows) {
  return cols >= 1 && cols <= limits::kMaxTerminalCells && rows >= 1 &&
         rows <= limits::kMaxTerminalCells;
}

Clock::duration idleCheckPeriod(std::chrono::nanoseconds idle_timeout) {
  // A tenth of the idle timeout, held between the two limits; a 30-minute timeout gives 3 minutes
  // unless a limit cuts it.
  return std::clamp<Clock::duration>(idle_timeout / 10, limits::kBridgeIdleCheckMin,
                                     limits::kBridgeIdleCheckMax);
}

class Bridge {
 public:
  Bridge(WebSocket& ws, BridgeEnv env)
      : ws_(ws),
        env_(std::move(env)),
        outbox_(ws),
        inbox_(ws.get_executor()),
        done_(ws.get_executor()),
        over_(ws.get_executor()) {}

  // The session itself, then the close frame; the reader and the deadline watch run beside it.
  asio::awaitable<void> Run() {
    using namespace asio::experimental::awaitable_operators;
    // && returns only when all three have ended; session() closes the inbox and fires over_ so the
    // reader and the watch can finish, the reader once its pending read completes.
    co_await (session() && readMessages() && watchReadDeadline());
  }

 private:
  asio::awaitable<void> session() {
    co_await startAndBridge();
    // Without an argument this removes the pong handler that inputPump installed, which captures
    // this.
    ws_.control_callback();
    // Once the inbox is closed, the reader's next hand-off fails and the reader stops.
    inbox_.close();
    over_.Fire();
    // conn_ is empty when the flow ended before the dial succeeded.
    if (conn_) conn_->close(ignored_);
    co_await outbox_.CloseNormal();
  }

  asio::awaitable<void> fail(std::string message) {
    // Named, not a temporary in the co_await: GCC 12 destroys such aggregates twice.
    const ServerMsg error{.Type = "error", .Message = std::move(message)};
    co_await outbox_.Text(error);
  }

  asio::awaitable<void> startAndBridge() {
    // The page has kBridgeStartMessageWait for its first message; afterwards the deadline is
    // lifted until inputPump sets its own.
    read_deadline_ = Clock::now() + limits::kBridgeStartMessageWait;
    auto [read_failed, first] = co_await inbox_.async_receive(kTuple);
    read_deadline_ = Clock::time_point::max();
    // A read error or a binary first message ends the flow without an error message to the page.
    if (read_failed || !first.text) co_return;

    Result<ClientMsg> start = json::Unmarshal<ClientMsg>(first.data);
    if (!start || start->Type != "start") {
      co_return co_await fail("first message must be a start message");
    }
    // The device ID must be non-empty and at most kMaxDeviceIDBytes, and the username must pass
    // validUsername.
    if (start->DeviceID.empty() || start->DeviceID.size() > limits::kMaxDeviceIDBytes ||
        !validUsername(start->Username)) {
      co_return co_await fail("a device and a valid OS username are required");
    }
    // An out-of-range size, such as 0 columns, falls back to 120 by 40 instead of refusing the
    // start.
    if (!sizeInRange(start->Cols, start->Rows)) {
      start->Cols = 120;
      start->Rows = 40;
    }

    Result<ipc::Conn> dialled = co_await env_.Dial();
    if (!dialled) co_return co_await fail("cannot reach keltoagentd: " + dialled.error().message());
    conn_.emplace(std::move(*dialled));

    // nullopt means startSession has already sent the page an error message.
    std::optional<std::string> rest = co_await startSession(*start);
    if (!rest) co_return;
    co_await bridge(*start, std::move(*rest));
  }

  // Sends start_session and reads the answer within one deadline. The bytes behind the answer
  // are the first terminal output; nothing when the start failed (the page has been told).
  asio::awaitable<std::optional<std::string>> startSession(const ClientMsg& start) {
    using namespace asio::experimental::awaitable_operators;
    // One timer covers the write and the read, so together they share kBridgeStartAnswerWait.
    asio::steady_timer deadline(ws_.get_executor(), limits::kBridgeStartAnswerWait);
    const std::string line = json::MarshalLine(ipc::Request{.Cmd = "start_session",
                                                            .SessionJWT = env_.Token,
                                                            .DeviceID = start.DeviceID,
                                                            .TargetUsername = start.Username,
                                                            .MFA = true,
                                                            .SourceHealthy = true,
                                                            .Cols = start.Cols,
                                                            .Rows = start.Rows});
    // Index 1 means the timer ended first and the write was cancelled.
    auto sent = co_await (asio::async_write(*conn_, asio::buffer(line), kTuple) ||
                          deadline.async_wait(kTuple));
    if (sent.index() == 1) co_return co_await failed("send to keltoagentd: i/o timeout");
    if (auto [ec, n] = std::get<0>(sent); ec) {
      co_return co_await failed("send to keltoagentd: " + Error::FromCode(ec).message());
    }

    // The daemon's answer is read as one value of at most kMaxIPCAnswerBytes; any bytes past it
    // come back as rest.
    auto read = co_await (ipc::ReadValue(*conn_, limits::kMaxIPCAnswerBytes) ||
                          deadline.async_wait(kTuple));
    if (read.index() == 1) co_return co_await failed("read from keltoagentd: i/o timeout");
    Result<ipc::ValueAndRest>& value = std::get<0>(read);
    if (!value) co_return co_await failed("read from keltoagentd: " + value.error().message());
    ipc::Response answer;
    if (Status decoded = json::Decode(value->value, answer); !decoded) {
      co_return co_await failed("read from keltoagentd: " + decoded.error().message());
    }
    if (!answer.OK) co_return co_await failed("Could not start session: " + answer.Error);
    // The session ID is kept for resize requests, and resize skips the call while it is empty.
    session_id_ = answer.SessionID;
    co_return std::move(value->rest);
  }

  asio::awaitable<std::optional<std::string>> failed(std::string message) {
    co_await fail(std::move(message));
    co_return std::nullopt;
  }

  asio::awaitable<void> bridge(const ClientMsg& start, std::string first_output) {
    using namespace asio::experimental::awaitable_operators;
    // Live counts the running bridges and EverLive counts those that ever started.
    env_.Live->fetch_add(1);
    env_.EverLive->fetch_add(1);
    log(fmt::format("terminal session started (device {}, user {})", start.DeviceID,
                    start.Username));
    const ServerMsg started{.Type = "started"};
    co_await outbox_.Text(started);
    // Idle time counts from the start of the session, not from the first keystroke.
    last_input_ = Clock::now();

    co_await (outputPump(std::move(first_output)) && inputPump() && watchSession());

    const std::string reason = reason_.empty() ? "session closed" : reason_;
    const ServerMsg closed{.Type = "closed", .Reason = reason};
    co_await outbox_.Text(closed);
    log("terminal session ended: " + reason);
    // fetch_sub returns the previous count, so 1 means this was the last live bridge; Once then
    // runs if it is set.
    if (env_.Live->fetch_sub(1) == 1 && env_.EverLive->load() > 0 && env_.Once) env_.Once();
  }

  // Daemon to page: one binary message per read, the answer's trailing bytes first.
  asio::awaitable<void> outputPump(std::string first_output) {
    // The bytes read after the daemon's answer go out before the first new read.
    if (!first_output.empty()) {
      const error_code failed = co_await outbox_.Binary(first_output);
      if (failed) co_return stop("browser went away");
    }
    std::vector<char> buffer(limits::kBridgeChunkBytes);
    for (;;) {
      auto [read_failed, n] = co_await conn_->async_read_some(asio::buffer(buffer), kTuple);
      // Bytes that arrive together with an error are sent before the error is handled, so the last
      // output before the daemon closes still reaches the page.
      if (n > 0) {
        const std::string_view output(buffer.data(), n);
        const error_code failed = co_await outbox_.Binary(output);
        if (failed) co_return stop("browser went away");
      }
      if (read_failed) co_return stop("session ended");
    }
  }

  // Page to daemon: input bytes unchanged, resizes as requests of their own.
  asio::awaitable<void> inputPump() {
    // A pong counts as life from the page, so the keep-alive pings keep a quiet page within its
    // read deadline.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) renewReadDeadline();
    });
    for (;;) {
      // Each turn renews the read deadline, so the page must send something, or answer a ping,
      // within kBridgeReadLimit.
      renewReadDeadline();
      // Another task has already stopped the session; the empty reason leaves the first reason in
      // place.
      if (done_.Fired()) co_return stop("");
      auto [read_failed, message] = co_await inbox_.async_receive(kTuple);
      if (read_failed) co_return stop("browser disconnected");
      // Text messages are only taken as resize requests, and binary messages go to the daemon
      // unchanged as keystrokes.
      if (message.text) {
        co_await resize(message.data);
        continue;
      }
      noteInput();
      auto [write_failed, n] =
          co_await asio::async_write(*conn_, asio::buffer(message.data), kTuple);
      if (write_failed) co_return stop("session ended");
    }
  }

  asio::awaitable<void> resize(const std::string& text) {
    Result<ClientMsg> message = json::Unmarshal<ClientMsg>(text);
    // A malformed or out-of-range resize is dropped without an answer.
    if (!message || message->Type != "resize" || !sizeInRange(message->Cols, message->Rows)) {
      co_return;
    }
    // A valid resize counts as activity even before a session ID is known.
    noteInput();
    if (session_id_.empty()) co_return;
    ipc::Request request{
        .Cmd = "resize", .Cols = message->Cols, .Rows = message->Rows, .SessionID = session_id_};
    Result<ipc::Response> answer = co_await env_.Call(std::move(request));
    if (!answer) {
      log("resize failed: " + answer.error().message());
    } else if (!answer->OK) {
      log(fmt::format("resize failed: {}", TrimSpace(answer->Error)));
    }
  }

  // The idle limit, the keep-alive pings and the server's stop.
  asio::awaitable<void> watchSession() {
    using namespace asio::experimental::awaitable_operators;
    const Clock::duration idle_period = idleCheckPeriod(env_.IdleTimeout);
    asio::steady_timer idle(ws_.get_executor(), idle_period);
    asio::steady_timer ping(ws_.get_executor(), limits::kBridgePingInterval);
    for (;;) {
      // The first of the four to finish wakes the loop, and its index chooses the case.
      auto woken = co_await (idle.async_wait(kTuple) || ping.async_wait(kTuple) ||
                             env_.Shutdown->Wait() || done_.Wait());
      switch (woken.index()) {
        case 0:
          // Activity is checked only when the idle timer fires, so an idle session ends up to one
          // check period after the timeout.
          if (Clock::now() - last_input_ > env_.IdleTimeout) {
            co_return stop("idle timeout: no activity for " +
                           duration::FormatDuration(env_.IdleTimeout));
          }
          // Advancing from the previous expiry keeps the checks on a fixed grid: with a 30 s
          // period they fire at 30, 60 and 90 s.
          idle.expires_at(idle.expiry() + idle_period);
          break;
        case 1:
          co_await outbox_.Ping();
          ping.expires_at(ping.expiry() + limits::kBridgePingInterval);
          break;
        case 2:
          co_return stop("server stopping");
        default:
          // done_ fired: another task has called stop, whose reason is kept.
          co_return;
      }
    }
  }

  // The only reader of the socket: each message waits in the inbox until it is taken.
  asio::awaitable<void> readMessages() {
    for (;;) {
      // A fresh buffer for each message, because its contents move into the channel.
      beast::flat_buffer buffer;
      auto [read_failed, n] = co_await ws_.async_read(buffer, kTuple);
      // A failed read is still handed over together with its error, so the receiving task sees the
      // failure.
      Inbound message{ws_.got_text(), beast::buffers_to_string(buffer.data())};
      auto [handed] = co_await inbox_.async_send(read_failed, std::move(message), kTuple);
      // A send error means the inbox was closed, and then nobody will take further messages.
      if (read_failed || handed) co_return;
    }
  }

  // A read deadline that passes closes the inbox, so the waiting read fails.
  asio::awaitable<void> watchReadDeadline() {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(ws_.get_executor());
    for (;;) {
      timer.expires_at(read_deadline_);
      co_await (timer.async_wait(kTuple) || over_.Wait());
      if (over_.Fired()) co_return;
      // The timer can end before the current deadline when the deadline was moved after the timer
      // was set, so the loop sets the timer again for the new time.
      if (Clock::now() >= read_deadline_) {
        inbox_.close();
        co_return;
      }
    }
  }

  void renewReadDeadline() { read_deadline_ = Clock::now() + limits::kBridgeReadLimit; }

  void noteInput() {
    last_input_ = Clock::now();
    env_.Touch();
  }

  // Keeps the first reason; the first call also ends the other two tasks: the done signal for
  // the watcher, the closed IPC connection for the output pump, the closed inbox for the input
  // pump.
  void stop(std::string reason) {
    // Later calls keep the first reason; stop("") after another stop changes nothing.
    if (reason_.empty()) reason_ = std::move(reason);
    if (done_.Fired()) return;
    done_.Fire();
    // conn_ is set by the time stop can run, because the pumps start only after the dial.
    conn_->close(ignored_);
    inbox_.close();
  }

  void log(const std::string& line) const {
    if (env_.Logf) env_.Logf(line);
  }

  WebSocket& ws_;
  BridgeEnv env_;
  Outbox outbox_;
  Inbox inbox_;
  OneShot done_;  // the live phase is ending
  OneShot over_;  // the session is closing: the deadline watch ends
  std::optional<ipc::Conn> conn_;
  std::string session_id_;
  std::string reason_;
  // max means no deadline.
  Clock::time_point read_deadline_ = Clock::time_point::max();
  Clock::time_point last_input_;
  // Receives the errors from close calls, which are not checked.
  error_code ignored_;
};

}  // namespace

// Beast's idle timeouts and the TCP stream's expiry are turned off, because the Bridge runs its
// own read deadline and pings.
void PrepareBridgeSocket(WebSocket& ws) {
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                websocket::stream_base::none(), false});
  beast::get_lowest_layer(ws).expires_never();
  // A default-constructed permessage_deflate leaves compression off on both sides.
  ws.set_option(websocket::permessage_deflate{});
  ws.write_buffer_bytes(limits::kBridgeChunkBytes);
  // A message larger than kMaxBridgeMessageBytes makes the read fail, which ends the bridge as a
  // disconnect.
  ws.read_message_max(limits::kMaxBridgeMessageBytes);
}

asio::awaitable<void> RunBridgeSession(WebSocket& ws, BridgeEnv env) {
  // The Bridge lives in this coroutine's frame for the whole session and holds the socket by
  // reference.
  Bridge bridge(ws, std::move(env));
  co_await bridge.Run();
}

}  // namespace kelto::webui
