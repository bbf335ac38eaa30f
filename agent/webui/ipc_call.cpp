/*
 * Makes one request/answer exchange with the local daemon over a fresh IPC connection. ipcCall
 * dials, serializes the request as one JSON line, then races the write-and-read exchange against a
 * deadline timer. agentStatus wraps a "status" call into an AgentInfo. A dial failure, write
 * error, early end of stream, undecodable answer or timeout each becomes a failed Result, which
 * agentStatus turns into an unreachable state.
 */
#include "agent/webui/ipc_call.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>
#include <utility>
#include <variant>

#include "agent/base/json.h"
#include "agent/ipc/read_value.h"

namespace kelto::webui {

// GCC bug 109224, as in read_value.h: the coroutines below inline its templates.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

asio::awaitable<Result<ipc::Response>> exchange(ipc::Conn& conn, const std::string& line) {
  auto [write_error, written] =
      co_await asio::async_write(conn, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return Fail(Error::FromCode(write_error));
  // The answer is read as one value capped at kMaxIPCAnswerBytes. A peer that closes without
  // answering makes this fail, seen by callers as EOF.
  auto read = co_await ipc::ReadValue(conn, limits::kMaxIPCAnswerBytes);
  if (!read) co_return Fail(std::move(read.error()));
  ipc::Response response;
  if (Status decoded = json::Decode(read->value, response); !decoded) {
    co_return Fail(std::move(decoded.error()));
  }
  co_return response;
}

}  // namespace

asio::awaitable<Result<ipc::Response>> ipcCall(IPCDial dial, ipc::Request request,
                                               std::chrono::steady_clock::duration deadline) {
  using namespace asio::experimental::awaitable_operators;
  // `line` lives in this frame, so the buffer exchange writes from stays valid until the race
  // ends.
  const std::string line = json::MarshalLine(request);
  auto conn = co_await dial();
  if (!conn) co_return Fail(std::move(conn.error()));
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Whichever ends first cancels the other; `conn` closes when it goes out of scope.
  auto outcome =
      co_await (exchange(*conn, line) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Index 1 means the timer finished first, so the exchange was cancelled.
  if (outcome.index() == 1) co_return Fail("i/o timeout");
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<AgentInfo> agentStatus(IPCDial dial) {
  // Named, not a temporary of the co_await expression: GCC 12 destroys those twice.
  ipc::Request status{.Cmd = "status"};
  auto answer = co_await ipcCall(std::move(dial), std::move(status));
  if (!answer) {
    // Only a failed call leaves Reachable false.
    co_return AgentInfo{.Error = "cannot reach keltoagentd: " + answer.error().message()};
  }
  // A refusal keeps Reachable true but drops Enrolled and UserAgentID, even when the answer
  // carried them.
  if (!answer->OK) co_return AgentInfo{.Reachable = true, .Error = answer->Error};
  co_return AgentInfo{
      .Reachable = true, .Enrolled = answer->Enrolled, .UserAgentID = answer->UserAgentID};
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace kelto::webui
