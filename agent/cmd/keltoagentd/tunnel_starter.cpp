/*
 * Spawns the tunnel supervision coroutine on the I/O executor, detached. A once flag makes sure
 * that repeated or concurrent calls from start-up and from enrollment spawn it only once.
 */
#include "agent/cmd/keltoagentd/tunnel_starter.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace kelto::keltoagentd {

TunnelStarter::TunnelStarter(boost::asio::any_io_executor io, boost::asio::any_io_executor pool,
                             std::shared_ptr<SessionSlot> slot, config::Config cfg)
    : io_(std::move(io)), pool_(std::move(pool)), slot_(std::move(slot)), cfg_(std::move(cfg)) {}

void TunnelStarter::operator()() {
  std::call_once(once_, [this] {
    boost::asio::co_spawn(io_, runTunnelForever(slot_, cfg_, pool_), boost::asio::detached);
  });
}

}  // namespace kelto::keltoagentd
