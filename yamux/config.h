#pragma once

#include <chrono>
#include <cstdint>

#include "agent/base/error.h"
#include "agent/base/limits.h"

namespace kelto::yamux {

// The settings of one session; the defaults are the tunnel client's values.
struct Config {
  // Streams the peer may open before they are accepted; more are reset.
  int accept_backlog = limits::kYamuxAcceptBacklog;
  bool enable_keep_alive = true;
  std::chrono::milliseconds keep_alive_interval = limits::kYamuxKeepAliveInterval;
  // How long one write to the connection may take; also the wait for a ping's answer.
  std::chrono::milliseconds connection_write_timeout = limits::kYamuxConnectionWriteTimeout;
  // Our receive window per stream, announced to the peer as the reader consumes.
  std::uint32_t max_stream_window = limits::kYamuxMaxStreamWindow;
  // How long an opened stream waits for the peer's ACK before it is reset; zero waits for ever.
  std::chrono::milliseconds stream_open_timeout = limits::kYamuxStreamOpenTimeout;
  // How long a half-closed stream waits for the peer's FIN before it is reset; zero waits for ever.
  std::chrono::milliseconds stream_close_timeout = limits::kYamuxStreamCloseTimeout;
};

// Rejects settings no session can run with, naming the first bad one.
Status VerifyConfig(const Config& config);

}  // namespace kelto::yamux
