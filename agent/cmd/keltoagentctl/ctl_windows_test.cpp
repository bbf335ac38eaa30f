// keltoagentctl.exe ping and status against a pipe server run by the test.

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "agent/base/current_user.h"
#include "agent/base/win32.h"
#include "agent/ipc/address.h"
#include "agent/ipc/message.h"
#include "agent/ipc/server.h"
#include "tests/support/child_process.h"
#include "tests/support/ctl_exchanges.h"

namespace kelto::ipc {
namespace {

namespace asio = boost::asio;

// Finds the tool next to the tests: with the test binary at C:\build\tests\x_test.exe, this gives
// C:\build\bin\keltoagentctl.exe.
std::string CtlPath() {
  wchar_t own[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  const std::filesystem::path tests_dir =
      std::filesystem::path(std::wstring(own, length)).parent_path();
  return win32::Narrow((tests_dir.parent_path() / L"bin" / L"keltoagentctl.exe").wstring());
}

// The process id keeps parallel test runs apart, and `what` keeps cases apart; for pid 4242 and
// "0" this gives \\.\pipe\kelto-ctl-test-4242-0.
std::string UniquePipe(const std::string& what) {
  return R"(\\.\pipe\kelto-ctl-test-)" + std::to_string(::GetCurrentProcessId()) + "-" + what;
}

// Serves `address` on a thread of its own, answering each command with `answers[cmd]`.
class PipeDaemon {
 public:
  // A command missing from `answers` makes at() throw inside the handler. Serve's completion
  // fulfils served_, which the destructor waits on.
  PipeDaemon(std::string address, std::map<std::string, Response> answers)
      : answers_(std::move(answers)), stop_(std::make_shared<OneShot>(io_.get_executor())) {
    Handler handler = [this](Conn& conn, Request request) -> asio::awaitable<void> {
      const Response answer = answers_.at(request.Cmd);
      co_await WriteResponse(conn, answer);
    };
    asio::co_spawn(io_, Serve(std::move(address), handler, stop_),
                   [this](std::exception_ptr, Status status) { served_.set_value(status); });
    io_.poll();  // listening before any client starts
    thread_ = std::thread([this] { io_.run(); });
  }
  // Fire is posted so that it runs on the io thread that owns the OneShot. Waiting on served_
  // makes sure Serve has returned before the context is stopped and the thread joined.
  ~PipeDaemon() {
    asio::post(io_, [this] { stop_->Fire(); });
    served_.get_future().wait();
    io_.stop();
    thread_.join();
  }

 private:
  std::map<std::string, Response> answers_;
  asio::io_context io_;
  std::shared_ptr<OneShot> stop_;
  std::promise<Status> served_;
  std::thread thread_;
};

// Answers one connection with `reply`, as given, and keeps the request's bytes.
class RawPipeDaemon {
 public:
  // Listening happens here, before any child starts, so the pipe already exists when the client
  // opens it. If listening fails, no thread starts, and Stop does nothing.
  RawPipeDaemon(const std::string& address, std::string reply) : reply_(std::move(reply)) {
    Result<Listener> listener = Listen(io_.get_executor(), address);
    EXPECT_TRUE(listener) << listener.error().message();
    if (!listener) return;
    listener_.emplace(std::move(*listener));
    asio::co_spawn(io_, AnswerOne(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawPipeDaemon() { Stop(); }

  // What the client sent; empty when none came. Call after the client ended.
  std::string request() {
    Stop();
    return request_;
  }

 private:
  // Read and write errors are taken as tuples and ignored, so the reply is attempted even after a
  // short request. request_ keeps everything read up to and past the first newline.
  asio::awaitable<void> AnswerOne() {
    Result<Conn> conn = co_await listener_->Accept();
    if (!conn) co_return;
    co_await asio::async_read_until(*conn, asio::dynamic_buffer(request_), '\n',
                                    asio::as_tuple(asio::use_awaitable));
    co_await asio::async_write(*conn, asio::buffer(reply_), asio::as_tuple(asio::use_awaitable));
    conn->close();
  }
  // The joinable check lets request() and the destructor both call this. Closing the listener ends
  // an Accept that is still waiting, so the thread can finish even when no client came.
  void Stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { listener_->Close(); });
    thread_.join();
  }

  std::string reply_;
  std::string request_;
  asio::io_context io_;
  std::optional<Listener> listener_;
  std::thread thread_;
};

// The exchanges of the POSIX tests, byte for byte, over a named pipe.
TEST(CtlOverPipe, SendsTheExactRequestsAndPrintsTheAnswers) {
  // Each exchange gets its own numbered pipe, so a case never meets the daemon of an earlier one.
  int n = 0;
  for (const test::ctl::Exchange& c : test::ctl::Exchanges()) {
    const std::string pipe = UniquePipe(std::to_string(n++));
    RawPipeDaemon daemon(pipe, c.reply);
    std::vector<std::string> argv{CtlPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const test::ChildResult result = test::RunChild(argv, {{"KELTO_AGENT_SOCKET", pipe}});
    // request() stops the daemon first, so the comparison sees every byte the child sent.
    EXPECT_EQ(daemon.request(), c.request);
    EXPECT_EQ(result.status, c.status) << c.request;
    EXPECT_EQ(result.out, test::ctl::ExpectedOut(c, pipe));
    EXPECT_EQ(result.err, c.err);
  }
}

// With nothing set, both ends meet at the user's own pipe, named after the SID of the token.
TEST(CtlOverPipe, PingReachesTheDaemonAtTheUsersDefaultPipe) {
  const Result<std::string> sid = CurrentUserSID();
  ASSERT_TRUE(sid) << sid.error().message();
  const std::string pipe = R"(\\.\pipe\kelto-agent-)" + *sid;
  // The client library must derive the same name for an empty override; otherwise the ping below
  // would test nothing.
  ASSERT_EQ(DefaultAddress(""), pipe);
  PipeDaemon daemon(pipe, {{"ping", {.OK = true}}});
  // All three variables are cleared, so nothing overrides the default address in the child.
  const test::ChildResult result = test::RunChild(
      {CtlPath(), "ping"}, {{"KELTO_AGENT_SOCKET", ""}, {"IPC_SOCKET_PATH", ""}, {"DATA_DIR", ""}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, test::ctl::Pong(pipe));
  EXPECT_EQ(result.err, "");
}

// Covers a valid pipe name with no server behind it, which fails at open with the system's
// file-not-found text, and a non-pipe path, which is rejected before any open.
TEST(CtlOverPipe, NoDaemonPrintsTheCannotReachLines) {
  const std::string missing = UniquePipe("nobody");
  const struct {
    std::string address;
    std::string error;
  } cases[] = {
      {missing, "open " + missing + ": " + win32::SystemError(ERROR_FILE_NOT_FOUND).message()},
      {"C:\\agent.sock",
       R"(ipc: on Windows the IPC address must be a named pipe path like \\.\pipe\name, got "C:\\agent.sock")"},
  };
  for (const auto& c : cases) {
    const test::ChildResult result =
        test::RunChild({CtlPath(), "ping"}, {{"KELTO_AGENT_SOCKET", c.address}});
    // Failure to reach the daemon exits with 1 and writes only to stderr.
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, test::ctl::CannotReach(c.address, c.error));
  }
}

}  // namespace
}  // namespace kelto::ipc
