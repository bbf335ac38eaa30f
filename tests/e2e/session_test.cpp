// Terminal sessions on real parts: the daemon, the development Controller and Gateway, and an
// OpenSSH sshd as the device.

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "tests/e2e/terminal_session.h"

namespace kelto::e2e {
namespace {

// Sends one resize request for session `id` through RawExchange on the daemon's socket and returns
// the reply as received, line feed included, so the tests compare it verbatim with
// "{\"ok\":true}\n" or an error object. The JSON is built by plain concatenation, so `id` must
// hold no quote.
std::string Resize(const AgentHome& home, const std::string& id, int cols, int rows) {
  return RawExchange(home.socket(), R"({"cmd":"resize","sessionId":")" + id + R"(","cols":)" +
                                        std::to_string(cols) + R"(,"rows":)" +
                                        std::to_string(rows) + "}\n");
}

// Argv for `keltoagentctl ssh` to the test device as the stack's user with the shared token; run
// with the home's client environment, it goes through the same daemon as the raw sessions.
std::vector<std::string> CtlSsh(const SessionStack& stack) {
  return {(BinDir() / "keltoagentctl").string(),
          "ssh",
          "-token",
          kToken,
          "-device",
          kDevice,
          "-user",
          stack.user()};
}

TEST(TerminalSession, CtlSshGivesALiveShellAndPutsTheTerminalBack) {
  SessionStack stack;
  PtyProgram ctl(CtlSsh(stack), stack.home().ClientEnv());
  // Text typed before the switch to raw mode would be thrown away, so nothing is typed until the
  // client has made it.
  ASSERT_TRUE(ctl.WaitForRawMode()) << ctl.output();
  // The quotes in o''k keep the terminal's echo of the typed line from containing "ok", so only
  // the shell's own output can match below.
  ctl.Type("stty size; echo o''k; exit\n");
  // stty prints rows then columns, so this expects 40 rows by 120 columns on the remote terminal.
  ASSERT_TRUE(ctl.WaitForOutput("40 120")) << ctl.output();
  EXPECT_TRUE(ctl.WaitForOutput("ok")) << ctl.output();
  EXPECT_EQ(ctl.Wait(), 0) << ctl.output();
  // Besides exiting 0, the client must have put back exactly the modes it found on its terminal.
  EXPECT_TRUE(SameModes(ctl.modes(), ctl.initial_modes()));
}

TEST(TerminalSession, SizeAtStartAndResizeReachTheShellUntilItEnds) {
  SessionStack stack;
  // The size comes with the request: cols 100, rows 30, which stty reports as "30 100".
  RawSession session(stack.home().socket(), StartSessionRequest(stack.user(), 100, 30));
  ASSERT_TRUE(session.ok()) << session.answer();
  const std::string id = session.session_id();
  ASSERT_FALSE(id.empty()) << session.answer();

  session.Send("stty size\n");
  ASSERT_TRUE(session.WaitForOutput("30 100")) << session.output();
  EXPECT_EQ(Resize(stack.home(), id, 90, 25), "{\"ok\":true}\n");
  // Marks where the output stands, so the next wait can only match what the second stty prints.
  const std::size_t mark = session.output().size();
  session.Send("stty size\n");
  ASSERT_TRUE(session.WaitForOutput("25 90", mark)) << session.output();
  // 1001 columns is past the range the daemon allows, and the refusal names both the size and the
  // range.
  EXPECT_EQ(Resize(stack.home(), id, 1001, 25),
            "{\"ok\":false,\"error\":\"session: terminal size 1001x25 out of range (1..1000)\"}\n");

  session.Send("exit\n");
  ASSERT_TRUE(session.WaitForEnd());
  // Once the shell has exited and the connection has closed, the id is no longer known to the
  // daemon.
  EXPECT_EQ(Resize(stack.home(), id, 90, 25),
            "{\"ok\":false,\"error\":\"no such live session\"}\n");
}

TEST(TerminalSession, FirstContactPinsTheHostKeyAndAChangedKeyIsRefused) {
  SessionStack stack;
  const std::string first_key = stack.sshd().host_key_pub();
  {
    // First contact with the device: the key sshd presents is reported once as a "host-key" line.
    RawSession first(stack.home().socket(), StartSessionRequest(stack.user()));
    ASSERT_TRUE(first.ok()) << first.answer();
    // Recorded before the answer was written.
    EXPECT_EQ(stack.HostKeyReports(),
              std::vector<std::string>{std::string("host-key ") + kDevice + " " + first_key});
  }
  {
    RawSession pinned(stack.home().socket(), StartSessionRequest(stack.user()));
    ASSERT_TRUE(pinned.ok()) << pinned.answer();
    // The same key again is accepted without a new report.
    EXPECT_EQ(stack.HostKeyReports().size(), 1u);
  }

  // sshd comes back on the same port with a fresh key, so the daemon now meets a key different
  // from the pinned one.
  stack.ReplaceSshdHostKey();
  const std::string new_key = stack.sshd().host_key_pub();
  RawSession refused(stack.home().socket(), StartSessionRequest(stack.user()));
  EXPECT_TRUE(refused.answer().starts_with(
      R"({"ok":false,"error":"SSH host key changed - possible man-in-the-middle: the target presented SHA256:)"))
      << refused.answer();
  // After the refusal the daemon closes the connection.
  EXPECT_TRUE(refused.WaitForEnd());
  const auto reports = stack.HostKeyReports();
  ASSERT_EQ(reports.size(), 2u);
  // The second report is a mismatch carrying the new key, not the pinned one.
  EXPECT_EQ(reports[1], std::string("host-key-mismatch ") + kDevice + " " + new_key);
  // The connection ended before any credentials were offered.
  const std::string sshd_log = stack.sshd().log_text();
  // None of these sshd log lines appears, which shows that authentication was never attempted.
  EXPECT_EQ(sshd_log.find("Accepted"), std::string::npos) << sshd_log;
  EXPECT_EQ(sshd_log.find("Failed publickey"), std::string::npos) << sshd_log;
  EXPECT_EQ(sshd_log.find("userauth"), std::string::npos) << sshd_log;
}

TEST(TerminalSession, NoTunnelIsRefusedWithoutAskingTheController) {
  // The daemon is never enrolled here, so it has no tunnel when the request arrives.
  Devstack devstack({}, AnnouncedGateway::kOwn);
  AgentHome home;
  Daemon daemon(home, home.DaemonEnv(devstack.url(), devstack.ca_file().string()));
  RawSession session(home.socket(), StartSessionRequest("someone"));
  EXPECT_EQ(session.answer(), R"({"ok":false,"error":"no live tunnel to the gateway right now"})");
  // The Controller's request log shows no session request, so the refusal came from the daemon
  // alone.
  EXPECT_EQ(devstack.requests().find("/api/sessions"), std::string::npos) << devstack.requests();
}

// Each case builds a fresh stack whose devstack flags make one party refuse; its error text must
// reach the client unchanged inside the answer, which carries no line feed.
TEST(TerminalSession, RefusalsOfTheControllerAndTheGatewayReachTheClient) {
  struct Case {
    std::vector<std::string> flags;
    std::string error;
  } cases[] = {
      {{"-gateway-refuse", "device offline"}, "gateway rejected session: device offline"},
      {{"-ticket-mode", "no-cert"}, "controller did not return a signed ssh certificate"},
      {{"-ticket-mode", "forbidden"},
       "controller rejected ticket request: ticket denied by policy"},
      {{"-ticket-mode", "hostkey-fail"},
       "could not record the target's SSH host key with the controller: controller refused: "
       "host key store unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    SessionStack stack(c.flags);
    RawSession session(stack.home().socket(), StartSessionRequest(stack.user()));
    EXPECT_EQ(session.answer(), R"({"ok":false,"error":")" + c.error + R"("})");
    EXPECT_TRUE(session.WaitForEnd());
  }
}

TEST(TerminalSession, ClosingTheClientEndsTheRemoteShellAndForgetsTheId) {
  SessionStack stack;
  auto session =
      std::make_unique<RawSession>(stack.home().socket(), StartSessionRequest(stack.user()));
  ASSERT_TRUE(session->ok()) << session->answer();
  const std::string id = session->session_id();
  // The shell writes its own pid to a file beside the data directory; s''aved keeps the echoed
  // command from matching "saved".
  session->Send("echo $$ > " + (stack.home().data_dir().parent_path() / "shell.pid").string() +
                "; echo s''aved\n");
  ASSERT_TRUE(session->WaitForOutput("saved"));
  // sshd runs on this host, so the remote shell is a local process whose pid can be probed
  // directly.
  const pid_t shell = std::stoi(ReadFile(stack.home().data_dir().parent_path() / "shell.pid"));
  // Destroying the session closes the client's connection; nothing is sent to the shell.
  session.reset();

  // A single deadline covers both waits below.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Signal 0 only tests whether the process still exists; polling stops once it is gone.
  while (::kill(shell, 0) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(::kill(shell, 0), 0) << "the remote shell outlived its client";
  std::string answer;
  // The daemon may forget the id a little after the shell has died, so resize is retried until it
  // answers "no such live session".
  while ((answer = Resize(stack.home(), id, 80, 24)).find("no such live session") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(answer, "{\"ok\":false,\"error\":\"no such live session\"}\n");
}

TEST(TerminalSession, AVanishingDeviceEndsCtlSshWithTheTerminalRestored) {
  SessionStack stack;
  PtyProgram ctl(CtlSsh(stack), stack.home().ClientEnv());
  ASSERT_TRUE(ctl.WaitForRawMode()) << ctl.output();
  ctl.Type("echo re''ady\n");
  ASSERT_TRUE(ctl.WaitForOutput("ready")) << ctl.output();
  // Stopping sshd takes the device away mid-session; the client must still exit 0 and restore its
  // terminal.
  stack.sshd().Stop();
  EXPECT_EQ(ctl.Wait(), 0) << ctl.output();
  EXPECT_TRUE(SameModes(ctl.modes(), ctl.initial_modes()));
}

TEST(TerminalSession, AVanishingGatewayEndsEverySessionAndTheTunnelComesBack) {
  SessionStack stack;
  RawSession one(stack.home().socket(), StartSessionRequest(stack.user()));
  RawSession two(stack.home().socket(), StartSessionRequest(stack.user()));
  ASSERT_TRUE(one.ok() && two.ok()) << one.answer() << two.answer();
  // Counts the Gateway log lines before the outage, so the wait after the restart can only match a
  // new hello.
  const std::size_t lines = stack.devstack().GatewayLogLines().size();
  stack.devstack().Stop();
  // Both sessions end when the Gateway goes, with no action by their clients.
  EXPECT_TRUE(one.WaitForEnd());
  EXPECT_TRUE(two.WaitForEnd());
  stack.devstack().Start();
  ASSERT_TRUE(stack.devstack().WaitForGatewayLine(R"(control {"type":"hello")", lines))
      << stack.daemon().process().Stderr();
  RawSession again(stack.home().socket(), StartSessionRequest(stack.user()));
  // A new session works once the tunnel has redialled and said hello again.
  EXPECT_TRUE(again.ok()) << again.answer();
}

// The count once it has held still for a second: what a finished session leaves behind is gone.
std::size_t Settled(const std::function<std::size_t()>& count) {
  // Samples every 100 ms and returns only after ten samples in a row equal the one before; any
  // change resets the run. Counts 14, 13, 13, ... need one more sample after the drop to 13 before
  // the run starts. There is no deadline, so a count that keeps changing keeps this looping.
  std::size_t last = count();
  for (int same = 0; same < 10;) {
    std::this_thread::sleep_for(100ms);
    const std::size_t now = count();
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Waits until `count` of the daemon is back at `baseline`; returns the last count seen.
std::size_t SettlesAt(const std::function<std::size_t()>& count, std::size_t baseline) {
  // Polls every 100 ms for up to 60 s; returning the last count rather than a bool lets the
  // caller's EXPECT_EQ print the value it stopped at.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::size_t now = count();
  while (now != baseline && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now = count();
  }
  return now;
}

// Opens `count` sessions at once; EXPECTs each to be accepted and returns those that were.
std::vector<std::unique_ptr<RawSession>> OpenAtOnce(SessionStack& stack, int count) {
  std::vector<std::unique_ptr<RawSession>> opened;
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> openers;
  for (int i = 0; i < count; ++i) {
    // Each thread builds its session outside the lock, so the connections and their set-ups
    // overlap; the mutex guards only the two shared vectors.
    openers.emplace_back([&] {
      try {
        auto session =
            std::make_unique<RawSession>(stack.home().socket(), StartSessionRequest(stack.user()));
        std::lock_guard lock(mu);
        if (session->ok()) {
          opened.push_back(std::move(session));
        } else {
          failures.push_back(session->answer());
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(mu);
        failures.push_back(e.what());
      }
    });
  }
  for (auto& opener : openers) opener.join();
  // Comparing with an empty vector prints every refusal's answer when one occurs.
  EXPECT_EQ(failures, std::vector<std::string>{});
  return opened;
}

TEST(TerminalSession, ManySessionsLeaveNoDescriptorThreadOrTokenBehind) {
  SessionStack stack;
  // The daemon's pid is needed to count its descriptors and threads in /proc.
  const pid_t daemon = stack.daemon().process().pid();
  // One session first, so that whatever the first one sets up for good (the pool's threads,
  // libssh's global state) is in the baseline.
  {
    RawSession warm(stack.home().socket(), StartSessionRequest(stack.user()));
    ASSERT_TRUE(warm.ok()) << warm.answer();
    warm.Send("exit\n");
    ASSERT_TRUE(warm.WaitForEnd());
  }
  auto descriptors = [daemon] { return OpenDescriptors(daemon); };
  auto threads = [daemon] { return Threads(daemon); };
  // Baselines are taken only after the counts have held still, so cleanup left over from the
  // warm-up session is not counted.
  const std::size_t fd_baseline = Settled(descriptors);
  const std::size_t thread_baseline = Settled(threads);

  // 200 sessions, five at a time, then 50 at once; half end by the shell's exit, half by the
  // client closing. The sanitizer builds, several times slower, check a fifth of that.
#ifdef KELTO_SANITIZED_PROGRAMS
  constexpr int kRounds = 8, kAtOnce = 10;
#else
  constexpr int kRounds = 40, kAtOnce = 50;
#endif
  for (int round = 0; round < kRounds; ++round) {
    auto sessions = OpenAtOnce(stack, 5);
    ASSERT_EQ(sessions.size(), 5u);
    // Indexes 0, 2 and 4 end by the shell's exit; 1 and 3 end when `sessions` is destroyed at the
    // end of the round, which closes their clients.
    for (std::size_t i = 0; i < sessions.size(); i += 2) sessions[i]->Send("exit\n");
    for (std::size_t i = 0; i < sessions.size(); i += 2) ASSERT_TRUE(sessions[i]->WaitForEnd());
  }
  // The returned sessions are destroyed at the end of this statement, so all of them end by the
  // client closing.
  EXPECT_EQ(OpenAtOnce(stack, kAtOnce).size(), static_cast<std::size_t>(kAtOnce));

  // Every descriptor and thread the sessions used must have gone back to the baseline.
  EXPECT_EQ(SettlesAt(descriptors, fd_baseline), fd_baseline);
  EXPECT_EQ(SettlesAt(threads, thread_baseline), thread_baseline);
  for (const std::string& log :
       {stack.daemon().process().Stderr(), ReadFile(stack.devstack().gateway_log()),
        ReadFile(stack.devstack().requests_log()), stack.sshd().log_text()}) {
    // The token must not appear in the log of the daemon, the Gateway, the Controller's requests
    // or sshd.
    EXPECT_EQ(log.find(kToken), std::string::npos);
  }
}

}  // namespace
}  // namespace kelto::e2e
