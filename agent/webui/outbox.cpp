/*
 * Serializes all writes to one WebSocket. Text, Binary, Ping and CloseNormal each go through send,
 * which takes a one-slot channel as a lock, arms a per-write deadline, performs the Beast write,
 * then disarms and releases. The deadline handler shares a Guard holding a generation counter and
 * the stream pointer. A stale timer therefore closes nothing, and no timer closes anything after
 * the Outbox is destroyed.
 */
#include "agent/webui/outbox.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>

#include "agent/base/json.h"
#include "agent/base/limits.h"

namespace kelto::webui {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

Outbox::Outbox(WebSocket& ws)
    : ws_(ws),
      lock_(ws.get_executor(), 1),
      deadline_(ws.get_executor()),
      guard_(std::make_shared<Guard>(Guard{0, &beast::get_lowest_layer(ws)})) {}

// Clearing the pointer makes any handler still pending return without closing the stream.
Outbox::~Outbox() { guard_->stream = nullptr; }

asio::awaitable<void> Outbox::Text(const ServerMsg& message) {
  const std::string text = json::Marshal(message);
  co_await send(Kind::kText, text, limits::kBridgeTextWriteLimit);
}

asio::awaitable<boost::system::error_code> Outbox::Binary(std::string_view bytes) {
  co_return co_await send(Kind::kBinary, bytes, limits::kBridgeOutputWriteLimit);
}

asio::awaitable<void> Outbox::Ping() {
  co_await send(Kind::kPing, {}, limits::kBridgePingWriteLimit);
}

asio::awaitable<void> Outbox::CloseNormal() {
  co_await send(Kind::kClose, {}, limits::kBridgeCloseWriteLimit);
  beast::get_lowest_layer(ws_).close();
}

asio::awaitable<boost::system::error_code> Outbox::send(Kind kind, std::string_view bytes,
                                                        std::chrono::steady_clock::duration limit) {
  // Sending fills the single slot; a second writer waits here until the holder's try_receive
  // empties it.
  co_await lock_.async_send(boost::system::error_code{}, kTuple);
  arm(limit);
  boost::system::error_code failed;
  const auto buffer = asio::buffer(bytes.data(), bytes.size());
  switch (kind) {
    case Kind::kText:
    case Kind::kBinary:
      ws_.text(kind == Kind::kText);
      std::tie(failed, std::ignore) = co_await ws_.async_write(buffer, kTuple);
      break;
    case Kind::kPing:
      std::tie(failed) = co_await ws_.async_ping({}, kTuple);
      break;
    case Kind::kClose:
      std::tie(failed) = co_await ws_.async_close(websocket::close_code::normal, kTuple);
      break;
  }
  disarm();
  // Emptying the slot releases the lock for the next waiting writer.
  lock_.try_receive([](boost::system::error_code) {});
  co_return failed;
}

void Outbox::arm(std::chrono::steady_clock::duration limit) {
  // Each arm takes a new generation. For example, arm sets 5 and disarm bumps it to 6, so a
  // handler for 5 that still fires sees 6 and returns.
  const std::uint64_t generation = ++guard_->generation;
  deadline_.expires_after(limit);
  deadline_.async_wait([guard = guard_, generation](boost::system::error_code ec) {
    if (ec || guard->generation != generation || guard->stream == nullptr) return;
    guard->stream->close();
  });
}

void Outbox::disarm() {
  ++guard_->generation;
  deadline_.cancel();
}

}  // namespace kelto::webui
