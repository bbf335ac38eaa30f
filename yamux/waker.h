#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelto::yamux {

namespace asio = boost::asio;

// A condition variable for coroutines on one strand: waiters check their condition, then Wait;
// Notify wakes every current waiter. No wake-up is lost, since nothing runs on the strand
// between a waiter's check and its Wait.
class Waker {
 public:
  explicit Waker(asio::any_io_executor executor)
      : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

  asio::awaitable<void> Wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
  void Notify() { timer_.cancel(); }

 private:
  // Never expires; cancelling it is the wake-up.
  asio::steady_timer timer_;
};

}  // namespace kelto::yamux
