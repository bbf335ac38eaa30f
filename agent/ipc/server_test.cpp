#include "agent/ipc/server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "agent/base/json.h"
#include "agent/base/limits.h"
#include "agent/base/log.h"
#include "agent/ipc/dial.h"
#include "agent/ipc/message.h"
#include "agent/ipc/read_value.h"
#include "agent/ipc/test_run.h"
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
// clients run on the test thread.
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
    auto conn = RunToEnd(client_io_, Dial(path_));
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

  struct Sent {
    std::size_t written;  // how much of the request the server took before it closed
    std::string answer;
    bool closed;  // the server closed the connection within the deadline
  };

  // Sends `request` without ending the stream and reads until the server closes.
  Sent SendUntilClosed(std::string_view request) {
    Conn conn = MustDial();
    Sent sent{};
    asio::async_write(conn, asio::buffer(request),
                      [&](boost::system::error_code, std::size_t n) { sent.written = n; });
    asio::async_read(conn, asio::dynamic_buffer(sent.answer),
                     [&](boost::system::error_code, std::size_t) { sent.closed = true; });
    client_io_.restart();
    client_io_.run_for(30s);
    return sent;
  }

  test::TempDir temp_;
  std::string dir_ = temp_.path().string();
  std::string path_;
  asio::io_context server_io_;
  asio::io_context client_io_;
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

  // The listener is gone, and so is its socket file.
  auto refused = RunToEnd(client_io_, Dial(path_));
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

// Connects as an unprivileged user and sends a request. Returns 0 when the server closed the
// connection without a byte, 1 when it answered, and 2 or more when the test could not run.
int RequestAsAnotherUser(const char* path) {
  constexpr uid_t kNobody = 65534;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
      ::setresuid(kNobody, kNobody, kNobody) != 0) {
    return 2;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 3;
  const timeval deadline{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof deadline);
  constexpr char kPing[] = R"({"cmd":"ping"})";
  const auto closed = [] { return errno == EPIPE || errno == ECONNRESET; };
  // The server may have closed before the request went out.
  if (::send(fd, kPing, sizeof kPing - 1, MSG_NOSIGNAL) < 0) return closed() ? 0 : 4;
  char byte;
  const ssize_t n = ::read(fd, &byte, 1);
  if (n > 0) return 1;
  return n == 0 || closed() ? 0 : 5;
}

