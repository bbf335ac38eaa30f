/*
 * Implements the handler the server tests pass to Serve: it answers with the request's command and
 * columns, or, for "stream", writes an answer line with bytes behind it and then echoes.
 */
#include "agent/ipc/server_test_fixture.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/base/json.h"
#include "agent/ipc/message.h"

namespace kelto::ipc {

asio::awaitable<void> TestHandler(Conn& conn, Request request) {
  if (request.Cmd != "stream") {
    // A "ping" request without cols gets the sessionId "ping/0"; a null request gets "/0".
    const Response echo{.OK = true, .SessionID = request.Cmd + "/" + std::to_string(request.Cols)};
    co_await WriteResponse(conn, echo);
    co_return;
  }
  const std::string first = json::MarshalLine(Response{.OK = true, .SessionID = "s1"}) + "hello";
  co_await asio::async_write(conn, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
  std::array<char, 256> buffer;
  for (;;) {
    auto [ec, n] =
        co_await conn.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // A read error, the client's end of stream included, ends the echo.
    if (ec) co_return;
    co_await asio::async_write(conn, asio::buffer(buffer.data(), n),
                               asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kelto::ipc
