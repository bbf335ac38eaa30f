#pragma once

// The IPC channel's connections: the listener and accept loop of the daemon, the client dial,
// and one JSON message on a connection.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>

#include "agent/base/error.h"
#include "agent/base/oneshot.h"
#include "agent/ipc/records.h"

namespace kelto::ipc {

namespace asio = boost::asio;

// A full-duplex byte stream between a client and the daemon.
using Conn = asio::local::stream_protocol::socket;

// Serves one connection after its request was read: writes the answer itself and may keep
// using the connection as a byte stream; the connection is closed when it returns. Called
// concurrently for concurrent connections.
using Handler = std::function<asio::awaitable<void>(Conn& conn, Request request)>;

// The daemon's end of the channel. On POSIX systems a Unix-domain socket file, mode 0600, that
// admits only connections from the daemon's own user.
class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) = delete;
  ~Listener();

  // The next connection from the same user; another user's connections are closed unanswered.
  asio::awaitable<Result<Conn>> Accept();
  // Stops accepting (a pending Accept fails) and removes the socket file if it is still ours.
  // Connections already accepted stay open.
  void Close();

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds `address`. A socket file that nobody accepts on any more is replaced; a live one, or a
// file that is not a socket, fails with "ipc: listen on %s: %w".
Result<Listener> Listen(asio::any_io_executor executor, const std::string& address);

// Serves `address` until `stop` fires (then ok) or accepting fails ("ipc: accept: %w"). Listen
// errors are returned unchanged. Every connection runs handleConn on a coroutine of its own;
// those keep running after Serve returns.
asio::awaitable<Status> Serve(std::string address, Handler handler, std::shared_ptr<OneShot> stop);

// Connects to the daemon. Blocking, and never runs `io` (the connection is only bound to it),
// so any thread may call it. While the daemon's backlog is full it retries every 10 ms for up
// to 5 s, then fails with "i/o timeout"; other failures come at once ("dial unix %s: %w").
Result<Conn> Dial(asio::io_context& io, const std::string& address);

// Writes `response` as compact JSON and one line feed. A failed write is not reported: the
// peer has gone, and nobody can be told.
asio::awaitable<void> WriteResponse(Conn& conn, const Response& response);

struct ValueAndRest {
  boost::json::value value;
  std::string rest;  // bytes that arrived behind the value: the start of a terminal stream
};

// Reads one JSON value (blocking). The end of the stream before any value gives "EOF", within
// a value "unexpected EOF"; a syntax error gives the JSON reader's text.
Result<ValueAndRest> ReadValue(Conn& conn);

}  // namespace kelto::ipc
