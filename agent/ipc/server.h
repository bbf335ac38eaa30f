#pragma once

// The daemon's end of the IPC channel: the listener and the accept loop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "agent/base/error.h"
#include "agent/base/oneshot.h"
#include "agent/ipc/conn.h"
#include "agent/ipc/records.h"

namespace kelto::ipc {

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

// True when one accept failed but the listener is sound: the process is out of descriptors,
// buffers or memory for the moment, or a client gave up while it waited.
bool IsTemporaryAcceptFailure(const Error& error);

// Binds `address`. A socket file that nobody accepts on any more is replaced; a live one, or a
// file that is not a socket, fails with "ipc: listen on %s: %w".
Result<Listener> Listen(asio::any_io_executor executor, const std::string& address);

// Serves `address` until `stop` fires (then ok) or accepting fails for good ("ipc: accept: %w").
// Running out of descriptors, buffers or memory, or a client that gave up before its accept,
// only pauses accepting. Listen errors are returned unchanged. Every connection runs on a
// coroutine of its own; those keep running after Serve returns.
asio::awaitable<Status> Serve(std::string address, Handler handler, std::shared_ptr<OneShot> stop);

}  // namespace kelto::ipc
