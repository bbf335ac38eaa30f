#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/base/limits.h"
#include "agent/base/signals.h"
#include "agent/base/win32.h"

namespace kelto {

namespace win32 {

std::string_view ConsoleEventSignalName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return "interrupt";
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return "terminated";
    default:
      return {};
  }
}

}  // namespace win32

namespace {

// Lives on the executor: the first request's name and the timer that Wait sleeps on.
struct Delivery {
  explicit Delivery(const boost::asio::any_io_executor& executor)
      : wake(executor, boost::asio::steady_timer::time_point::max()) {}
  std::optional<std::string> received;
  boost::asio::steady_timer wake;
};

// The handler is a plain function called on a thread of the system's own, so the live
// ShutdownSignals objects are found through this registry.
struct Registry {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::weak_ptr<Delivery>> listeners;
  std::vector<boost::asio::any_io_executor> executors;
  bool installed = false;
};

Registry& registry() {
  static Registry* instance = new Registry;  // outlives exit-time handler calls
  return *instance;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const std::string_view name = win32::ConsoleEventSignalName(event);
  if (name.empty()) return FALSE;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  if (r.listeners.empty()) return FALSE;
  for (std::size_t i = 0; i < r.listeners.size(); ++i) {
    boost::asio::post(r.executors[i], [weak = r.listeners[i], name = std::string(name)] {
      if (auto delivery = weak.lock()) {
        if (!delivery->received) delivery->received = name;
        delivery->wake.cancel();
      }
    });
  }
  // For these the process ends as soon as the handler returns: hold it while the program
  // shuts down (its ShutdownSignals goes), within the time Windows allows anyway.
  if (name == "terminated") {
    r.changed.wait_for(lock, limits::kConsoleCloseWait, [&] { return r.listeners.empty(); });
  }
  return TRUE;
}

}  // namespace

struct ShutdownSignals::Impl {
  std::shared_ptr<Delivery> delivery;
};

ShutdownSignals::ShutdownSignals(boost::asio::any_io_executor executor)
    : impl_(std::make_unique<Impl>()) {
  impl_->delivery = std::make_shared<Delivery>(executor);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // Installed once and never removed: with no listener it declines, and the next handler
  // (finally the default one) takes the event. Removing it could wait on a running handler.
  if (!r.installed) r.installed = ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != FALSE;
  r.listeners.push_back(impl_->delivery);
  r.executors.push_back(std::move(executor));
}

ShutdownSignals::~ShutdownSignals() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  for (std::size_t i = 0; i < r.listeners.size(); ++i) {
    if (r.listeners[i].lock() == impl_->delivery) {
      r.listeners.erase(r.listeners.begin() + static_cast<std::ptrdiff_t>(i));
      r.executors.erase(r.executors.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  r.changed.notify_all();
}

boost::asio::awaitable<std::string> ShutdownSignals::Wait() {
  const std::shared_ptr<Delivery> delivery = impl_->delivery;
  while (!delivery->received) {
    boost::system::error_code ignored;
    co_await delivery->wake.async_wait(
        boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  co_return *delivery->received;
}

}  // namespace kelto
