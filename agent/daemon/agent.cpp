#include "agent/daemon/agent.h"

#include <boost/asio/post.hpp>
#include <new>

#include "agent/base/blocking.h"
#include "agent/base/limits.h"
#include "agent/daemon/response.h"
#include "agent/enroll/enroll.h"
#include "agent/ipc/message.h"

namespace kelto::daemon {
namespace {

Config WithDefaultClient(Config cfg) {
  if (!cfg.HTTPClient) {
    cfg.HTTPClient = std::make_shared<httpc::Client>(
        httpc::Options{.timeout = limits::kControllerTimeout,
                       .max_body_bytes = limits::kMaxControllerAnswerBytes});
  }
  return cfg;
}

}  // namespace

Agent::Agent(Config cfg)
    : cfg_(WithDefaultClient(std::move(cfg))), credentials_(boost::asio::make_strand(cfg_.Pool)) {}

boost::asio::awaitable<void> Agent::HandleConn(ipc::Conn& conn, ipc::Request request) {
  if (request.Cmd == "start_session") {
    co_await startSession(conn, request);
    co_return;
  }
  const ipc::Response response = co_await answer(request);
  co_await ipc::WriteResponse(conn, response);
  // The tunnel starts only once the client has its answer: a tunnel that cannot start (no
  // Gateway address, say) ends the process, which must not cut a successful enrollment's answer.
  if (request.Cmd == "enroll" && response.Enrolled && cfg_.OnEnrolled) {
    boost::asio::post(cfg_.Pool, cfg_.OnEnrolled);
  }
}

boost::asio::awaitable<ipc::Response> Agent::answer(const ipc::Request& request) {
  auto handle = [this, &request] { return Handle(request); };
  // Plain statements around co_await: GCC 12 mishandles temporaries of a co_await inside a
  // conditional expression.
  ipc::Response response;
  try {
    if (request.Cmd == "status" || request.Cmd == "enroll") {
      response = co_await RunBlocking(credentials_, handle);
    } else if (request.Cmd == "resize" && liveShell(request.SessionID) != nullptr) {
      // A window change waits on the shell's own thread; a missing shell is answered at once.
      response = co_await RunBlocking(cfg_.Pool, handle);
    } else {
      response = Handle(request);
    }
  } catch (const std::bad_alloc&) {
    // Whatever ran out of memory, the client still gets an answer.
    response = Failure(request.Cmd + ": out of memory");
  }
  co_return response;
}

ipc::Response Agent::Handle(const ipc::Request& request) {
  if (request.Cmd == "ping") return Success();
  if (request.Cmd == "enroll") return enroll(request);
  if (request.Cmd == "resize") return resize(request);
  if (request.Cmd == "status") return status();
  return Failure("ipc: unknown command " + request.Cmd);
}

ipc::Response Agent::status() {
  ipc::Response response = Success();
  if (enroll::IsEnrolled(cfg_.DataDir)) {
    response.Enrolled = true;
    // An unreadable id is not reported: the answer then simply carries none.
    response.UserAgentID = enroll::LoadUserAgentID(cfg_.DataDir).first;
  }
  return response;
}

}  // namespace kelto::daemon
