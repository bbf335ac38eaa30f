/*
 * Tests InteractiveShell end to end against a local test sshd that trusts a test user CA. The
 * fixture starts the server and records the process's thread and descriptor counts as a baseline.
 * Start makes an ephemeral key, has the CA certify it for the current user and runs
 * StartInteractiveShell to completion on io_. Tests then type into the returned terminal socket
 * and read it back, checking sizing, echo, resize limits, closing and host-key pinning, and that
 * threads and descriptors return to the baseline.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <regex>
#include <thread>

#include "agent/session/session.h"
#include "tests/support/test_sshd.h"

namespace kelto::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::CurrentUserName;
using test::SshKeyType;
using test::TestSshd;

// One bound for every wait here: the polling helpers and the sshd log waits fail once it passes
// rather than hang.
constexpr auto kDeadline = 60s;

// Counts the entries of a directory: one per thread under /proc/self/task, one per open descriptor
// under /proc/self/fd, including the iterator's own, which the baseline counts too.
std::size_t CountEntries(const char* directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory)) {
    ++count;
  }
  return count;
}
std::size_t ThreadCount() { return CountEntries("/proc/self/task"); }
std::size_t DescriptorCount() { return CountEntries("/proc/self/fd"); }
// Lists each descriptor with its link target for a failure message; the error_code overload gives
// an empty target, not an exception, for a descriptor that closes while being listed.
std::string DescriptorList() {
  std::string list;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    list += entry.path().filename().string() + " -> " +
            std::filesystem::read_symlink(entry.path(), error).string() + "\n";
  }
  return list;
}

// Waits for `condition` with a generous deadline.
template <class Condition>
bool Eventually(Condition condition) {
  // Checks the condition every 10 ms; true as soon as it holds, false once the deadline has
  // passed.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads the terminal into `seen` until it holds `text` (true) or reaches EOF (false).
bool ReadUntil(SocketPair::Socket& terminal, std::string& seen, const std::string& text) {
  // `seen` is never cleared, so text that arrived in an earlier call matches at once: each awaited
  // string must be new to the transcript. poll waits at most 100 ms so the deadline is rechecked
  // while nothing arrives.
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (seen.find(text) == std::string::npos) {
    pollfd fd{terminal.native_handle(), POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (::poll(&fd, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(terminal.native_handle(), buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    seen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

// True when the terminal reaches EOF (whatever comes before it is dropped).
bool ReadsToEof(SocketPair::Socket& terminal) {
  std::string ignored;
  // The sought text starts with a NUL byte, which shell output is not expected to contain, so
  // ReadUntil keeps reading until the terminal closes.
  return !ReadUntil(terminal, ignored, std::string(1, '\0') + "never");
}

void Type(SocketPair::Socket& terminal, const std::string& text) {
  asio::write(terminal, asio::buffer(text));
}

class SessionShell : public ::testing::Test {
 protected:
  SessionShell() {
    StartSshd(SshKeyType::kEd25519);
    // The context makes its reactor's descriptors on first use: count from after that.
    asio::ip::tcp::socket warm_up(io_);
    warm_up.open(asio::ip::tcp::v4());
    warm_up.close();
    // ThreadSanitizer's runtime starts a thread of its own with the first thread made.
    std::thread([] {}).join();
    // Baseline for ExpectAllReleased, taken after sshd and the warm-ups so only what a shell adds
    // shows as a difference.
    threads_ = ThreadCount();
    descriptors_ = DescriptorCount();
  }

  void StartSshd(SshKeyType type) {
    sshd_.reset();
    sshd_ = std::make_unique<TestSshd>(test::TestSshdOptions{
        .trusted_user_ca_keys = ca_.public_key_file(), .host_key_type = type});
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    // use_future hands the coroutine's result, or its exception, to the future; restart is needed
    // because a context whose run already returned stays stopped, and run returns once no work is
    // left.
    std::future<T> result = asio::co_spawn(io_, std::move(task), asio::use_future);
    io_.restart();
    io_.run();
    return result.get();
  }

  SocketPair::Socket Connect() {
    // Connects a blocking TCP socket to sshd's loopback port, then moves its descriptor into the
    // generic stream socket that StartInteractiveShell takes.
    asio::ip::tcp::socket tcp(io_);
    tcp.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(sshd_->port())});
    SocketPair::Socket transport(io_);
    transport.assign(asio::generic::stream_protocol(AF_INET, SOCK_STREAM), tcp.release());
    return transport;
  }

  // A fresh key certified for the current user; connects to sshd with `check`.
  Result<std::shared_ptr<InteractiveShell>> Start(HostKeyCheck* check) {
    return Start(check, Connect());
  }
  Result<std::shared_ptr<InteractiveShell>> Start(HostKeyCheck* check,
                                                  SocketPair::Socket transport) {
    Result<EphemeralKeypair> pair = GenerateEphemeralKeypair();
    EXPECT_TRUE(pair);
    // The key stays in the fixture so tests can check afterwards that starting wiped it, whether
    // or not the shell came up.
    key_ = std::move(pair->private_key);
    Result<Certificate> cert = ParseCertificate(ca_.Sign(pair->public_key, CurrentUserName()));
    EXPECT_TRUE(cert);
    Result<Signer> signer = CertSigner(*key_, *cert);
    EXPECT_TRUE(signer);
    return Run(
        StartInteractiveShell(std::move(transport), CurrentUserName(), *key_, *signer, check));
  }

  std::unique_ptr<HostKeyCheck> Check(const std::string& pin) {
    Result<std::unique_ptr<HostKeyCheck>> check = NewHostKeyCheck(pin);
    EXPECT_TRUE(check) << check.error().message();
    return std::move(*check);
  }

  // Nothing of a finished shell stays: its thread, its descriptors.
  void ExpectAllReleased() {
    EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads_; }))
        << ThreadCount() << " threads, " << threads_ << " before";
    EXPECT_TRUE(Eventually([&] { return DescriptorCount() == descriptors_; }))
        << DescriptorCount() << " descriptors, " << descriptors_ << " before:\n"
        << DescriptorList();
  }

  // Declared before sshd_ so its public key file exists when StartSshd passes it to the server.
  test::UserCa ca_;
  std::unique_ptr<TestSshd> sshd_;
  asio::io_context io_;
  std::unique_ptr<PrivateKey> key_;
  std::size_t threads_ = 0;
  std::size_t descriptors_ = 0;
};

TEST_F(SessionShell, LiveShellSizesEchoesResizesAndEnds) {
  std::unique_ptr<HostKeyCheck> check = Check("");
  Result<std::shared_ptr<InteractiveShell>> shell = Start(check.get());
  ASSERT_TRUE(shell) << shell.error().message();
  // A successful start leaves the private key wiped.
  EXPECT_TRUE(key_->wiped());
  EXPECT_EQ(check->Observed(), sshd_->host_key_pub());
  // The certificate, not a plain key, authenticated.
  EXPECT_TRUE(sshd_->WaitForLog("ED25519-CERT", kDeadline)) << sshd_->log_text();

  SocketPair::Socket& terminal = (*shell)->Terminal();
  std::string seen;
  // The command echoes as o''k but the shell prints ok, so "ok\r\n" matches only output; stty
  // prints rows then columns, here 40 120.
  Type(terminal, "stty size; echo o''k\n");
  ASSERT_TRUE(ReadUntil(terminal, seen, "40 120\r\nok\r\n")) << seen;
  // The terminal echoes typed input: a comment line has no other output.
  Type(terminal, "# typed-input-42\n");
  ASSERT_TRUE(ReadUntil(terminal, seen, "# typed-input-42")) << seen;

  // Resize takes columns then rows, so 100x30 shows in stty as "30 100".
  ASSERT_TRUE((*shell)->Resize(100, 30));
  Type(terminal, "stty size\n");
  ASSERT_TRUE(ReadUntil(terminal, seen, "30 100\r\n")) << seen;

  struct Case {
    std::int64_t cols, rows;
    std::string error;
  };
  // Each side must lie in 1..1000: 1000 and 1 pass, while 1001, 0 and -1 on either side give an
  // error naming the size as colsxrows.
  for (const Case& c : std::vector<Case>{
           {1000, 1000, ""},
           {1, 1, ""},
           {1001, 30, "session: terminal size 1001x30 out of range (1..1000)"},
           {100, 1001, "session: terminal size 100x1001 out of range (1..1000)"},
           {0, 30, "session: terminal size 0x30 out of range (1..1000)"},
           {100, 0, "session: terminal size 100x0 out of range (1..1000)"},
           {-1, 30, "session: terminal size -1x30 out of range (1..1000)"},
       }) {
    SCOPED_TRACE(c.error);
    const Status resized = (*shell)->Resize(c.cols, c.rows);
    EXPECT_EQ(resized ? "" : resized.error().message(), c.error);
  }
  // A refused size sent nothing: the last good one holds.
  Type(terminal, "stty size\n");
  ASSERT_TRUE(ReadUntil(terminal, seen, "1 1\r\n")) << seen;

  Type(terminal, "exit\n");
  EXPECT_TRUE(ReadsToEof(terminal));
  // After the end: an error, not a hang.
  EXPECT_FALSE((*shell)->Resize(80, 24));
  (*shell)->Close();
  shell->reset();
  ExpectAllReleased();
}

TEST_F(SessionShell, CloseEndsTheRemoteShell) {
  // The pin may carry text after the key.
  std::unique_ptr<HostKeyCheck> check = Check(sshd_->host_key_pub() + " pinned-device");
  Result<std::shared_ptr<InteractiveShell>> shell = Start(check.get());
  ASSERT_TRUE(shell) << shell.error().message();
  SocketPair::Socket& terminal = (*shell)->Terminal();
  std::string seen;
  // The typed line echoes "pid=$$'.'end": only the output holds ".end".
  Type(terminal, "echo pid=$$'.'end\n");
  ASSERT_TRUE(ReadUntil(terminal, seen, ".end\r\n")) << seen;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(seen, match, std::regex("pid=(\\d+)\\.end\r\n"))) << seen;
  const pid_t remote_shell = std::stoi(match[1]);

  (*shell)->Close();
  (*shell)->Close();
  EXPECT_TRUE(ReadsToEof(terminal));
  // kill with signal 0 only checks that the process exists; it fails once the remote shell is
  // gone, which can be checked because sshd runs on this machine.
  EXPECT_TRUE(Eventually([&] { return ::kill(remote_shell, 0) != 0; }));
  EXPECT_FALSE((*shell)->Resize(80, 24));
  shell->reset();
  ExpectAllReleased();
}

TEST_F(SessionShell, TargetGoingAwayEndsTheTerminal) {
  std::unique_ptr<HostKeyCheck> check = Check("");
  Result<std::shared_ptr<InteractiveShell>> shell = Start(check.get());
  ASSERT_TRUE(shell) << shell.error().message();
  std::string seen;
  Type((*shell)->Terminal(), "echo rea''dy\n");
  ASSERT_TRUE(ReadUntil((*shell)->Terminal(), seen, "ready")) << seen;
  sshd_->Stop();
  EXPECT_TRUE(ReadsToEof((*shell)->Terminal()));
  shell->reset();
  ExpectAllReleased();
}

TEST_F(SessionShell, ChangedHostKeyIsRefusedBeforeAnyCredential) {
  test::TempDir dir;
  const std::string other = MakeSshKey(dir / "other", SshKeyType::kEd25519).public_key_text();
  std::unique_ptr<HostKeyCheck> check = Check(other);
  std::vector<std::string> reported;
  check->OnMismatch = [&](const std::string& observed) { reported.push_back(observed); };

  Result<std::shared_ptr<InteractiveShell>> shell = Start(check.get());
  ASSERT_FALSE(shell);
  EXPECT_TRUE(shell.error().Is(ErrHostKeyChanged));
  const auto [pinned, observed] = check->Fingerprints();
  EXPECT_EQ(shell.error().message(),
            ErrHostKeyChanged.message() + ": the target presented " + observed +
                " but this device is pinned to " + pinned +
                "; the connection was aborted before any credentials were sent");
  EXPECT_EQ(reported, std::vector<std::string>{sshd_->host_key_pub()});
  EXPECT_TRUE(key_->wiped());

  // The preauth log line shows sshd saw the connection end before authentication; none of the
  // listed words may appear.
  ASSERT_TRUE(sshd_->WaitForLog("[preauth]", kDeadline)) << sshd_->log_text();
  const std::string log = sshd_->log_text();
  for (const char* attempt : {"publickey", "Accepted", "Failed", "Postponed", "certificate"}) {
    EXPECT_EQ(log.find(attempt), std::string::npos) << attempt << " in:\n" << log;
  }
  ExpectAllReleased();
}

TEST_F(SessionShell, PinnedTypeNoLongerOffered) {
  test::TempDir dir;
  // An ECDSA pin against a server whose host key is Ed25519, so the pinned type is not offered at
  // all.
  std::unique_ptr<HostKeyCheck> check =
      Check(MakeSshKey(dir / "ecdsa", SshKeyType::kEcdsa).public_key_text());
  bool reported = false;
  check->OnMismatch = [&](const std::string&) { reported = true; };
  Result<std::shared_ptr<InteractiveShell>> shell = Start(check.get());
  ASSERT_FALSE(shell);
  EXPECT_TRUE(shell.error().Is(ErrHostKeyChanged));
  EXPECT_EQ(shell.error().message(),
            ErrHostKeyChanged.message() + ": the target no longer offers the pinned host key type");
  EXPECT_FALSE(reported);
  EXPECT_TRUE(key_->wiped());
  ExpectAllReleased();
}

TEST_F(SessionShell, PinnedRsaKeyIsAccepted) {
  StartSshd(SshKeyType::kRsa);
  std::unique_ptr<HostKeyCheck> check = Check(sshd_->host_key_pub());
  Result<std::shared_ptr<InteractiveShell>> shell = Start(check.get());
  ASSERT_TRUE(shell) << shell.error().message();
  EXPECT_EQ(check->Observed(), sshd_->host_key_pub());
  (*shell)->Close();
  EXPECT_TRUE(ReadsToEof((*shell)->Terminal()));
}

TEST_F(SessionShell, WithoutCheckNothingIsSent) {
  // The shell gets one end of a socket pair; the test reads the other end to see what was written.
  Result<SocketPair> transport = MakeSocketPair(io_.get_executor());
  ASSERT_TRUE(transport);
  Result<std::shared_ptr<InteractiveShell>> shell = Start(nullptr, std::move(transport->first));
  ASSERT_FALSE(shell);
  EXPECT_EQ(shell.error().message(), "session: SSH host key verification is required");
  EXPECT_TRUE(key_->wiped());
  // The transport is closed without a byte written.
  char byte;
  boost::system::error_code error;
  // read_some returning 0 bytes with eof means the peer closed before sending anything.
  EXPECT_EQ(transport->second.read_some(asio::buffer(&byte, 1), error), 0u);
  EXPECT_EQ(error, asio::error::eof);
}

}  // namespace
}  // namespace kelto::session