TEST_F(ServerTest, ClosesAnotherUsersConnectionUnanswered) {
  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another user needs root";
  // Let the other user reach the socket, so that only the server's own check can refuse it.
  ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(RequestAsAnotherUser(path_.c_str()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "0: closed unanswered, 1: answered, more: no test";
  EXPECT_EQ(Exchange(R"({"cmd":"ping"})", false), "{\"ok\":true,\"sessionId\":\"ping/0\"}\n");
}

// Collects the process logger's lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSinkForTesting({}); }

  // How many lines contain `text`.
  long Count(std::string_view text) {
    std::lock_guard lock(mu_);
    return std::ranges::count_if(
        lines_, [&](const std::string& line) { return line.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Uses up every descriptor of this process under a lowered soft limit until Release.
class UsedUpDescriptors {
 public:
  explicit UsedUpDescriptors(rlim_t soft_limit) {
    ::getrlimit(RLIMIT_NOFILE, &original_);
    rlimit lowered = original_;
    lowered.rlim_cur = std::min(original_.rlim_cur, soft_limit);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~UsedUpDescriptors() {
    Release();
    ::setrlimit(RLIMIT_NOFILE, &original_);
  }
  bool exhausted() const { return exhausted_; }
  void Release() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
  }

 private:
  rlimit original_{};
  std::vector<int> fillers_;
  bool exhausted_ = false;
};

TEST(IsTemporaryAcceptFailure, OnlyAShortageOrAClientThatGaveUp) {
  using asio::error::basic_errors;
  const struct {
    boost::system::error_code code;
    bool temporary;
  } cases[] = {
      {basic_errors::no_descriptors, true},
      {{ENFILE, asio::error::get_system_category()}, true},
      {basic_errors::no_buffer_space, true},
      {{ENOMEM, asio::error::get_system_category()}, true},
      {basic_errors::connection_aborted, true},
      {basic_errors::bad_descriptor, false},
      {basic_errors::invalid_argument, false},
      {basic_errors::operation_aborted, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTemporaryAcceptFailure(Error::FromCode(c.code)), c.temporary) << c.code.message();
  }
}

TEST_F(ServerTest, KeepsServingWhileOutOfDescriptors) {
  LogCapture log;
  // A sanitizer build checks each polymorphic type on its first use through a pipe, which it
  // cannot open once the descriptors are gone: meet the failure path's types (the error
  // category, the logger's format buffer) while it still can.
  const Error shortage = Error::FromCode(boost::system::error_code(asio::error::no_descriptors));
  ASSERT_TRUE(IsTemporaryAcceptFailure(shortage));
  log::Printf("test: {}", shortage);
  constexpr std::string_view kRetrying =
      "keltoagentd: ipc: accept: too many open files; retrying\n";
  std::vector<Conn> clients;
  for (int i = 0; i < 8; ++i) clients.emplace_back(client_io_, Conn::protocol_type());

  UsedUpDescriptors used_up(256);
  ASSERT_TRUE(used_up.exhausted());
  // Connecting takes no descriptor of ours, but accepting would take one of the server's.
  const Conn::endpoint_type endpoint(path_);
  for (Conn& client : clients) {
    client.connect(endpoint);
    asio::write(client, asio::buffer(std::string_view(R"({"cmd":"queued"})")));
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (log.Count(kRetrying) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(log.Count(kRetrying), 1);

  used_up.Release();
  for (Conn& client : clients) {
    auto answer = RunToEnd(client_io_, ReadValue(client, limits::kMaxIPCAnswerBytes));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(boost::json::serialize(answer->value), R"({"ok":true,"sessionId":"queued/0"})");
  }
  EXPECT_EQ(Exchange("null", false), "{\"ok\":true,\"sessionId\":\"/0\"}\n");
  EXPECT_EQ(log.Count("ipc: accept"), 1) << "one line for one streak";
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
  EXPECT_TRUE(RunToEnd(io_, Dial(path)));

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
  // Each dial ends within one poll of the io_context: it never waited for its retry timer.
  const auto dial_without_waiting = [this](const std::string& path) {
    std::optional<Result<Conn>> conn;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { conn.emplace(co_await Dial(path)); }, asio::detached);
    io_.restart();
    io_.poll();
    return conn;
  };
  const std::string missing = dir_ + "/agent.sock";
  auto conn = dial_without_waiting(missing);
  ASSERT_TRUE(conn.has_value()) << "Dial waited";
  ASSERT_FALSE(*conn);
  EXPECT_EQ(conn->error().message(),
            "dial unix " + missing + ": connect: no such file or directory");

  const std::string stale = dir_ + "/stale.sock";
  MakeStaleSocket(stale);
  conn = dial_without_waiting(stale);
  ASSERT_TRUE(conn.has_value()) << "Dial waited";
  ASSERT_FALSE(*conn);
  EXPECT_EQ(conn->error().message(), "dial unix " + stale + ": connect: connection refused");
}

// A listening socket whose backlog is full: a further connect fails with EAGAIN.
class FullBacklog {
 public:
  explicit FullBacklog(const std::string& path) {
    server_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    addr_.sun_family = AF_UNIX;
    std::strncpy(addr_.sun_path, path.c_str(), sizeof addr_.sun_path - 1);
    if (::bind(server_, address(), sizeof addr_) != 0 || ::listen(server_, 0) != 0) return;
    for (int i = 0; i < 64; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
      queued_.push_back(fd);
      if (::connect(fd, address(), sizeof addr_) != 0) {
        full_ = errno == EAGAIN;
        return;
      }
    }
  }
  ~FullBacklog() {
    for (int fd : queued_) ::close(fd);
    ::close(server_);
  }
  bool full() const { return full_; }
  // Takes one queued connection, which makes room for one more.
  void MakeRoom() { ::close(::accept(server_, nullptr, nullptr)); }

 private:
  const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&addr_); }

  int server_;
  sockaddr_un addr_{};
  std::vector<int> queued_;
  bool full_ = false;
};

TEST_F(ListenTest, DialWaitsWhileTheBacklogIsFull) {
  const std::string path = dir_ + "/busy.sock";
  FullBacklog backlog(path);
  ASSERT_TRUE(backlog.full()) << "the backlog never filled";

  // Makes room a little later; Dial must still be retrying then.
  std::atomic<bool> room_made = false;
  std::thread acceptor([&] {
    std::this_thread::sleep_for(200ms);
    room_made = true;
    backlog.MakeRoom();
  });
  const auto start = std::chrono::steady_clock::now();
  auto conn = RunToEnd(io_, Dial(path));
  const auto waited = std::chrono::steady_clock::now() - start;
  const bool connected_after_room = room_made;
  acceptor.join();
  EXPECT_TRUE(conn) << conn.error().message();
  EXPECT_TRUE(connected_after_room);
  EXPECT_GE(waited, 150ms);
}

TEST_F(ListenTest, DialGivesUpAfterItsTimeLimit) {
  const std::string path = dir_ + "/busy.sock";
  FullBacklog backlog(path);
  ASSERT_TRUE(backlog.full()) << "the backlog never filled";
  const auto start = std::chrono::steady_clock::now();
  auto conn = RunToEnd(io_, Dial(path));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().message(), "i/o timeout");
  EXPECT_GE(waited, limits::kIPCDialTimeout - limits::kIPCDialRetry);
}

}  // namespace
}  // namespace kelto::ipc
