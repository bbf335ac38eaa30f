/*
 * Tests the IPC Agent. Handle is driven synchronously to check command routing and field
 * validation against a temporary data directory. HandleConn is driven over socket pairs to check
 * scheduling: credential work waits in line on a strand, while quick commands still answer. Ask
 * serves each request as the IPC server would and records answer lines in arrival order, and that
 * order is what the concurrency test compares.
 */
#include "agent/daemon/agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "agent/base/json.h"
#include "agent/httpc/testkit/test_server.h"
#include "tests/support/temp_dir.h"

namespace kelto::daemon {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Records the last accepted size and rejects any dimension below 1 with a range message; `last`
// stays {0,0} until a resize succeeds.
class FakeShell : public LiveShell {
 public:
  Status Resize(std::int64_t cols, std::int64_t rows) override {
    if (cols < 1 || rows < 1)
      return Fail(fmt::format("session: terminal size {}x{} out of range (1..1000)", cols, rows));
    last = {cols, rows};
    return {};
  }
  std::pair<std::int64_t, std::int64_t> last;
};

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a fresh temporary directory for the credential files that the Agent reads and
    // writes.
    dir_ = temp_.path();
    // Unroutable Controller: a test that reached it would fail with a request error.
    agent_ = std::make_unique<Agent>(Config{.DataDir = dir_.string(),
                                            .ControllerURL = "http://127.0.0.1:9",
                                            .HTTPClient = nullptr,
                                            .OnEnrolled = nullptr,
                                            .Pool = pool_.get_executor(),
                                            .SessionProvider = nullptr});
  }

  // Handle runs on the calling thread; the expected strings show that empty fields are omitted
  // from the JSON answer.
  std::string Answer(const ipc::Request& request) { return json::Marshal(agent_->Handle(request)); }
  static ipc::Request Cmd(std::string cmd) {
    ipc::Request request;
    request.Cmd = std::move(cmd);
    return request;
  }
  void Write(const std::string& name, const std::string& contents) {
    // The temporary stream is flushed and closed at the end of the statement, before the next
    // Handle call reads the file.
    std::ofstream(dir_ / name) << contents;
  }

  // Declared before the Agent so it is destroyed after the Agent, which holds its executor.
  boost::asio::thread_pool pool_{2};
  test::TempDir temp_;
  fs::path dir_;
  std::unique_ptr<Agent> agent_;
};

// Names match exactly and case-sensitively. Handle does not know start_session, which HandleConn
// intercepts before calling it.
TEST_F(AgentTest, RoutesCommandsByExactName) {
  EXPECT_EQ(Answer(Cmd("ping")), R"({"ok":true})");
  EXPECT_EQ(Answer(Cmd("PING")), R"({"ok":false,"error":"ipc: unknown command PING"})");
  EXPECT_EQ(Answer(Cmd("")), R"({"ok":false,"error":"ipc: unknown command "})");
  EXPECT_EQ(Answer(Cmd("start_session")),
            R"({"ok":false,"error":"ipc: unknown command start_session"})");
}

// Enrollment is judged by agent.crt existing, even when it is empty. The id file is reported
// verbatim, trailing newline included.
TEST_F(AgentTest, StatusFollowsTheCertificateFile) {
  EXPECT_EQ(Answer(Cmd("status")), R"({"ok":true})");
  Write("agent.crt", "");
  EXPECT_EQ(Answer(Cmd("status")), R"({"ok":true,"enrolled":true})");
  Write("user-agent-id", "ua-1\n");
  EXPECT_EQ(Answer(Cmd("status")), R"({"ok":true,"enrolled":true,"userAgentId":"ua-1\n"})");
}

// Each missing field is reported in turn. With all fields present, an existing certificate refuses
// the enrollment, and no agent.key appears.
TEST_F(AgentTest, EnrollChecksItsFieldsInOrderAndRefusesASecondEnrollment) {
  ipc::Request request = Cmd("enroll");
  EXPECT_EQ(agent_->Handle(request).Error, "sessionJwt is required");
  request.SessionJWT = "t";
  EXPECT_EQ(agent_->Handle(request).Error, "identityId is required");
  request.IdentityID = "i";
  EXPECT_EQ(agent_->Handle(request).Error, "deviceLabel is required");
  request.DeviceLabel = "l";
  Write("agent.crt", "cert");
  EXPECT_EQ(agent_->Handle(request).Error, "this device is already enrolled");
  EXPECT_FALSE(fs::exists(dir_ / "agent.key"));
}

