// Serve, Listen and Dial on the POSIX transport: socket files, their modes, the peer's uid,
// descriptor shortage and a full backlog.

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
#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/json/serialize.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/base/limits.h"
#include "agent/base/log.h"
#include "agent/ipc/address.h"
#include "agent/ipc/read_value.h"
#include "agent/ipc/server_test_fixture.h"

namespace kelto::ipc {
namespace {

// A socket file that nothing accepts on: bound, then closed without removing it.
void MakeStaleSocket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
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
  kelto::test::TempDir temp_;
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

TEST(DefaultAddress, SocketFileInTheDataDirectoryKeyedByTheEffectiveUid) {
  EXPECT_EQ(DefaultAddress("/d"), "/d/agent.sock");
  EXPECT_EQ(currentUserKey(), std::to_string(::geteuid()));
}

}  // namespace
}  // namespace kelto::ipc
