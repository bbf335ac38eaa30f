#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace kelto {

namespace asio = boost::asio;

// A one-shot signal: fired once, from any thread, and awaited by any number of coroutines.
// Waiters run on `executor`, which must be single-threaded (the agent runs one io_context
// thread); Fire hands the wake-up to that thread, so it is safe from anywhere.
class OneShot {
 public:
  explicit OneShot(asio::any_io_executor executor);
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Idempotent and thread-safe.
  void Fire();
  // Non-blocking test.
  bool Fired() const;
  // Returns once fired, at once if already fired. A cancelled wait returns early.
  asio::awaitable<void> Wait();

 private:
  struct State {
    explicit State(asio::any_io_executor executor) : timer(std::move(executor)) {}
    std::atomic<bool> fired{false};
    // Never expires; waiters park on it until Fire cancels it.
    asio::steady_timer timer;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kelto
