// keltoagentctl.exe ping and status against a pipe server run by the test.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "agent/base/current_user.h"
#include "agent/base/win32.h"
#include "agent/ipc/address.h"
#include "agent/ipc/message.h"
#include "agent/ipc/server.h"
#include "tests/support/child_process.h"
#include "tests/support/ctl_texts.h"

namespace kelto::ipc {
namespace {

namespace asio = boost::asio;

std::string CtlPath() {
  wchar_t own[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  const std::filesystem::path tests_dir =
      std::filesystem::path(std::wstring(own, length)).parent_path();
  return win32::Narrow((tests_dir.parent_path() / L"bin" / L"keltoagentctl.exe").wstring());
}

std::string UniquePipe(const std::string& what) {
  return R"(\\.\pipe\kelto-ctl-test-)" + std::to_string(::GetCurrentProcessId()) + "-" + what;
}

// Serves `address` on a thread of its own, answering each command with `answers[cmd]`.
class PipeDaemon {
 public:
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

TEST(CtlOverPipe, PingAndStatusPrintTheDaemonsAnswers) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    Response answer;
    int status;
    std::string out;  // "PIPE" stands for the address
    std::string err;
  } cases[] = {
      {"ping", {"ping", "extra"}, {.OK = true}, 0, "PIPE", ""},
      {"ping-refused",
       {"ping"},
       {.OK = false, .Error = "nope"},
       1,
       "",
       "keltoagentctl: ping failed: nope\n"},
      {"enrolled",
       {"status"},
       {.OK = true, .Enrolled = true, .UserAgentID = "ua-7"},
       0,
       test::ctl::Enrolled("ua-7"),
       ""},
      {"not-enrolled",
       {"status"},
       {.OK = false, .Error = "ipc: unknown command status"},
       0,
       test::ctl::kNotEnrolled,
       ""},
  };
  for (const auto& c : cases) {
    const std::string pipe = UniquePipe(c.name);
    PipeDaemon daemon(pipe, {{c.args.front(), c.answer}});
    std::vector<std::string> argv{CtlPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const test::ChildResult result = test::RunChild(argv, {{"KELTO_AGENT_SOCKET", pipe}});
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.out, c.out == "PIPE" ? test::ctl::Pong(pipe) : c.out) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

// With nothing set, both ends meet at the user's own pipe, named after the SID of the token.
TEST(CtlOverPipe, PingReachesTheDaemonAtTheUsersDefaultPipe) {
  const Result<std::string> sid = CurrentUserSID();
  ASSERT_TRUE(sid) << sid.error().message();
  const std::string pipe = R"(\\.\pipe\kelto-agent-)" + *sid;
  ASSERT_EQ(DefaultAddress(""), pipe);
  PipeDaemon daemon(pipe, {{"ping", {.OK = true}}});
  const test::ChildResult result = test::RunChild(
      {CtlPath(), "ping"}, {{"KELTO_AGENT_SOCKET", ""}, {"IPC_SOCKET_PATH", ""}, {"DATA_DIR", ""}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, test::ctl::Pong(pipe));
  EXPECT_EQ(result.err, "");
}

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
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, test::ctl::CannotReach(c.address, c.error));
  }
}

}  // namespace
}  // namespace kelto::ipc
