#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "agent/base/json.h"
#include "agent/ipc/server_internal.h"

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

// Reads one request; nullopt when it is malformed. Bytes behind the request are dropped: the
// handler continues on the raw connection.
asio::awaitable<std::optional<Request>> readRequest(Conn& conn) {
  json::StreamReader reader;
  std::array<char, 4096> buffer;
  while (!reader.done() && !reader.error()) {
    auto [ec, n] =
        co_await conn.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    reader.Feed(std::string_view(buffer.data(), n));
    if (ec) {
      reader.Finish();  // a bare number is complete only at the end of the stream
      break;
    }
  }
  if (!reader.done() || reader.error()) co_return std::nullopt;
  const boost::json::value value = reader.Release();
  Request request;
  // Decode accepts null and requires an object otherwise.
  if (!json::Decode(value, request)) co_return std::nullopt;
  co_return request;
}

}  // namespace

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

asio::awaitable<Status> Serve(std::string address, Handler handler, std::shared_ptr<OneShot> stop) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Result<Listener> listening = Listen(executor, address);
  if (!listening) co_return std::unexpected(listening.error());
  auto listener = std::make_shared<Listener>(std::move(*listening));
  auto done = std::make_shared<OneShot>(executor);
  asio::co_spawn(executor, watchStop(stop, done, listener), asio::detached);

  for (;;) {
    Result<Conn> conn = co_await listener->Accept();
    if (!conn) {
      done->Fire();
      if (stop->Fired()) co_return Status{};
      co_return Fail("ipc: accept", conn.error());
    }
    asio::co_spawn(executor, handleConn(std::move(*conn), handler), asio::detached);
  }
}

}  // namespace kelto::ipc
