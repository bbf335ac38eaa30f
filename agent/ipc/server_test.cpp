// Serve's behaviour on every platform's transport.

#include <array>
#include <boost/json/serialize.hpp>
#include <future>

#include "agent/base/limits.h"
#include "agent/ipc/read_value.h"
#include "agent/ipc/server_test_fixture.h"

namespace kelto::ipc {
namespace {

// The answer bytes for each request. Requests that are only complete (or only wrong) at the end
// of the stream need a transport that can end it while still reading.
const struct {
  std::string request;
  std::string answer;
  bool needs_end_of_stream;
} kRequestAnswers[] = {
    {R"({"cmd":"resize","cols":"80"})", std::string(kMalformed), false},
    {R"([1])", std::string(kMalformed), false},
    {R"("ping")", std::string(kMalformed), false},
    {R"({"rows":1.5})", std::string(kMalformed), false},
    {R"(})", std::string(kMalformed), false},
    {R"(42)", std::string(kMalformed), true},
    {R"({"cmd":"x")", std::string(kMalformed), true},
    {"", std::string(kMalformed), true},
    {"null", "{\"ok\":true,\"sessionId\":\"/0\"}\n", false},
    {R"({"CMD":"ping"})", "{\"ok\":true,\"sessionId\":\"ping/0\"}\n", false},
    {R"({"cmd":"ping","extra":1})", "{\"ok\":true,\"sessionId\":\"ping/0\"}\n", false},
    {R"({"Cmd":"resize","COLS":80,"rows":null,"cmd":null})",
     "{\"ok\":true,\"sessionId\":\"resize/80\"}\n", false},
    // One request per connection.
    {"{\"cmd\":\"first\"}\n{\"cmd\":\"second\"}", "{\"ok\":true,\"sessionId\":\"first/0\"}\n",
     false},
};

TEST_F(ServerTest, AnswersEachRequestWithItsBytesAndCloses) {
  // Held open without a request the whole time: no deadline, and it blocks nobody else.
  Conn idle = MustDial();
  for (const auto& c : kRequestAnswers) {
    const std::optional<std::string> answer = Exchange(c.request, c.needs_end_of_stream);
    if (!answer) continue;  // a named pipe cannot end the stream and still read
    EXPECT_EQ(*answer, c.answer) << c.request;
  }

  asio::write(idle, asio::buffer(std::string_view(R"({"cmd":"late"})")));
  auto late = RunToEnd(client_io_, ReadValue(idle, limits::kMaxIPCAnswerBytes));
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(boost::json::serialize(late->value), R"({"ok":true,"sessionId":"late/0"})");
}

TEST_F(ServerTest, HandlerKeepsTheRawConnectionWhichOutlivesStop) {
  Conn conn = MustDial();
  asio::write(conn, asio::buffer(std::string_view("{\"cmd\":\"stream\"}\n")));
  auto answer = RunToEnd(client_io_, ReadValue(conn, limits::kMaxIPCAnswerBytes));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(boost::json::serialize(answer->value), R"({"ok":true,"sessionId":"s1"})");
  std::string stream = answer->rest;
  while (stream.size() < 6) {
    std::array<char, 16> more;
    stream.append(more.data(), conn.read_some(asio::buffer(more)));
  }
  EXPECT_EQ(stream, "\nhello");  // the answer's line feed is the first stream byte

  stop_->Fire();
  auto served = served_.get_future();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  const Status status = served.get();
  EXPECT_TRUE(status) << status.error().message();

  asio::write(conn, asio::buffer(std::string_view("ping")));
  std::string echo(4, '\0');
  asio::read(conn, asio::buffer(echo));
  EXPECT_EQ(echo, "ping");

  // The listener is gone, and so is its address once the last connection ends.
  conn.close();
  auto refused = RunToEnd(client_io_, Dial(path_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), test::NobodyListensError(path_));
}

TEST_F(ServerTest, BoundsARequestAndStopsReadingThere) {
  const std::size_t bound = limits::kMaxIPCRequestBytes;
  // {"cmd":"xx…x"} of `size` bytes
  const auto request_of = [](std::size_t size) {
    return R"({"cmd":")" + std::string(size - 10, 'x') + R"("})";
  };
  const Sent exact = SendUntilClosed(request_of(bound));
  EXPECT_TRUE(exact.closed);
  EXPECT_EQ(exact.answer, R"({"ok":true,"sessionId":")" + std::string(bound - 10, 'x') + "/0\"}\n");

  const Sent over = SendUntilClosed(request_of(bound + 1));
  EXPECT_TRUE(over.closed);
  EXPECT_EQ(over.answer, kMalformed);

  // A string that never ends: the server answers without taking much more than the bound.
  const std::string endless = "{\"cmd\":\"" + std::string(64 << 20, 'x');
  const Sent cut = SendUntilClosed(endless);
  EXPECT_TRUE(cut.closed);
  EXPECT_EQ(cut.answer, kMalformed);
  EXPECT_LT(cut.written, endless.size() / 4);
}

}  // namespace
}  // namespace kelto::ipc
