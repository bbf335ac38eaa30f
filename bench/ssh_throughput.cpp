// The terminal session benchmark: bulk output and keystroke echo through the whole path
// (keltoagentctl ssh -> keltoagentd -> tunnel -> Gateway -> sshd) beside OpenSSH's own client
// straight to the same sshd over loopback. It needs a running daemon, enrolled, with its tunnel
// up, and an sshd that both reach; scripts/bench.sh sets them up.
//
//   ssh_throughput -socket <daemon socket> -token <session token> -device <device id>
//                  -user <target user> -sshd <host:port> -identity <OpenSSH private key>
//                  [-bytes N] [-keystrokes K] [-ctl <keltoagentctl>] [-ssh <ssh>]

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <optional>

#include "agent/base/flags.h"
#include "bench/terminal_client.h"

namespace kelto::bench {
namespace {

using Seconds = std::chrono::duration<double>;

// A shell that echoes nothing but what comes back from the line discipline: cat in cooked
// mode. The marker is printed by the shell only once it has run the line, not when the line is
// echoed.
constexpr char kEchoSetup[] = "echo kelto-ready-$((6*7)); exec cat\n";
constexpr char kEchoReady[] = "kelto-ready-42";
// The line cat holds, then the end of its input: the shell was replaced by cat, so the session
// ends.
constexpr char kEchoFinish[] = "\n\x04";

Result<std::uint64_t> ParseCount(const std::string& name, const std::string& text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) {
    return Fail(fmt::format("invalid -{} \"{}\": want a positive whole number", name, text));
  }
  return value;
}

struct Options {
  std::string socket, token, device, user, sshd_host, sshd_port, identity, ctl, ssh;
  std::uint64_t bytes = 0;
  int keystrokes = 0;
};

TerminalClient Ours(const Options& options) {
  return {{options.ctl, "ssh", "-token", options.token, "-device", options.device, "-user",
           options.user},
          {{"KELTO_AGENT_SOCKET", options.socket}}};
}

// OpenSSH to the sshd directly; `tty`: "-T" (no terminal, as for a command) or "-tt" (a
// terminal, as ours always has).
TerminalClient Theirs(const Options& options, const std::string& tty,
                      std::optional<std::string> command) {
  TerminalClient client{{options.ssh, tty, "-i", options.identity, "-p", options.sshd_port, "-o",
                         "BatchMode=yes", "-o", "IdentitiesOnly=yes", "-o",
                         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                         "LogLevel=ERROR", options.user + "@" + options.sshd_host},
                        {}};
  if (command) client.argv.push_back(*command);
  return client;
}

void PrintBulk(const std::string& name, const Result<BulkRun>& run, std::uint64_t bytes) {
  if (!run) {
    fmt::print("{:<34} failed: {}\n", name, run.error().message());
    return;
  }
  const double seconds = run->elapsed.count();
  fmt::print("{:<34} {:>9.1f} {:>9.2f} {:>12}{}\n", name,
             static_cast<double>(bytes) / (1 << 20) / seconds, seconds, run->bytes,
             run->bytes < bytes ? "  (short!)" : "");
}

struct EchoFigures {
  Seconds median, p90;
};

std::optional<EchoFigures> PrintEcho(const std::string& name,
                                     Result<std::vector<Seconds>> round_trips) {
  if (!round_trips) {
    fmt::print("{:<34} failed: {}\n", name, round_trips.error().message());
    return std::nullopt;
  }
  std::vector<Seconds>& times = *round_trips;
  std::sort(times.begin(), times.end());
  const EchoFigures figures{times[times.size() / 2], times[times.size() * 9 / 10]};
  fmt::print("{:<34} {:>9.3f} {:>9.3f} {:>9.3f}\n", name, figures.median.count() * 1000,
             figures.p90.count() * 1000, times.back().count() * 1000);
  return figures;
}

int Run(int argc, char** argv) {
  flags::FlagSet flag_set("ssh_throughput");
  Options options;
  const std::string* socket = flag_set.String("socket", "", "the daemon's IPC socket (required)");
  const std::string* token = flag_set.String("token", "", "a Kelto session token (required)");
  const std::string* device = flag_set.String("device", "", "the device to open (required)");
  const std::string* user = flag_set.String("user", "", "the user on the device (required)");
  const std::string* sshd =
      flag_set.String("sshd", "", "host:port of the device's sshd, for OpenSSH (required)");
  const std::string* identity = flag_set.String(
      "identity", "", "an OpenSSH private key that the sshd accepts for the user (required)");
  const std::string* bytes_text =
      flag_set.String("bytes", std::to_string(500ull << 20), "bytes of remote output to read");
  const std::string* keystrokes_text =
      flag_set.String("keystrokes", "300", "single keystrokes to time per client");
  const std::string* ctl =
      flag_set.String("ctl", KELTO_BENCH_CTL, "the keltoagentctl program to measure");
  const std::string* ssh = flag_set.String("ssh", "ssh", "OpenSSH's client");
  switch (flag_set.Parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr)) {
    case flags::FlagSet::Outcome::kOk:
      break;
    case flags::FlagSet::Outcome::kHelp:
      return 0;
    case flags::FlagSet::Outcome::kError:
      return 2;
  }
  const auto colon = sshd->rfind(':');
  if (socket->empty() || token->empty() || device->empty() || user->empty() || identity->empty() ||
      colon == std::string::npos) {
    flag_set.PrintUsage(std::cerr);
    return 2;
  }
  const Result<std::uint64_t> bytes = ParseCount("bytes", *bytes_text);
  const Result<std::uint64_t> keystrokes = ParseCount("keystrokes", *keystrokes_text);
  for (const auto* parsed : {&bytes, &keystrokes}) {
    if (!*parsed) {
      std::cerr << parsed->error().message() << "\n";
      return 2;
    }
  }
  options = {
      *socket,   *token, *device, *user,  sshd->substr(0, colon),       sshd->substr(colon + 1),
      *identity, *ctl,   *ssh,    *bytes, static_cast<int>(*keystrokes)};

