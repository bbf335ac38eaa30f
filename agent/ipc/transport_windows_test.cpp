// The named-pipe listener and dial.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "agent/base/current_user.h"
#include "agent/base/limits.h"
#include "agent/base/win32.h"
#include "agent/ipc/address.h"
#include "agent/ipc/named_pipe.h"
#include "agent/ipc/read_value.h"
#include "agent/ipc/server_test_fixture.h"

namespace kelto::ipc {
namespace {

// Wine lets a second first-instance pipe of a name be created where Windows refuses it.
bool UnderWine() {
  // Under Wine, ntdll exports wine_get_version, so a non-null address means the tests run on Wine
  // rather than on Windows.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Runs `dial` for one poll of `io`: nothing when it had to wait for a timer.
std::optional<Result<Conn>> DialWithoutWaiting(asio::io_context& io, const std::string& address) {
  std::optional<Result<Conn>> conn;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { conn.emplace(co_await Dial(address)); }, asio::detached);
  // A poll that ran out of work leaves `io` stopped, and a stopped io_context runs nothing until
  // restarted; each case of a test reuses the same `io`.
  io.restart();
  // poll runs only handlers that are ready now, so a Dial that suspends on its retry timer leaves
  // `conn` empty.
  io.poll();
  return conn;
}

// Only the first instance carries FILE_FLAG_FIRST_PIPE_INSTANCE, which makes a second Listen on a
// taken name fail. SECURITY_SQOS_PRESENT with SECURITY_ANONYMOUS limits the server to anonymous
// impersonation of a dialing client.
TEST(PipeCreation, ExclusiveFirstInstanceByteModeLocalOnlyUnlimited) {
  const DWORD pipe_mode =
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  const struct {
    bool first_instance;
    DWORD open_mode;
  } cases[] = {
      {true, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE},
      {false, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED},
  };
  for (const auto& c : cases) {
    const PipeCreation settings = PipeCreationFor(c.first_instance);
    EXPECT_EQ(settings.open_mode, c.open_mode) << c.first_instance;
    EXPECT_EQ(settings.pipe_mode, pipe_mode);
    EXPECT_EQ(settings.max_instances, DWORD{PIPE_UNLIMITED_INSTANCES});
    EXPECT_EQ(settings.out_buffer_size, 0u);
    EXPECT_EQ(settings.in_buffer_size, 0u);
  }
  EXPECT_EQ(PipeDialFlags(),
            DWORD{FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS});
}

// The bare prefix with no name after it is refused too. The error quotes the address with
// backslash, quote and newline escaped: `C:\a"b` plus a newline becomes "C:\\a\"b\n".
TEST(NamedPipe, ANonPipeAddressIsRefusedByListenAndDial) {
  const struct {
    std::string address;
    std::string quoted;
  } cases[] = {
      {"/tmp/agent.sock", R"("/tmp/agent.sock")"},
      {R"(\\.\pipe\)", R"("\\\\.\\pipe\\")"},
      {"C:\\a\"b\n", R"("C:\\a\"b\n")"},
      {"", R"("")"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    const std::string want =
        R"(ipc: on Windows the IPC address must be a named pipe path like \\.\pipe\name, got )" +
        c.quoted;
    auto listener = Listen(io.get_executor(), c.address);
    ASSERT_FALSE(listener);
    EXPECT_EQ(listener.error().message(), want);
    // A refused address must fail on the first poll, without waiting for a retry timer.
    auto conn = DialWithoutWaiting(io, c.address);
    ASSERT_TRUE(conn.has_value()) << "Dial waited";
    ASSERT_FALSE(*conn);
    EXPECT_EQ(conn->error().message(), want);
  }
}

TEST(NamedPipe, DialToAMissingPipeFailsAtOnce) {
  asio::io_context io;
  kelto::test::TempDir unused;
  // FreshAddress under a new temp dir gives a name that nothing listens on.
  const std::string missing = test::FreshAddress(unused);
  auto conn = DialWithoutWaiting(io, missing);
  ASSERT_TRUE(conn.has_value()) << "Dial waited";
  ASSERT_FALSE(*conn);
  // A missing pipe fails at once with ERROR_FILE_NOT_FOUND, unlike a busy one, which Dial retries.
  EXPECT_EQ(conn->error().message(),
            "open " + missing + ": " + win32::SystemError(ERROR_FILE_NOT_FOUND).message());
}

TEST(NamedPipe, DefaultAddressIsThePipeOfTheUsersSid) {
  const Result<std::string> sid = CurrentUserSID();
  ASSERT_TRUE(sid) << sid.error().message();
  EXPECT_TRUE(sid->starts_with("S-1-")) << *sid;
  // The directory argument has no effect: the address comes from the SID alone.
  EXPECT_EQ(DefaultAddress(R"(C:\ignored)"), PipeName(*sid));
}

TEST(IsTemporaryAcceptFailure, OnlyAShortageOrAClientThatGaveUp) {
  const struct {
    DWORD code;
    bool temporary;
  } cases[] = {
      {ERROR_NO_DATA, true},
      {ERROR_NOT_ENOUGH_MEMORY, true},
      {ERROR_OUTOFMEMORY, true},
      {ERROR_NO_SYSTEM_RESOURCES, true},
      {ERROR_TOO_MANY_OPEN_FILES, true},
      {ERROR_OPERATION_ABORTED, false},
      {ERROR_ACCESS_DENIED, false},
      {ERROR_INVALID_HANDLE, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTemporaryAcceptFailure(win32::SystemError(c.code)), c.temporary) << c.code;
  }
}

// The fixture already listens on `path_`, so this Listen asks for a second first instance of the
// same name.
TEST_F(ServerTest, SecondListenerOnTheSameNameIsRefused) {
  asio::io_context io;
  auto second = Listen(io.get_executor(), path_);
  if (second && UnderWine()) {
    // Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE; PipeCreation checks that it is asked.
    GTEST_SKIP() << "wine accepts a second first instance";
  }
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "ipc: listen on " + path_ + ": " + win32::SystemError(ERROR_ACCESS_DENIED).message());
}

TEST_F(ServerTest, ServesManyClientsAtOnce) {
  // Every client holds its own instance before any of them sends: the listener must have kept
  // an instance waiting after each accept.
  constexpr int kClients = 24;
  std::vector<Conn> clients;
  // Every client is dialed before any writes, so each connect needs the instance that Accept left
  // waiting.
  for (int i = 0; i < kClients; ++i) clients.push_back(MustDial());
  for (int i = 0; i < kClients; ++i) {
    const std::string request = R"({"cmd":"c)" + std::to_string(i) + R"("})";
    asio::write(clients[i], asio::buffer(request));
  }
  // Answers are read in reverse order of the writes; each must still carry its own client's tag,
  // "c5" giving "c5/0".
  for (int i = kClients - 1; i >= 0; --i) {
    auto answer = RunToEnd(client_io_, ReadValue(clients[i], limits::kMaxIPCAnswerBytes));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->value.at("sessionId").as_string(), "c" + std::to_string(i) + "/0");
  }
}

// A pipe whose only instance is taken by a client that the server never accepts.
class BusyPipe {
 public:
  // The constructor creates one plain blocking instance, and the client's CreateFileW connects to
  // it at once; a further Dial then finds every instance taken.
  explicit BusyPipe(const std::string& address) : name_(win32::Widen(address)) {
    taken_ = CreateInstance();
    client_.reset(::CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  }
  // False when either the instance or the client could not be opened, in which case the tests
  // below would test nothing.
  bool busy() const { return taken_ && client_; }
  // Offers a second instance.
  void MakeRoom() { free_ = CreateInstance(); }

 private:
  win32::UniqueHandle CreateInstance() {
    // At most two instances, so MakeRoom can add exactly one more.
    return win32::UniqueHandle(
        ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 2, 0, 0, 0, nullptr));
  }

