#pragma once

// One connection to the Gateway: TLS with the agent's certificate, the yamux client role over
// it, and the control stream that keeps the agent announced.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "agent/base/error.h"
#include "agent/base/oneshot.h"
#include "agent/tunnel/credentials.h"
#include "yamux/session.h"

namespace kelto::tunnel {

// Connects to `address` (host:port), authenticates both ends with TLS 1.2 or newer, trusting
// only `roots` and checking the certificate against the host part (an IP address against the
// certificate's IP addresses), and starts the yamux client session. Connecting and the
// handshake together may take limits::kGatewayDialTimeout. Failures:
// "tunnel: dial gateway: ..." and "tunnel: yamux client handshake: ...". Runs on the calling
// coroutine's executor, which then runs the session too.
boost::asio::awaitable<Result<std::shared_ptr<yamux::Session>>> Dial(
    std::string address, const RootPool& roots, const ClientCertificate& certificate);

// Opens the control stream, says hello and sends a heartbeat every `interval` until the
// session ends or `stop` fires, both of which return no error. Fails with the multiplexer's
// error when the stream cannot be opened, and with the framing error when a write fails. Closes
// its stream on every way out, never the session. The calling coroutine's executor must be
// single-threaded (the I/O thread), as `stop`'s is.
boost::asio::awaitable<Status> RunControlLoop(std::shared_ptr<yamux::Session> session,
                                              std::string connector_id,
                                              std::chrono::nanoseconds interval,
                                              std::shared_ptr<OneShot> stop);

}  // namespace kelto::tunnel
