// keltoagentd: the agent daemon. It takes its settings from the environment, keeps the
// enrolled credentials in the per-user data directory, keeps the Gateway tunnel up once enrolled
// and serves the local IPC channel until an interrupt or terminate signal arrives.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>

#include "agent/base/files.h"
#include "agent/base/limits.h"
#include "agent/base/log.h"
#include "agent/base/oneshot.h"
#include "agent/base/signals.h"
#include "agent/base/std_streams.h"
#include "agent/cmd/keltoagentd/controller_client.h"
#include "agent/cmd/keltoagentd/descriptor_limit.h"
#include "agent/cmd/keltoagentd/tunnel_starter.h"
#include "agent/config/config.h"
#include "agent/daemon/agent.h"
#include "agent/enroll/enroll.h"
#include "agent/fsperm/fsperm.h"
#include "agent/ipc/server.h"

namespace asio = boost::asio;

namespace kelto::keltoagentd {
namespace {

// Controller calls and file work; a few, since credential work runs one at a time anyway.
constexpr std::size_t kWorkerThreads = 4;

asio::awaitable<void> serveIPC(std::string address, daemon::Agent& agent,
                               std::shared_ptr<OneShot> stop, std::shared_ptr<OneShot> served) {
  auto handler = [&agent](ipc::Conn& conn, ipc::Request request) {
    return agent.HandleConn(conn, std::move(request));
  };
  Status result = co_await ipc::Serve(std::move(address), handler, stop);
  if (!result) log::Fatalf("keltoagentd: ipc server: {}", result.error());
  served->Fire();
}

// Waits for the first shutdown signal, stops the IPC server and gives it a short while.
asio::awaitable<void> shutdownOnSignal(ShutdownSignals& signals, std::shared_ptr<OneShot> stop,
                                       std::shared_ptr<OneShot> served) {
  using namespace asio::experimental::awaitable_operators;
  const std::string signal_name = co_await signals.Wait();
  log::Printf("keltoagentd: {} received, shutting down", signal_name);
  stop->Fire();
  asio::steady_timer deadline(co_await asio::this_coro::executor, limits::kShutdownWait);
  co_await (served->Wait() || deadline.async_wait(asio::use_awaitable));
  // Sessions, connections and the tunnel end with the process; nothing else is awaited.
  std::fflush(nullptr);
  std::_Exit(0);
}

int run() {
  // Not fatal: the daemon still serves, only fewer clients at once.
  if (Status raised = RaiseDescriptorLimit(); !raised) {
    log::Printf("keltoagentd: raise the open-file limit: {}", raised.error());
  }
  auto [cfg, loaded] = config::FromEnv();
  if (!loaded) log::Fatalf("keltoagentd: {}", loaded.error());
  if (Status made = files::MkdirAll(cfg.DataDir); !made) {
    log::Fatalf("keltoagentd: create data dir: {}", made.error());
  }
  if (Status restricted = fsperm::Private(cfg.DataDir); !restricted) {
    log::Fatalf("keltoagentd: restrict data dir permissions: {}", restricted.error());
  }
  auto slot = std::make_shared<SessionSlot>();
  auto client = controllerHTTPClient(cfg.ControllerCAFile);
  if (!client) log::Fatalf("keltoagentd: {}", client.error());

  asio::io_context io;
  // Before anything can be served: a signal from then on must reach shutdownOnSignal.
  ShutdownSignals signals(io.get_executor());
  asio::thread_pool workers(kWorkerThreads);
  auto start_tunnel =
      std::make_shared<TunnelStarter>(io.get_executor(), workers.get_executor(), slot, cfg);
  daemon::Agent agent(daemon::Config{.DataDir = cfg.DataDir,
                                     .ControllerURL = cfg.ControllerURL,
                                     .HTTPClient = *client,
                                     .OnEnrolled = [start_tunnel] { (*start_tunnel)(); },
                                     .Pool = workers.get_executor(),
                                     .SessionProvider = [slot] { return slot->load(); }});
  auto stop = std::make_shared<OneShot>(io.get_executor());
  auto served = std::make_shared<OneShot>(io.get_executor());

  asio::co_spawn(io, serveIPC(cfg.IPCSocketPath, agent, stop, served), asio::detached);
  log::Printf("keltoagentd: listening for the Terminal Client on {}", cfg.IPCSocketPath);

  if (enroll::IsEnrolled(cfg.DataDir)) {
    (*start_tunnel)();
  } else {
    log::Print(
        "keltoagentd: not yet enrolled -- waiting for an \"enroll\" request (the tunnel starts as "
        "soon as it succeeds)");
  }

  asio::co_spawn(io, shutdownOnSignal(signals, stop, served), asio::detached);
  io.run();
  return 0;
}

}  // namespace
}  // namespace kelto::keltoagentd

int main() {
  kelto::UseBinaryStandardStreams();
  return kelto::keltoagentd::run();
}