// A second registration under the same id replaces the first, so only the second shell gets the
// size. Unregistering an unknown id has no visible effect.
TEST_F(AgentTest, ResizeReachesOnlyRegisteredShells) {
  ipc::Request request = Cmd("resize");
  EXPECT_EQ(agent_->Handle(request).Error, "sessionId is required");
  request.SessionID = "abc";
  EXPECT_EQ(agent_->Handle(request).Error, "no such live session");

  auto first = std::make_shared<FakeShell>();
  auto second = std::make_shared<FakeShell>();
  agent_->registerShell("abc", first);
  agent_->registerShell("abc", second);
  request.Cols = 120;
  request.Rows = 40;
  EXPECT_TRUE(agent_->Handle(request).OK);
  EXPECT_EQ(second->last, std::make_pair(std::int64_t{120}, std::int64_t{40}));
  EXPECT_EQ(first->last, std::make_pair(std::int64_t{0}, std::int64_t{0}));

  request.Cols = 0;
  // The shell's failure text is passed through as the answer's error.
  EXPECT_EQ(agent_->Handle(request).Error, "session: terminal size 0x40 out of range (1..1000)");

  agent_->unregisterShell("abc");
  agent_->unregisterShell("never-registered");
  EXPECT_EQ(agent_->Handle(request).Error, "no such live session");
}

// Takes the connection by value, so the coroutine frame owns the server end for the whole
// exchange.
asio::awaitable<void> Serve(Agent& agent, ipc::Conn conn, ipc::Request request) {
  co_await agent.HandleConn(conn, std::move(request));
}

// Serves one request over a connected socket pair, as the IPC server would, and notes the
// request's label and answer in `answered` once the answer line has arrived.
asio::awaitable<void> Ask(Agent& agent, ipc::Request request, std::string label,
                          std::vector<std::pair<std::string, std::string>>& answered) {
  // Both ends and the server coroutine run on the caller's executor, so everything here advances
  // only while that io_context runs.
  const auto executor = co_await asio::this_coro::executor;
  ipc::Conn client(executor), server(executor);
  asio::local::connect_pair(client, server);
  asio::co_spawn(executor, Serve(agent, std::move(server), std::move(request)), asio::detached);
  std::string line;
  // One line is one answer; the label is recorded when the line arrives, which gives the order of
  // the answers.
  co_await asio::async_read_until(client, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
  answered.emplace_back(std::move(label), std::move(line));
}

// One enrollment held by the Controller and ten "status" requests behind it take at most one of
// the pool's two threads: a window change still reaches its shell, and ping answers.
TEST(AgentConcurrency, CredentialWorkWaitsInLineWithoutHoldingPoolThreads) {
  // The fake Controller blocks every request until release is set, which keeps the enrollment busy
  // on one pool thread.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  httpc::testkit::TestServer controller([released](const std::string&) {
    released.wait();
    // After release, the 403 makes the enrollment fail with the Controller's error text, which is
    // checked below.
    return httpc::testkit::HttpResponse(403, R"({"error":"held"})");
  });
  // Outlives the pool, whose threads hand their results back to it until they are joined.
  asio::io_context io;
  asio::thread_pool pool(2);
  test::TempDir dir;
  Agent agent(Config{.DataDir = dir.path().string(),
                     .ControllerURL = controller.url(),
                     .HTTPClient = nullptr,
                     .OnEnrolled = nullptr,
                     .Pool = pool.get_executor(),
                     .SessionProvider = nullptr});
  auto shell = std::make_shared<FakeShell>();
  agent.registerShell("live", shell);
  std::vector<std::pair<std::string, std::string>> answered;
  // Each request is spawned on io and advances only while run_one_for drives it.
  auto ask = [&](ipc::Request request, std::string label) {
    asio::co_spawn(io, Ask(agent, std::move(request), std::move(label), answered), asio::detached);
  };
  // Runs io until `count` answers have arrived or 30 seconds pass, so a hang fails the assertions
  // instead of blocking the test.
  auto run_until = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered.size() < count && std::chrono::steady_clock::now() < deadline) {
      io.run_one_for(std::chrono::milliseconds(10));
    }
  };

  ipc::Request enroll;
  enroll.Cmd = "enroll";
  enroll.SessionJWT = "t";
  enroll.IdentityID = "i";
  enroll.DeviceLabel = "l";
  ask(enroll, "enroll");
  // Waits until the Controller holds the enrollment, so the enrollment is on the strand before the
  // status requests line up behind it.
  const auto until_held = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (controller.requests().empty() && std::chrono::steady_clock::now() < until_held) {
    io.run_one_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(controller.requests().size(), 1u);
  ipc::Request status;
  status.Cmd = "status";
  // Ten status requests queue on the credentials strand behind the held enrollment; they hold no
  // pool thread while they wait.
  for (int i = 0; i < 10; ++i) ask(status, "status");
  ipc::Request resize;
  resize.Cmd = "resize";
  resize.SessionID = "live";
  resize.Cols = 100;
  resize.Rows = 30;
  // Because "live" is registered, the resize runs on the pool's remaining thread, while ping is
  // answered on the I/O thread.
  ask(resize, "resize");
  ipc::Request ping;
  ping.Cmd = "ping";
  ask(ping, "ping");
  // While the enrollment is held, only resize and ping can answer, in either order.
  run_until(2);
  const auto first_two = answered;
  // Releasing the Controller lets the enrollment finish, and the queued status requests then run
  // after it one by one.
  release.set_value();
  run_until(13);

  ASSERT_EQ(first_two.size(), 2u);
  std::set<std::string> first_labels{first_two[0].first, first_two[1].first};
  EXPECT_EQ(first_labels, (std::set<std::string>{"resize", "ping"}));
  EXPECT_EQ(shell->last, std::make_pair(std::int64_t{100}, std::int64_t{30}));
  ASSERT_EQ(answered.size(), 13u);
  // The enrollment answers third, before every status, because the strand runs them in the order
  // they were queued.
  EXPECT_EQ(answered[2], std::make_pair(std::string("enroll"),
                                        std::string(R"({"ok":false,"error":"enroll: controller )"
                                                    R"(rejected enrollment: held"})"
                                                    "\n")));
  for (std::size_t i = 3; i < answered.size(); ++i) {
    // The failed enrollment wrote no certificate, so each status reports only ok.
    EXPECT_EQ(answered[i], std::make_pair(std::string("status"), std::string("{\"ok\":true}\n")));
  }
}

