/*
 * Runs the Gateway tunnel. runTunnelForever reads the credentials, connector id and address once
 * on the pool, then calls runTunnelOnce repeatedly, waiting kRedialPause after each call. Each
 * runTunnelOnce dials, publishes the session in the shared slot for readers on other threads, runs
 * the control loop, and then withdraws the session and closes it.
 */
#include "agent/cmd/keltoagentd/supervision.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/base/blocking.h"
#include "agent/base/duration.h"
#include "agent/base/limits.h"
#include "agent/base/log.h"
#include "agent/base/oneshot.h"
#include "agent/enroll/enroll.h"
#include "agent/tunnel/tunnel.h"

namespace kelto::keltoagentd {

namespace asio = boost::asio;

asio::awaitable<Status> runTunnelOnce(const std::string& address, const Credentials& credentials,
                                      const std::string& connector_id,
                                      std::chrono::nanoseconds interval, SessionSlot& slot) {
  Result<std::shared_ptr<yamux::Session>> dialled =
      co_await tunnel::Dial(address, credentials.roots, credentials.certificate);
  if (!dialled) co_return Fail(std::move(dialled.error()));
  std::shared_ptr<yamux::Session> session = std::move(*dialled);
  // The session is published before the control loop starts, so terminal sessions can use it as
  // soon as the dial succeeds.
  slot.store(session);

  auto stop = std::make_shared<OneShot>(co_await asio::this_coro::executor);
  Status ended = co_await tunnel::RunControlLoop(session, connector_id, interval, stop);

  stop->Fire();
  // A newer session in the slot is left alone.
  std::shared_ptr<yamux::Session> expected = session;
  // The slot is cleared only if it still holds this session; a newer session stored meanwhile
  // stays in place.
  slot.compare_exchange_strong(expected, nullptr);
  // Ends every terminal stream still open on it.
  co_await session->Close();
  co_return ended;
}

asio::awaitable<void> runTunnelForever(std::shared_ptr<SessionSlot> slot, config::Config cfg,
                                       asio::any_io_executor pool) {
  struct Start {
    Result<Credentials> credentials;
    std::string connector_id;
    // The setting wins; gateway-addr is not even read then.
    std::string address;
  };
  Start start = co_await RunBlocking(pool, [&cfg] {
    return Start{
        loadCredentials(cfg), enroll::LoadUserAgentID(cfg.DataDir).first,
        cfg.GatewayAddr.empty() ? enroll::LoadGatewayAddr(cfg.DataDir).first : cfg.GatewayAddr};
  });
  if (!start.credentials)
    log::Fatalf("keltoagentd: load credentials: {}", start.credentials.error());
  if (start.address.empty()) {
    log::Fatal("keltoagentd: no Gateway address: set GATEWAY_ADDR or re-enroll");
  }

  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    Status ended = co_await runTunnelOnce(start.address, *start.credentials, start.connector_id,
                                          cfg.HeartbeatInterval, *slot);
    // A control loop that ended without error is not logged, but it still waits the same pause.
    if (!ended) {
      log::Printf("keltoagentd: tunnel session ended: {}; redialing in {}", ended.error(),
                  duration::FormatDuration(limits::kRedialPause));
    }
    // The pause follows every end, including a failed dial, so attempts come at most once per
    // kRedialPause.
    pause.expires_after(limits::kRedialPause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace kelto::keltoagentd
