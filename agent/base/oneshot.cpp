#include "agent/base/oneshot.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelto {

OneShot::OneShot(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {
  state_->timer.expires_at(asio::steady_timer::time_point::max());
}

void OneShot::Fire() {
  if (state_->fired.exchange(true)) return;
  // The timer is not thread-safe: cancel it on the thread that runs the waiters. The handler
  // holds the state, so firing just before destruction is fine.
  asio::post(state_->timer.get_executor(), [state = state_] { state->timer.cancel(); });
}

bool OneShot::Fired() const { return state_->fired.load(); }

asio::awaitable<void> OneShot::Wait() {
  if (Fired()) co_return;
  // Keeps the timer alive for this waiter even if the OneShot goes away meanwhile.
  std::shared_ptr<State> state = state_;
  boost::system::error_code ignored;
  co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace kelto