  const std::string bulk_command = fmt::format("head -c {} /dev/zero", options.bytes);
  // Typed into a login shell; "exit" ends the session once the output is out.
  const std::string bulk_input = bulk_command + "; exit\n";

  fmt::print(
      "terminal sessions: keltoagentctl ssh through the daemon, tunnel and Gateway, and\n"
      "OpenSSH's ssh straight to the same sshd at {}\n",
      *sshd);
  fmt::print(
      "bulk: remote \"{}\" ({:.1f} MiB); the time runs from the client's start to the end\n"
      "of its output, set-up included; the output is counted through a pipe\n\n",
      bulk_command, static_cast<double>(options.bytes) / (1 << 20));
  fmt::print("{:<34} {:>9} {:>9} {:>12}\n", "client", "MiB/s", "seconds", "bytes out");
  const Result<BulkRun> ours = RunCountingOutput(Ours(options), bulk_input);
  PrintBulk("keltoagentctl ssh (shell in a pty)", ours, options.bytes);
  const Result<BulkRun> plain = RunCountingOutput(Theirs(options, "-T", bulk_command), "");
  PrintBulk("ssh -T (command, no pty)", plain, options.bytes);
  const Result<BulkRun> tty = RunCountingOutput(Theirs(options, "-tt", std::nullopt), bulk_input);
  PrintBulk("ssh -tt (shell in a pty, as ours)", tty, options.bytes);
  if (ours && plain && tty) {
    fmt::print("\nthroughput ours / ssh -T: {:.2f}   ours / ssh -tt: {:.2f}\n",
               plain->elapsed / ours->elapsed, tty->elapsed / ours->elapsed);
  }

  fmt::print(
      "\necho: {} single keystrokes typed into each client's terminal, each after the echo "
      "of the one before (remote cat in cooked mode), round trip in ms\n\n",
      options.keystrokes);
  fmt::print("{:<34} {:>9} {:>9} {:>9}\n", "client", "median", "p90", "max");
  const auto our_echo =
      PrintEcho("keltoagentctl ssh",
                TimeEchoes(Ours(options), kEchoSetup, kEchoReady, options.keystrokes, kEchoFinish));
  const auto their_echo =
      PrintEcho("ssh -tt", TimeEchoes(Theirs(options, "-tt", std::nullopt), kEchoSetup, kEchoReady,
                                      options.keystrokes, kEchoFinish));
  if (our_echo && their_echo) {
    fmt::print("\necho median ours / ssh: {:.2f}\n", our_echo->median / their_echo->median);
  }
  return ours && plain && tty && our_echo && their_echo ? 0 : 1;
}

}  // namespace
}  // namespace kelto::bench

int main(int argc, char** argv) { return kelto::bench::Run(argc, argv); }
