#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/base/rfc3339.h"
#include "agent/tunnel/tunnel.h"
#include "tunnelwire/control.h"
#include "yamux/asio_stream.h"

namespace kelto::tunnel {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

tunnelwire::ControlMessage controlMessage(std::string type, const std::string& connector_id) {
  return {.Type = std::move(type),
          .ConnectorID = connector_id,
          .Time = FormatRFC3339UTC(std::chrono::system_clock::now())};
}

// Fires `ended` once the session has ended, whoever ended it.
asio::awaitable<void> watchSession(std::shared_ptr<yamux::Session> session,
                                   std::shared_ptr<OneShot> ended) {
  co_await session->Wait();
  ended->Fire();
}

// Heartbeats after the hello, on the tick schedule: ticks that fall due while a write is
// blocked are not made up, only one of them is sent as soon as the write is done.
asio::awaitable<Status> heartbeat(yamux::AsioStream& stream, const std::string& connector_id,
                                  std::chrono::nanoseconds interval, OneShot& ended,
                                  OneShot& stop) {
  using namespace asio::experimental::awaitable_operators;
  const auto period = std::chrono::duration_cast<Clock::duration>(interval);
  asio::steady_timer ticker(co_await asio::this_coro::executor);
  auto next_tick = Clock::now() + period;
  bool tick_pending = false;
  for (;;) {
    if (!tick_pending) {
      ticker.expires_at(next_tick);
      auto woken = co_await (ticker.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                             ended.Wait() || stop.Wait());
      if (woken.index() != 0) co_return Status{};
      next_tick += period;
    }
    tick_pending = false;
    Status sent =
        co_await tunnelwire::WriteControlMessage(stream, controlMessage("heartbeat", connector_id));
    if (!sent) co_return sent;
    if (const auto now = Clock::now(); next_tick <= now) {
      tick_pending = true;
      next_tick += ((now - next_tick) / period + 1) * period;
    }
  }
}

}  // namespace

asio::awaitable<Status> RunControlLoop(std::shared_ptr<yamux::Session> session,
                                       std::string connector_id, std::chrono::nanoseconds interval,
                                       std::shared_ptr<OneShot> stop) {
  const auto executor = co_await asio::this_coro::executor;
  Result<std::shared_ptr<yamux::Stream>> opened = co_await session->Open();
  if (!opened) co_return Fail(std::move(opened.error()));
  yamux::AsioStream stream(std::move(*opened), executor);

  Status result =
      co_await tunnelwire::WriteControlMessage(stream, controlMessage("hello", connector_id));
  if (result) {
    auto ended = std::make_shared<OneShot>(executor);
    asio::co_spawn(executor, watchSession(session, ended), asio::detached);
    result = co_await heartbeat(stream, connector_id, interval, *ended, *stop);
  }
  // The session may be gone already; the stream's end is all that is left to say.
  co_await stream.stream().Close();
  co_return result;
}

}  // namespace kelto::tunnel
