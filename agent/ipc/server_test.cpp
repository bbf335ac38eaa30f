#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "agent/base/json.h"
#include "agent/ipc/transport.h"
#include "tests/support/temp_dir.h"

namespace kelto::ipc {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kMalformed = "{\"ok\":false,\"error\":\"ipc: malformed request\"}\n";

// Answers with the command it read; "stream" answers, sends terminal bytes behind the answer
// in the same write and then echoes whatever arrives, like a terminal session.
asio::awaitable<void> TestHandler(Conn& conn, Request request) {
  if (request.Cmd != "stream") {
    const Response echo{.OK = true, .SessionID = request.Cmd + "/" + std::to_string(request.Cols)};
    co_await WriteResponse(conn, echo);
    co_return;
  }
  const std::string first = json::MarshalLine(Response{.OK = true, .SessionID = "s1"}) + "hello";
  co_await asio::async_write(conn, asio::buffer(first), asio::as_tuple(asio::use_awaitable));
  std::array<char, 256> buffer;
  for (;;) {
    auto [ec, n] =
        co_await conn.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    co_await asio::async_write(conn, asio::buffer(buffer.data(), n),
                               asio::as_tuple(asio::use_awaitable));
  }
}

// A socket file that nothing accepts on: bound, then closed without removing it.
void MakeStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Serve on a socket in a fresh directory, its io_context on a thread of its own; the test's
// client calls block on the test thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/agent.sock";
    stop_ = std::make_shared<OneShot>(server_io_.get_executor());
    asio::co_spawn(server_io_, Serve(path_, TestHandler, stop_),
                   [this](std::exception_ptr, Status status) { served_.set_value(status); });
    // Runs Serve up to its first accept, so the socket is listening before any dial.
    server_io_.poll();
    server_thread_ = std::thread([this] { server_io_.run(); });
  }

  void TearDown() override {
    stop_->Fire();
    server_io_.stop();
    server_thread_.join();
  }

  Conn MustDial() {
    auto conn = Dial(client_io_, path_);
    EXPECT_TRUE(conn) << conn.error().message();
    return std::move(*conn);
  }

  // Sends `request` (and the end of the stream when `close_write`); returns all that comes back.
  std::string Exchange(std::string_view request, bool close_write) {
    Conn conn = MustDial();
    asio::write(conn, asio::buffer(request));
    if (close_write) conn.shutdown(Conn::shutdown_send);
    std::string answer;
    boost::system::error_code ec;
    asio::read(conn, asio::dynamic_buffer(answer), ec);
    return answer;
  }

  test::TempDir temp_;
  std::string dir_ = temp_.path().string();
  std::string path_;
  asio::io_context server_io_;
  asio::io_context client_io_;  // never run: clients block
  std::shared_ptr<OneShot> stop_;
  std::promise<Status> served_;
  std::thread server_thread_;
};

TEST_F(ServerTest, AnswersMalformedRequestsWithTheFixedErrorAndCloses) {
  const char* requests[] = {
      R"({"cmd":"resize","cols":"80"})",
      R"([1])",
      R"("ping")",
      R"(42)",
      R"({"rows":1.5})",
      R"({"cmd":"x")",
      R"(})",
      "",
  };
  for (const char* request : requests) {
    EXPECT_EQ(Exchange(request, /*close_write=*/true), kMalformed) << request;
  }
}

TEST_F(ServerTest, ReadsOneRequestWithCaseInsensitiveNamesAndNullAsZero) {
  // Held open without a request the whole time: no deadline, and it blocks nobody else.
  Conn idle = MustDial();
  const struct {
    std::string request;
    std::string session_id;
  } cases[] = {
      {"null", ""},
      {R"({"CMD":"ping"})", "ping"},
      {R"({"cmd":"ping","extra":1})", "ping"},
      {R"({"Cmd":"resize","COLS":80,"rows":null,"cmd":null})", "resize"},
      {"{\"cmd\":\"first\"}\n{\"cmd\":\"second\"}", "first"},  // one request per connection
  };
  for (const auto& c : cases) {
    const std::string answer = Exchange(c.request, /*close_write=*/false);
    auto response = json::Unmarshal<Response>(answer);
    ASSERT_TRUE(response) << c.request << " -> " << answer;
    EXPECT_EQ(answer.back(), '\n');
    const std::string cols = c.session_id == "resize" ? "80" : "0";
    EXPECT_EQ(response->SessionID, c.session_id + "/" + cols) << c.request;
  }

  asio::write(idle, asio::buffer(std::string_view(R"({"cmd":"late"})")));
  auto late = ReadValue(idle);
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(boost::json::serialize(late->value), R"({"ok":true,"sessionId":"late/0"})");
}

