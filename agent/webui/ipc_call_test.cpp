/*
 * Tests ipcCall and agentStatus against a real IPC server run by ipc::Serve on its own io_context
 * thread, while the client runs on client_io_ through ipc::RunToEnd. The handler records each
 * request and replies with answer_ under mu_. A test therefore sets the answer before calling and
 * reads received() afterwards. Cases cover a normal exchange, daemon answers mapped to AgentInfo,
 * a missing socket, a hang-up without an answer, and a silent daemon that meets the deadline.
 */
#include "agent/webui/ipc_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/base/json.h"
#include "agent/base/oneshot.h"
#include "agent/ipc/dial.h"
#include "agent/ipc/message.h"
#include "agent/ipc/server.h"
#include "agent/ipc/test_run.h"
#include "tests/support/temp_dir.h"

namespace kelto::webui {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

// A daemon on a real IPC socket, its io_context on a thread of its own. It answers "status"
// and "enroll" with `answer`; on "hang" it never answers and reports when the client hung up;
// on "close" it hangs up without an answer.
class IPCCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stop_ = std::make_shared<OneShot>(daemon_io_.get_executor());
    auto handler = [this](ipc::Conn& conn, ipc::Request request) -> asio::awaitable<void> {
      ipc::Response answer;
      {
        std::lock_guard lock(mu_);
        // The request is recorded before any branch, so "close" and "hang" also show in
        // received().
        received_ = request;
        answer = answer_;
      }
      if (request.Cmd == "close") co_return;
      if (request.Cmd == "hang") {
        std::array<char, 64> buffer;
        // Reads until the client's side ends; the first read error is taken as that end and
        // reported through hung_up_.
        for (;;) {
          auto [ec, n] = co_await conn.async_read_some(asio::buffer(buffer),
                                                       asio::as_tuple(asio::use_awaitable));
          if (ec) break;
        }
        hung_up_.set_value();
        co_return;
      }
      co_await ipc::WriteResponse(conn, answer);
    };
    // stop_ is the signal handed to Serve; TearDown fires it.
    asio::co_spawn(daemon_io_, ipc::Serve(path_, handler, stop_), asio::detached);
    daemon_io_.poll();  // up to the first accept: listening before any dial
    daemon_thread_ = std::thread([this] { daemon_io_.run(); });
  }

  void TearDown() override {
    // Serve is signalled, the loop stopped and the thread joined, in that order. The handler then
    // no longer touches mu_ or hung_up_ when the fixture is destroyed.
    stop_->Fire();
    daemon_io_.stop();
    daemon_thread_.join();
  }

  IPCDial dialTo(std::string path) {
    // path is copied into the lambda, and each call of the returned dial opens a new connection.
    return [path]() { return ipc::Dial(path); };
  }

  void setAnswer(ipc::Response answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  ipc::Request received() {
    std::lock_guard lock(mu_);
    return received_;
  }

  test::TempDir temp_;
  // Declared after temp_ because members are constructed in declaration order and this one reads
  // temp_.
  std::string path_ = (temp_ / "agent.sock").string();
  std::mutex mu_;
  ipc::Response answer_;   // guarded by mu_
  ipc::Request received_;  // guarded by mu_
  std::promise<void> hung_up_;
  asio::io_context daemon_io_;
  std::shared_ptr<OneShot> stop_;
  std::thread daemon_thread_;
  asio::io_context client_io_;
};

TEST_F(IPCCallTest, SendsTheRequestAndReadsTheAnswer) {
  setAnswer({.OK = true, .UserAgentID = "ua-1"});
  const ipc::Request enroll{
      .Cmd = "enroll", .SessionJWT = "jwt", .IdentityID = "id-1", .DeviceLabel = "laptop"};

  auto answer = ipc::RunToEnd(client_io_, ipcCall(dialTo(path_), enroll));

  ASSERT_TRUE(answer) << answer.error().message();
  // Fields left unset do not appear in the marshalled answer.
  EXPECT_EQ(json::Marshal(*answer), R"({"ok":true,"userAgentId":"ua-1"})");
  EXPECT_EQ(json::Marshal(received()), json::Marshal(enroll));
}

TEST_F(IPCCallTest, AgentStatusReportsWhatTheDaemonSays) {
  struct Case {
    std::string name;
    ipc::Response answer;
    std::string agent;
  };
  const std::vector<Case> cases = {
      {"enrolled",
       {.OK = true, .Enrolled = true, .UserAgentID = "ua-1"},
       R"({"reachable":true,"enrolled":true,"userAgentId":"ua-1"})"},
      {"not enrolled", {.OK = true}, R"({"reachable":true,"enrolled":false})"},
      {"refused",
       {.OK = false, .Error = "busy", .Enrolled = true, .UserAgentID = "ua-1"},
       R"({"reachable":true,"enrolled":false,"error":"busy"})"},
  };
  // The same daemon serves every case in turn. setAnswer changes only the reply, and each
  // agentStatus call dials a fresh connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setAnswer(c.answer);

    AgentInfo agent = ipc::RunToEnd(client_io_, agentStatus(dialTo(path_)));

    EXPECT_EQ(json::Marshal(agent), c.agent);
    EXPECT_EQ(json::Marshal(received()), R"({"cmd":"status"})");
  }
}

TEST_F(IPCCallTest, NoDaemonIsAStateWithTheCause) {
  const std::string nobody = (temp_ / "nobody.sock").string();
  // The expected cause comes from dialing the missing socket directly, so the test holds whatever
  // message the platform gives.
  auto dial_error = ipc::RunToEnd(client_io_, ipc::Dial(nobody));
  ASSERT_FALSE(dial_error);

  AgentInfo agent = ipc::RunToEnd(client_io_, agentStatus(dialTo(nobody)));

  EXPECT_EQ(json::Marshal(agent), json::Marshal(AgentInfo{.Error = "cannot reach keltoagentd: " +
                                                                   dial_error.error().message()}));
}

TEST_F(IPCCallTest, ADaemonThatHangsUpUnansweredIsAnError) {
  // The daemon returns from "close" without writing, so the read in ipcCall meets end of stream.
  auto answer = ipc::RunToEnd(client_io_, ipcCall(dialTo(path_), {.Cmd = "close"}));

  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(ErrEOF)) << answer.error().message();
}

TEST_F(IPCCallTest, ASilentDaemonMeetsTheDeadlineAndTheConnectionIsClosed) {
  // A 50ms deadline ends the wait. The daemon's read loop ends only when the client connection
  // closes, so hung_up_ becoming ready shows the timeout path closed it.
  auto answer = ipc::RunToEnd(client_io_, ipcCall(dialTo(path_), {.Cmd = "hang"}, 50ms));

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "i/o timeout");
  EXPECT_EQ(hung_up_.get_future().wait_for(30s), std::future_status::ready)
      << "the daemon never saw the connection end";
}

}  // namespace
}  // namespace kelto::webui
