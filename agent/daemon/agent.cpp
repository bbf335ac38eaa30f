#include "agent/daemon/agent.h"

#include <chrono>

#include "agent/base/blocking.h"
#include "agent/daemon/response.h"
#include "agent/enroll/enroll.h"
#include "agent/ipc/message.h"

namespace kelto::daemon {
namespace {

constexpr auto kControllerTimeout = std::chrono::seconds(15);
// Enrollment holds the credentials lock for a whole Controller exchange and "status" waits for
// it; enough threads that such waits leave room for resizes.
constexpr std::size_t kWorkerThreads = 8;

// The commands that wait on a lock, a file or a shell's thread; the others answer at once.
bool blocks(const std::string& cmd) {
  return cmd == "enroll" || cmd == "status" || cmd == "resize";
}

Config WithDefaultClient(Config cfg) {
  if (!cfg.HTTPClient) {
    cfg.HTTPClient = std::make_shared<httpc::Client>(httpc::Options{.timeout = kControllerTimeout});
  }
  return cfg;
}

}  // namespace

Agent::Agent(Config cfg) : cfg_(WithDefaultClient(std::move(cfg))), pool_(kWorkerThreads) {}

Agent::~Agent() { pool_.join(); }

boost::asio::awaitable<void> Agent::HandleConn(ipc::Conn& conn, ipc::Request request) {
  if (request.Cmd == "start_session") {
    co_await startSession(conn, request);
    co_return;
  }
  // Plain statements around co_await: GCC 12 mishandles temporaries of a co_await inside a
  // conditional expression.
  ipc::Response response;
  if (blocks(request.Cmd)) {
    response =
        co_await RunBlocking(pool_.get_executor(), [this, &request] { return Handle(request); });
  } else {
    response = Handle(request);
  }
  co_await ipc::WriteResponse(conn, response);
}

ipc::Response Agent::Handle(const ipc::Request& request) {
  if (request.Cmd == "ping") return Success();
  if (request.Cmd == "enroll") return enroll(request);
  if (request.Cmd == "resize") return resize(request);
  if (request.Cmd == "status") return status();
  return Failure("ipc: unknown command " + request.Cmd);
}

ipc::Response Agent::status() {
  std::lock_guard lock(mu_);
  ipc::Response response = Success();
  if (enroll::IsEnrolled(cfg_.DataDir)) {
    response.Enrolled = true;
    // An unreadable id is not reported: the answer then simply carries none.
    response.UserAgentID = enroll::LoadUserAgentID(cfg_.DataDir).first;
  }
  return response;
}

boost::asio::awaitable<void> Agent::startSession(ipc::Conn& conn, const ipc::Request&) {
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  const ipc::Response refused = Failure(
      "start_session: terminal sessions are not available in this build of keltoagentd yet");
  co_await ipc::WriteResponse(conn, refused);
}

}  // namespace kelto::daemon
