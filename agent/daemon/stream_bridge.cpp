/*
 * Bridges a yamux stream and a local socket with two coroutines on one executor. The
 * stream-to-socket copy runs as a spawned task, the socket-to-stream copy runs on the caller's
 * coroutine, and BridgeStream returns only after both have finished. Each direction stops at its
 * first read or write error and then passes the end along: it half-closes the socket or closes the
 * stream.
 */
#include "agent/daemon/stream_bridge.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "agent/base/oneshot.h"
#include "yamux/session.h"

namespace kelto::daemon {
namespace {

namespace asio = boost::asio;

// One yamux window: a whole window's worth of data moves in one write.
constexpr std::size_t kCopyBufferBytes = 256 * 1024;

asio::awaitable<void> StreamToSocket(std::shared_ptr<yamux::Stream> stream,
                                     SocketPair::Socket& socket) {
  std::vector<char> buffer(kCopyBufferBytes);
  for (;;) {
    Result<std::size_t> got = co_await stream->Read(asio::buffer(buffer));
    if (!got) break;
    auto [error, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), *got),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) break;
  }
  boost::system::error_code ignored;
  // Shutting only the sending side lets the other end read end-of-file while what it still writes
  // keeps reaching the stream.
  socket.shutdown(asio::socket_base::shutdown_send, ignored);
}

asio::awaitable<void> SocketToStream(SocketPair::Socket& socket,
                                     std::shared_ptr<yamux::Stream> stream) {
  std::vector<char> buffer(kCopyBufferBytes);
  for (;;) {
    auto [error, got] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    if (Status written = co_await stream->Write(asio::buffer(buffer.data(), got)); !written) break;
  }
  co_await stream->Close();
}

}  // namespace

asio::awaitable<void> BridgeStream(std::shared_ptr<yamux::Stream> stream,
                                   SocketPair::Socket socket) {
  const auto executor = co_await asio::this_coro::executor;
  OneShot inbound_done(executor);
  // The spawned task refers to socket and inbound_done, which live in this frame; the wait at the
  // end keeps them alive until the task is done.
  asio::co_spawn(executor, StreamToSocket(stream, socket),
                 [&inbound_done](std::exception_ptr) { inbound_done.Fire(); });
  co_await SocketToStream(socket, stream);
  co_await inbound_done.Wait();
}

}  // namespace kelto::daemon
