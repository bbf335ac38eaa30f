/*
 * Implements ShutdownSignals on POSIX with an Asio signal_set that registers SIGINT and SIGTERM at
 * construction, so a signal raised before Wait is queued rather than lost.
 */
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "agent/base/signals.h"

namespace kelto {

struct ShutdownSignals::Impl {
  explicit Impl(boost::asio::any_io_executor executor) : set(executor, SIGINT, SIGTERM) {}
  boost::asio::signal_set set;
};

ShutdownSignals::ShutdownSignals(boost::asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>(std::move(executor))) {}

ShutdownSignals::~ShutdownSignals() = default;

boost::asio::awaitable<std::string> ShutdownSignals::Wait() {
  const int signal_number = co_await impl_->set.async_wait(boost::asio::use_awaitable);
  // Only the two registered signals arrive, so anything but SIGINT is SIGTERM.
  co_return signal_number == SIGINT ? "interrupt" : "terminated";
}

}  // namespace kelto