  std::wstring name_;
  win32::UniqueHandle taken_;
  win32::UniqueHandle client_;
  win32::UniqueHandle free_;
};

TEST(NamedPipe, DialRetriesWhileThePipeIsBusy) {
  kelto::test::TempDir unused;
  const std::string address = test::FreshAddress(unused);
  BusyPipe pipe(address);
  ASSERT_TRUE(pipe.busy());
  asio::io_context io;
  std::optional<Result<Conn>> conn;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { conn.emplace(co_await Dial(address)); }, asio::detached);
  // The first poll must leave Dial suspended on a retry, which shows it did not fail on the busy
  // pipe.
  io.poll();
  ASSERT_FALSE(conn.has_value()) << "Dial did not wait for the busy pipe";
  std::atomic<bool> room_made = false;
  // The second instance appears only after 200 ms, so Dial has to go through several retries
  // before it connects.
  std::thread maker([&] {
    std::this_thread::sleep_for(200ms);
    room_made = true;
    pipe.MakeRoom();
  });
  // run returns once Dial finishes, since its retry timers are the only work on `io`.
  io.run();
  maker.join();
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(*conn) << conn->error().message();
  EXPECT_TRUE(room_made);
}

TEST(NamedPipe, DialGivesUpOnABusyPipeAfterItsTimeLimit) {
  kelto::test::TempDir unused;
  const std::string address = test::FreshAddress(unused);
  BusyPipe pipe(address);
  ASSERT_TRUE(pipe.busy());
  asio::io_context io;
  const auto start = std::chrono::steady_clock::now();
  auto conn = RunToEnd(io, Dial(address));
  ASSERT_FALSE(conn);
  // With no instance ever freed, Dial ends with the timeout error and not the busy error.
  EXPECT_EQ(conn.error().message(), "i/o timeout");
  // The lower bound leaves one retry interval of slack on the time limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            limits::kIPCDialTimeout - limits::kIPCDialRetry);
}

}  // namespace
}  // namespace kelto::ipc
