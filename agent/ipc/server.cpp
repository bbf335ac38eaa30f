#include "agent/ipc/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "agent/base/json.h"
#include "agent/base/limits.h"
#include "agent/base/log.h"
#include "agent/ipc/message.h"
#include "agent/ipc/read_value.h"

namespace kelto::ipc {
namespace {

// Closes the listener when `stop` fires, which ends Serve's pending accept; ends quietly when
// Serve is done first.
asio::awaitable<void> watchStop(std::shared_ptr<OneShot> stop, std::shared_ptr<OneShot> done,
                                std::shared_ptr<Listener> listener) {
  using namespace asio::experimental::awaitable_operators;
  const auto first = co_await (stop->Wait() || done->Wait());
  if (first.index() == 0) listener->Close();
}

// Reads one request; nullopt when it is malformed or longer than any request. Bytes behind the
// request are dropped: the handler continues on the raw connection.
asio::awaitable<std::optional<Request>> readRequest(Conn& conn) {
  Result<ValueAndRest> read = co_await ReadValue(conn, limits::kMaxIPCRequestBytes);
  if (!read) co_return std::nullopt;
  Request request;
  // Decode accepts null and requires an object otherwise.
  if (!json::Decode(read->value, request)) co_return std::nullopt;
  co_return request;
}

// Reads one request from `conn` and hands it to `handler`, or answers a malformed request with
// the fixed error; closes `conn` afterwards.
asio::awaitable<void> handleConn(Conn conn, Handler handler) {
  if (std::optional<Request> request = co_await readRequest(conn)) {
    co_await handler(conn, std::move(*request));
  } else {
    // A named value: GCC 12 destroys an aggregate temporary inside co_await twice.
    const Response malformed{.OK = false, .Error = "ipc: malformed request"};
    co_await WriteResponse(conn, malformed);
  }
  boost::system::error_code ignored;
  conn.close(ignored);
}

}  // namespace

asio::awaitable<Status> Serve(std::string address, Handler handler, std::shared_ptr<OneShot> stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<Listener> listening = Listen(executor, address);
  if (!listening) co_return std::unexpected(listening.error());
  auto listener = std::make_shared<Listener>(std::move(*listening));
  auto done = std::make_shared<OneShot>(executor);
  asio::co_spawn(executor, watchStop(stop, done, listener), asio::detached);

  asio::steady_timer pause(executor);
  bool pausing = false;  // in a streak of temporary failures, which is logged once
  for (;;) {
    Result<Conn> conn = co_await listener->Accept();
    if (conn) {
      pausing = false;
      asio::co_spawn(executor, handleConn(std::move(*conn), handler), asio::detached);
      continue;
    }
    if (!stop->Fired() && IsTemporaryAcceptFailure(conn.error())) {
      if (!std::exchange(pausing, true))
        log::Printf("keltoagentd: ipc: accept: {}; retrying", conn.error());
      pause.expires_after(limits::kIPCAcceptRetryPause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    done->Fire();
    if (stop->Fired()) co_return Status{};
    co_return Fail("ipc: accept", conn.error());
  }
}

}  // namespace kelto::ipc
