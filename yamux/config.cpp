/*
 * Checks a session Config before use and fails with the first unusable setting it finds.
 */
#include "yamux/config.h"

#include <fmt/format.h>

#include "yamux/frame.h"

namespace kelto::yamux {

Status VerifyConfig(const Config& config) {
  // With a backlog of zero no stream could wait to be accepted, so every stream the peer opens
  // would be reset.
  if (config.accept_backlog <= 0) return Fail("yamux: backlog must be positive");
  if (config.enable_keep_alive && config.keep_alive_interval <= std::chrono::milliseconds::zero())
    return Fail("yamux: keep-alive interval must be positive");
  if (config.connection_write_timeout <= std::chrono::milliseconds::zero())
    return Fail("yamux: connection write timeout must be positive");
  // The peer assumes the initial window; a smaller one could never be announced.
  if (config.max_stream_window < kInitialStreamWindow)
    return Fail(fmt::format("yamux: max stream window must be at least {}", kInitialStreamWindow));
  // Zero is allowed here, unlike for the write timeout, because zero means waiting for ever.
  if (config.stream_open_timeout < std::chrono::milliseconds::zero())
    return Fail("yamux: stream open timeout must not be negative");
  if (config.stream_close_timeout < std::chrono::milliseconds::zero())
    return Fail("yamux: stream close timeout must not be negative");
  // An empty Status means success.
  return {};
}

}  // namespace kelto::yamux
