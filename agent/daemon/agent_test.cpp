#include "agent/daemon/agent.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/base/json.h"
#include "tests/support/temp_dir.h"

namespace kelto::daemon {
namespace {

namespace fs = std::filesystem;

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
    dir_ = temp_.path();
    // Unroutable Controller: a test that reached it would fail with a request error.
    agent_ = std::make_unique<Agent>(
        Config{.DataDir = dir_.string(), .ControllerURL = "http://127.0.0.1:9"});
  }

  std::string Answer(const ipc::Request& request) { return json::Marshal(agent_->Handle(request)); }
  static ipc::Request Cmd(std::string cmd) {
    ipc::Request request;
    request.Cmd = std::move(cmd);
    return request;
  }
  void Write(const std::string& name, const std::string& contents) {
    std::ofstream(dir_ / name) << contents;
  }

  test::TempDir temp_;
  fs::path dir_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(AgentTest, RoutesCommandsByExactName) {
  EXPECT_EQ(Answer(Cmd("ping")), R"({"ok":true})");
  EXPECT_EQ(Answer(Cmd("PING")), R"({"ok":false,"error":"ipc: unknown command PING"})");
  EXPECT_EQ(Answer(Cmd("")), R"({"ok":false,"error":"ipc: unknown command "})");
  EXPECT_EQ(Answer(Cmd("start_session")),
            R"({"ok":false,"error":"ipc: unknown command start_session"})");
}

TEST_F(AgentTest, StatusFollowsTheCertificateFile) {
  EXPECT_EQ(Answer(Cmd("status")), R"({"ok":true})");
  Write("agent.crt", "");
  EXPECT_EQ(Answer(Cmd("status")), R"({"ok":true,"enrolled":true})");
  Write("user-agent-id", "ua-1\n");
  EXPECT_EQ(Answer(Cmd("status")), R"({"ok":true,"enrolled":true,"userAgentId":"ua-1\n"})");
}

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
  EXPECT_EQ(agent_->Handle(request).Error, "session: terminal size 0x40 out of range (1..1000)");

  agent_->unregisterShell("abc");
  agent_->unregisterShell("never-registered");
  EXPECT_EQ(agent_->Handle(request).Error, "no such live session");
}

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
