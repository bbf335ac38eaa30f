#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>

#include "agent/cmd/keltoagentd/supervision.h"
#include "agent/config/config.h"

namespace kelto::keltoagentd {

// Starts the Gateway tunnel supervision at most once per process, whichever caller comes
// first: start-up on an enrolled device, or the first successful enrollment (on a pool
// thread). The supervision runs on `io`, the I/O thread.
class TunnelStarter {
 public:
  TunnelStarter(boost::asio::any_io_executor io, boost::asio::any_io_executor pool,
                std::shared_ptr<SessionSlot> slot, config::Config cfg);
  void operator()();

 private:
  const boost::asio::any_io_executor io_;
  const boost::asio::any_io_executor pool_;
  const std::shared_ptr<SessionSlot> slot_;
  const config::Config cfg_;
  std::once_flag once_;
};

}  // namespace kelto::keltoagentd
