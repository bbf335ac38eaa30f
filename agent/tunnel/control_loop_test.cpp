/*
 * Tests RunControlLoop over a real yamux tunnel to a test gateway. SetUp dials and accepts
 * concurrently, since each side waits on the other. Run reads raw frames from the first stream the
 * agent opens while the loop runs, calling on_count_ when the wanted count arrives, so a test can
 * stop the loop or close the gateway at that moment. TearDown closes both sessions and drains the
 * context.
 */
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <regex>

#include "agent/tunnel/test_gateway.h"
#include "agent/tunnel/tunnel.h"
#include "tunnelwire/frame.h"
#include "yamux/asio_stream.h"
#include "yamux/errors.h"

namespace kelto::tunnel {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A live tunnel between the agent's session and a test gateway's.
class ControlLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto both = [&]() -> asio::awaitable<void> {
      auto [agent, gateway] = co_await (
          Dial(gateway_.address(), test::RootsOf(pki_), test::ClientOf(pki_)) && gateway_.Accept());
      agent_ = *agent;
      gateway_session_ = *gateway;
    };
    test::Await(io_, both());
  }
  void TearDown() override {
    auto close = [&]() -> asio::awaitable<void> {
      co_await agent_->Close();
      co_await gateway_session_->Close();
    };
    test::Await(io_, close());
    // Every task of both sessions ends with them.
    io_.restart();
    io_.run();
  }

  // The frames of the control stream until it ends or `count` have arrived, read while
  // `agent_side` runs.
  template <class T>
  std::pair<std::vector<std::string>, T> Run(asio::awaitable<T> agent_side, std::size_t count) {
    auto gateway_side = [&]() -> asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> frames;
      auto accepted = co_await gateway_session_->Accept();
      // A failed accept yields no frames, which the tests' size checks then report.
      if (!accepted) co_return frames;
      yamux::AsioStream in(*accepted, io_.get_executor());
      while (frames.size() < count) {
        Result<std::string> frame = co_await tunnelwire::ReadRawFrame(in);
        if (!frame) break;
        frames.push_back(std::move(*frame));
        // Fires once, on the frame that reaches `count`; the loop then ends without another read.
        if (frames.size() == count) on_count_();
      }
      co_return frames;
    };
    auto both = [&]() -> asio::awaitable<std::pair<std::vector<std::string>, T>> {
      // Both sides run concurrently and both must finish; the gateway side ends on `count` frames
      // or a failed read.
      auto [frames, result] = co_await (gateway_side() && std::move(agent_side));
      co_return std::pair{std::move(frames), std::move(result)};
    };
    return test::Await(io_, both());
  }

  const httpc::testkit::TestPki pki_ = httpc::testkit::MakeTestPki();
  asio::io_context io_;
  test::TestGateway gateway_{io_.get_executor(), pki_};
  std::shared_ptr<yamux::Session> agent_;
  std::shared_ptr<yamux::Session> gateway_session_;
  std::function<void()> on_count_ = [] {};
};

// Group 1 is the message type, group 2 the optional connector id, group 3 a UTC RFC 3339 time in
// whole seconds.
const std::regex kFrame(
    R"re(\{"type":"(hello|heartbeat)"(,"connectorId":"ua-1")?,"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"\})re");

TEST_F(ControlLoopTest, HelloThenHeartbeatsUntilStopped) {
  auto stop = std::make_shared<OneShot>(io_.get_executor());
  on_count_ = [&] { stop->Fire(); };
  // With 20 ms ticks, four frames are the hello and three heartbeats; the fourth fires stop, and a
  // stopped loop returns success.
  auto [frames, result] = Run(RunControlLoop(agent_, "ua-1", 20ms, stop), 4);
  EXPECT_TRUE(result) << result.error().message();
  ASSERT_EQ(frames.size(), 4u);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(frames[i], parts, kFrame)) << frames[i];
    EXPECT_EQ(parts[1], i == 0 ? "hello" : "heartbeat");
    EXPECT_TRUE(parts[2].matched);
  }
}

TEST_F(ControlLoopTest, AnEmptyConnectorIdIsLeftOut) {
  auto stop = std::make_shared<OneShot>(io_.get_executor());
  on_count_ = [&] { stop->Fire(); };
  // An hour's interval means only the hello arrives before stop fires.
  auto [frames, result] = Run(RunControlLoop(agent_, "", 1h, stop), 1);
  ASSERT_EQ(frames.size(), 1u);
  std::smatch parts;
  ASSERT_TRUE(std::regex_match(frames[0], parts, kFrame)) << frames[0];
  EXPECT_FALSE(parts[2].matched) << frames[0];
}

TEST_F(ControlLoopTest, TheGatewayClosingAfterTheHelloEndsTheLoopWithoutError) {
  auto stop = std::make_shared<OneShot>(io_.get_executor());
  on_count_ = [&] { asio::co_spawn(io_, gateway_session_->Close(), asio::detached); };
  // Closing the gateway session after the hello ends the loop through the session's end, not stop,
  // and still without error.
  auto [frames, result] = Run(RunControlLoop(agent_, "ua-1", 1h, stop), 1);
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_TRUE(result) << result.error().message();
  EXPECT_FALSE(stop->Fired());
}

TEST_F(ControlLoopTest, AStreamThatCannotBeOpenedGivesTheMultiplexersError) {
  // With the agent session already closed, opening the control stream fails and that error is
  // returned unchanged.
  test::Await(io_, agent_->Close());
  auto stop = std::make_shared<OneShot>(io_.get_executor());
  Status result = test::Await(io_, RunControlLoop(agent_, "ua-1", 1h, stop));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(yamux::ErrSessionShutdown));
  EXPECT_EQ(result.error().message(), "session shutdown");
}

}  // namespace
}  // namespace kelto::tunnel
