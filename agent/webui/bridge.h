#pragma once

// The terminal bridge: one browser WebSocket joined to one terminal session of the daemon.
// Everything runs on the one I/O thread of the server; nothing here takes a lock.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/base/error.h"
#include "agent/base/oneshot.h"
#include "agent/ipc/conn.h"
#include "agent/ipc/records.h"

namespace kelto::webui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using WebSocket = websocket::stream<beast::tcp_stream>;

// What a session needs of the server that runs it.
struct BridgeEnv {
  // Opens a new IPC connection to the daemon.
  std::function<asio::awaitable<Result<ipc::Conn>>()> Dial;
  // A terminal without input for longer than this ends.
  std::chrono::nanoseconds IdleTimeout{0};
  // The server's stop: every live session ends with "server stopping".
  OneShot* Shutdown = nullptr;
  std::atomic<std::int32_t>* Live = nullptr;
  std::atomic<std::int32_t>* EverLive = nullptr;
  // Records user activity for the server's idle stop.
  std::function<void()> Touch;
  std::function<void(const std::string&)> Logf;
  // Sends one request on a fresh IPC connection and reads its answer (the resizes).
  std::function<asio::awaitable<Result<ipc::Response>>(ipc::Request)> Call;
  // Run when the last live session has ended; absent unless the server runs once.
  std::function<void()> Once;
  // The signed-in user's Controller session token.
  std::string Token;
};

// The socket settings of the terminal: 32 KiB write buffer, 1 MiB messages, no compression, no
// time-outs of Beast's own (the session keeps its deadlines itself).
void PrepareBridgeSocket(WebSocket& ws);

// Runs one session on an accepted WebSocket to its end: the start message, the daemon's
// answer, the copying both ways, the "closed" message and the close frame 1000, always last.
// Returns once nothing is pending on `ws` any more.
asio::awaitable<void> RunBridgeSession(WebSocket& ws, BridgeEnv env);

}  // namespace kelto::webui
