/*
 * Runs a real sshd on a loopback port for tests, set up to accept only user certificates signed by
 * the CA keys it is given. Keys and certificates come from running ssh-keygen, and UserCa holds an
 * ed25519 CA key that signs public keys for a principal. TestSshd writes a config, starts sshd in
 * the foreground logging to standard error, and waits for its listening line; Stop kills sshd with
 * the processes under it and keeps its log.
 */
#include "tests/support/test_sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <vector>

namespace kelto::test {
namespace fs = std::filesystem;

namespace {

// sshd is started by absolute path; ssh-keygen is found through the PATH that Process supplies
// when Env is empty.
constexpr char kSshd[] = "/usr/sbin/sshd";
constexpr char kSshKeygen[] = "ssh-keygen";

// ssh-keygen's files end in a newline, and with an empty comment in a space before it.
std::string TrimEnd(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

void Run(std::vector<std::string> argv) {
  const std::string what = argv[0];
  const RunResult result = RunProgram(std::move(argv), Env{});
  // A failure carries the tool's standard error in its message.
  if (result.status != 0) throw std::runtime_error(what + " failed: " + result.err);
}

// A loopback port that nothing listens on right now.
int FreeLoopbackPort() {
  // Binding port 0 lets the kernel pick one; the socket is closed before returning, so the port is
  // free but not held.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Every process below `root`, found through the parent ids in /proc.
std::set<pid_t> Descendants(pid_t root) {
  std::set<pid_t> found{root};
  // Passes repeat until nothing is added, since /proc may list a child before its parent has been
  // found; a process gone mid-scan has no ')' in its stat line and is skipped.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // "pid (comm) state ppid ...": comm may hold spaces, so read after its closing parenthesis.
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      pid_t parent = 0;
      if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
      const pid_t pid = std::stoi(name);
      if (found.contains(parent) && found.insert(pid).second) grew = true;
    }
  }
  // The root is left out; the caller signals it through its Process.
  found.erase(root);
  return found;
}

}  // namespace

std::string SshKeyFiles::public_key_text() const { return TrimEnd(ReadFile(public_key())); }

SshKeyFiles MakeSshKey(const fs::path& private_key, SshKeyType type) {
  // An empty passphrase and empty comment leave ssh-keygen nothing to prompt for.
  std::vector<std::string> argv{kSshKeygen, "-q", "-N", "", "-C", "", "-f", private_key.string()};
  switch (type) {
    case SshKeyType::kEd25519:
      argv.insert(argv.end(), {"-t", "ed25519"});
      break;
    case SshKeyType::kEcdsa:
      argv.insert(argv.end(), {"-t", "ecdsa", "-b", "256"});
      break;
    case SshKeyType::kRsa:
      argv.insert(argv.end(), {"-t", "rsa", "-b", "2048"});
      break;
  }
  Run(std::move(argv));
  return SshKeyFiles{private_key};
}

std::string CurrentUserName() {
  const passwd* entry = ::getpwuid(::geteuid());
  if (entry == nullptr) throw std::runtime_error("the current user has no name");
  return entry->pw_name;
}

UserCa::UserCa() : key_(MakeSshKey(dir_ / "user_ca", SshKeyType::kEd25519)) {}

std::string UserCa::Sign(const std::string& public_key_text, const std::string& principal,
                         const std::string& validity) const {
  TempDir work;
  const fs::path key = work / "user.pub";
  std::ofstream(key) << public_key_text << "\n";
  // -V -5m: makes the certificate valid from five minutes before now until validity; ssh-keygen
  // writes it as user-cert.pub beside the input.
  Run({kSshKeygen, "-q", "-s", key_.private_key.string(), "-I", "test-user", "-n", principal, "-V",
       "-5m:" + validity, key.string()});
  return TrimEnd(ReadFile(work / "user-cert.pub"));
}

TestSshd::TestSshd(TestSshdOptions options)
    : trusted_user_ca_keys_(std::move(options.trusted_user_ca_keys)),
      host_key_(options.host_key ? *options.host_key
                                 : MakeSshKey(dir_ / "host_key", options.host_key_type)),
      port_(options.port) {
  // As root, sshd wants its privilege-separation directory.
  if (::geteuid() == 0) fs::create_directories("/run/sshd");
  // A given port gets one attempt, and its failure reaches the caller.
  if (port_ != 0) {
    StartOnce();
    return;
  }
  // Another process may take the free port before sshd binds it: try a few.
  for (int attempt = 0;; ++attempt) {
    port_ = FreeLoopbackPort();
    try {
      StartOnce();
      return;
    } catch (const std::runtime_error&) {
      // The fifth failure is rethrown.
      if (attempt == 4) throw;
    }
  }
}

TestSshd::~TestSshd() { Stop(); }

void TestSshd::StartOnce() {
  const fs::path config = dir_ / "sshd_config";
  // With AuthorizedKeysFile none only certificates from TrustedUserCAKeys authenticate;
  // StrictModes no lets sshd use files in test directories whatever their modes.
  std::ofstream(config) << "ListenAddress 127.0.0.1:" << port_ << "\n"
                        << "HostKey " << host_key_.private_key.string() << "\n"
                        << "TrustedUserCAKeys " << trusted_user_ca_keys_.string() << "\n"
                        << "AuthorizedPrincipalsFile none\n"
                        << "AuthorizedKeysFile none\n"
                        << "PubkeyAuthentication yes\n"
                        << "PasswordAuthentication no\n"
                        << "KbdInteractiveAuthentication no\n"
                        << "UsePAM no\n"
                        << "StrictModes no\n"
                        << "PidFile none\n"
                        // Tests open dozens of sessions at once; sshd's default drops some
                        // unauthenticated connections past ten.
                        << "MaxStartups 200\n"
                        << "LogLevel VERBOSE\n";
  // -D keeps sshd in the foreground as the Process child, and -e sends its log to standard error,
  // which Process captures.
  process_ = std::make_unique<Process>(
      std::vector<std::string>{kSshd, "-D", "-e", "-f", config.string()}, Env{});
  const std::string listening = "Server listening on 127.0.0.1 port " + std::to_string(port_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The listening line with this port marks readiness; if sshd has exited or 30 s pass, it is
  // stopped and the log thrown, which the constructor's retry loop catches.
  while (!process_->WaitForStderr(listening, std::chrono::milliseconds(50))) {
    if (process_->Wait(std::chrono::milliseconds(0)) ||
        std::chrono::steady_clock::now() > deadline) {
      const std::string log = process_->Stderr();
      Stop();
      throw std::runtime_error("sshd did not start: " + log);
    }
  }
}

void TestSshd::Start() {
  if (!process_) StartOnce();
}

void TestSshd::Stop() {
  if (!process_) return;
  // Gathered before the kill: once sshd dies its children are reparented and no longer found under
  // its pid.
  const std::set<pid_t> children = Descendants(process_->pid());
  process_->Signal(SIGKILL);
  for (const pid_t child : children) ::kill(child, SIGKILL);
  process_->Wait(std::chrono::seconds(30));
  last_log_ = process_->Stderr();
  process_.reset();
}

std::string TestSshd::log_text() const { return process_ ? process_->Stderr() : last_log_; }

bool TestSshd::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  // After a stop there is nothing to wait for, so only the saved log is searched.
  if (!process_) return last_log_.find(text) != std::string::npos;
  return process_->WaitForStderr(text, timeout);
}

}  // namespace kelto::test