TEST_F(ServerTest, HandlerKeepsTheRawConnectionWhichOutlivesStop) {
  Conn conn = MustDial();
  asio::write(conn, asio::buffer(std::string_view("{\"cmd\":\"stream\"}\n")));
  auto answer = ReadValue(conn);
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

  // The listener is gone, and so is its socket file.
  auto refused = Dial(client_io_, path_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dial unix " + path_ + ": connect: no such file or directory");
}

TEST_F(ServerTest, SecondListenOnALiveSocketFails) {
  const std::string want = "ipc: listen on " + path_ + ": bind: address already in use";
  asio::io_context io;
  auto listener = Listen(io.get_executor(), path_);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message(), want);

  // Serve hands the Listen error back unchanged.
  std::optional<Status> served;
  asio::co_spawn(io, Serve(path_, TestHandler, std::make_shared<OneShot>(io.get_executor())),
                 [&](std::exception_ptr, Status status) { served = status; });
  io.run();
  ASSERT_TRUE(served.has_value());
  ASSERT_FALSE(*served);
  EXPECT_EQ(served->error().message(), want);

  EXPECT_EQ(Exchange("null", false), "{\"ok\":true,\"sessionId\":\"/0\"}\n");  // still serving
}

class ListenTest : public ::testing::Test {
 protected:
  test::TempDir temp_;
  std::string dir_ = temp_.path().string();
  asio::io_context io_;
};

TEST_F(ListenTest, ReplacesAStaleSocketFileAndKeepsItOwnerOnly) {
  const std::string path = dir_ + "/agent.sock";
  MakeStaleSocket(path);
  auto listener = Listen(io_.get_executor(), path);
  ASSERT_TRUE(listener) << listener.error().message();
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_TRUE(Dial(io_, path));

  listener->Close();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ListenTest, LeavesTheSocketAloneWhileAnotherListenerIsStarting) {
  // Another daemon between its bind and its listen: its socket still refuses connections,
  // but it holds the lock beside it.
  const std::string path = dir_ + "/agent.sock";
  MakeStaleSocket(path);
  const int other = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  auto listener = Listen(io_.get_executor(), path);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message(),
            "ipc: listen on " + path + ": bind: address already in use");
  EXPECT_TRUE(std::filesystem::exists(path));
  ::close(other);
  EXPECT_TRUE(Listen(io_.get_executor(), path));
}

TEST_F(ListenTest, ServeStopsCleanlyWithNothingLeftRunning) {
  const std::string path = dir_ + "/agent.sock";
  auto stop = std::make_shared<OneShot>(io_.get_executor());
  std::optional<Status> served;
  asio::co_spawn(io_, Serve(path, TestHandler, stop),
                 [&](std::exception_ptr, Status status) { served = status; });
  io_.poll();
  ASSERT_TRUE(std::filesystem::exists(path));
  stop->Fire();
  io_.run_for(5s);
  EXPECT_TRUE(io_.stopped()) << "the watcher or the accept loop is still waiting";
  ASSERT_TRUE(served.has_value());
  EXPECT_TRUE(*served) << served->error().message();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ListenTest, NeverDeletesAFileThatIsNotASocket) {
  const std::string path = dir_ + "/agent.sock";
  std::ofstream(path) << "keep me";
  auto listener = Listen(io_.get_executor(), path);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message(),
            "ipc: listen on " + path + ": bind: address already in use");
  std::ifstream file(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "keep me");
}

TEST_F(ListenTest, ReportsAMissingDirectory) {
  const std::string path = dir_ + "/missing/agent.sock";
  auto listener = Listen(io_.get_executor(), path);
  ASSERT_FALSE(listener);
  EXPECT_EQ(listener.error().message(),
            "ipc: listen on " + path + ": bind: no such file or directory");
}

TEST_F(ListenTest, DialFailsAtOnceWhenNobodyListens) {
  const auto start = std::chrono::steady_clock::now();
  const std::string missing = dir_ + "/agent.sock";
  auto conn = Dial(io_, missing);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(),
            "dial unix " + missing + ": connect: no such file or directory");

  const std::string stale = dir_ + "/stale.sock";
  MakeStaleSocket(stale);
  conn = Dial(io_, stale);
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "dial unix " + stale + ": connect: connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST_F(ListenTest, DialWaitsWhileTheBacklogIsFull) {
  const std::string path = dir_ + "/busy.sock";
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
  }
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";

  // Makes room a little later; Dial must still be retrying then.
  std::thread acceptor([server] {
    std::this_thread::sleep_for(200ms);
    ::close(::accept(server, nullptr, nullptr));
  });
  const auto start = std::chrono::steady_clock::now();
  auto conn = Dial(io_, path);
  const auto waited = std::chrono::steady_clock::now() - start;
  acceptor.join();
  EXPECT_TRUE(conn) << conn.error().message();
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 5s);
  for (int fd : queued) ::close(fd);
  ::close(server);
}

}  // namespace
}  // namespace kelto::ipc
