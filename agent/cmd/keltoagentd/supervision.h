#pragma once

// Keeps the daemon connected to the Gateway for the life of the process: dial, publish the
// session, run the control loop, withdraw and close the session, wait, dial again.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "agent/base/error.h"
#include "agent/cmd/keltoagentd/credentials.h"
#include "agent/config/config.h"
#include "yamux/session.h"

namespace kelto::keltoagentd {

// The live tunnel session, or null while there is none. Written only by the supervision,
// read by terminal sessions on their own threads.
using SessionSlot = std::atomic<std::shared_ptr<yamux::Session>>;

// Loads the credentials and the Gateway address once, then runs the tunnel without end, 5 s
// between attempts. Missing credentials or no Gateway address end the process through the log.
// Runs on the I/O thread; the credential files are read on `pool`.
boost::asio::awaitable<void> runTunnelForever(std::shared_ptr<SessionSlot> slot, config::Config cfg,
                                              boost::asio::any_io_executor pool);

// One tunnel: publishes the session in `slot` from the dial until the control loop ends, then
// withdraws it (unless a newer one took its place) and closes it. Returns what ended it.
boost::asio::awaitable<Status> runTunnelOnce(const std::string& address,
                                             const Credentials& credentials,
                                             const std::string& connector_id,
                                             std::chrono::nanoseconds interval, SessionSlot& slot);

}  // namespace kelto::keltoagentd