// The checks that come before any key, Controller call or stream, in their order.
TEST(StartSession, RefusesIncompleteRequestsAndMissingTunnelsBeforeAnyCall) {
  // Each case runs io until no work is left; every case is answered without any call to the
  // Controller.
  asio::io_context io;
  asio::thread_pool pool(1);
  test::TempDir dir;
  bool provider_asked = false;
  // An unroutable Controller: a request that reached it would be answered differently.
  Config cfg{.DataDir = dir.path().string(),
             .ControllerURL = "http://127.0.0.1:9",
             .Pool = pool.get_executor()};
  // Built before a provider is set, so its SessionProvider stays empty.
  Agent without_provider(cfg);
  cfg.SessionProvider = [&provider_asked]() -> std::shared_ptr<yamux::Session> {
    provider_asked = true;
    return nullptr;
  };
  // Its provider reports no live session.
  Agent without_tunnel(cfg);

  auto request = [](std::string jwt, std::string device, std::string user) {
    ipc::Request r;
    r.Cmd = "start_session";
    r.SessionJWT = std::move(jwt);
    r.DeviceID = std::move(device);
    r.TargetUsername = std::move(user);
    return r;
  };
  struct Case {
    Agent& agent;
    ipc::Request request;
    std::string error;
  } cases[] = {
      {without_tunnel, request("", "", "u"), "sessionJwt is required"},
      {without_tunnel, request("t", "", "u"), "deviceId is required"},
      {without_tunnel, request("t", "d", ""), "targetUsername is required"},
      {without_provider, request("t", "d", "u"),
       "this agent has no tunnel session provider configured"},
      {without_tunnel, request("t", "d", "u"), "no live tunnel to the gateway right now"},
  };
  for (Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> answered;
    asio::co_spawn(io, Ask(c.agent, c.request, "", answered), asio::detached);
    // restart is needed because run returned once the previous case ran out of work.
    io.restart();
    io.run();
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].second, R"({"ok":false,"error":")" + c.error + "\"}\n");
  }
  // Confirms that the last case did reach the provider, and failed on its null session rather than
  // earlier.
  EXPECT_TRUE(provider_asked);
}

// Two fresh ids must differ, and each must consist of exactly 32 lower-case hexadecimal digits.
TEST(SessionIDTest, ThirtyTwoLowerCaseHexDigitsAndUnique) {
  auto a = newSessionID();
  auto b = newSessionID();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace kelto::daemon
