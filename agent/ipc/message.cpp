#include "agent/ipc/message.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string>

#include "agent/base/json.h"

namespace kelto::ipc {
namespace {

asio::awaitable<void> writeLine(Conn& conn, std::string line) {
  co_await asio::async_write(conn, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// Not a coroutine: the text is made at the call, and only the text waits for the peer.
asio::awaitable<void> WriteResponse(Conn& conn, const Response& response) {
  return writeLine(conn, json::MarshalLine(response));
}

}  // namespace kelto::ipc
