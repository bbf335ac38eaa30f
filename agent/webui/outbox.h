#pragma once

// The write side of the terminal WebSocket. Beast allows one write at a time, and a ping or a
// text must never cut into an output message, so every write passes one lock; each has its own
// deadline, past which the connection is closed (as a write deadline leaves it unusable).

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "agent/webui/bridge.h"
#include "agent/webui/bridge_messages.h"

namespace kelto::webui {

class Outbox {
 public:
  explicit Outbox(WebSocket& ws);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();

  // Failures are ignored: the page learns nothing more either way.
  asio::awaitable<void> Text(const ServerMsg& message);
  asio::awaitable<boost::system::error_code> Binary(std::string_view bytes);
  asio::awaitable<void> Ping();
  // The close frame 1000 without reason, then the connection closed.
  asio::awaitable<void> CloseNormal();

 private:
  enum class Kind { kText, kBinary, kPing, kClose };
  asio::awaitable<boost::system::error_code> send(Kind kind, std::string_view bytes,
                                                  std::chrono::steady_clock::duration limit);
  void arm(std::chrono::steady_clock::duration limit);
  void disarm();

  // What the deadline's handler may touch, even after the Outbox is gone.
  struct Guard {
    std::uint64_t generation = 0;
    beast::tcp_stream* stream = nullptr;
  };

  WebSocket& ws_;
  // A one-slot channel as an asynchronous lock: holding it means owning the write side.
  asio::experimental::channel<void(boost::system::error_code)> lock_;
  asio::steady_timer deadline_;
  std::shared_ptr<Guard> guard_;
};

}  // namespace kelto::webui
