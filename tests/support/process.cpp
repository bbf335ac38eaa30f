/*
 * Starts test child processes with posix_spawnp, sends their output to files in a private
 * temporary directory, and polls those files and waitpid for progress. Process keeps the pid and,
 * once reaped, the exit status; Wait, Signal and the destructor each check that status, so a
 * reaped pid is never signalled or waited on again. RunProgram wraps one Process for a short run.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace kelto::test {
namespace fs = std::filesystem;

bool WaitForFileText(const fs::path& file, const std::string& text,
                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  // A last look after the deadline, so text written during the final sleep still counts.
  return ReadFile(file).find(text) != std::string::npos;
}

namespace {

// Sets the soft limit of open descriptors for its lifetime; a child started meanwhile inherits
// it (posix_spawn has no limit of its own to set).
class ScopedOpenFileLimit {
 public:
  explicit ScopedOpenFileLimit(std::optional<std::uint64_t> soft) {
    // With no limit given nothing changes, and the destructor restores nothing.
    if (!soft) return;
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(*soft);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) {
      throw std::runtime_error("cannot set the open-file limit");
    }
    active_ = true;
  }
  ~ScopedOpenFileLimit() {
    if (active_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
  ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;

 private:
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace

std::uint64_t RaiseOwnOpenFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

Process::Process(std::vector<std::string> argv, const Env& env,
                 std::optional<std::uint64_t> open_file_limit) {
  std::vector<std::string> env_strings;
  // The strings must outlive c_env, which points into them; argv is taken by value to give mutable
  // char pointers.
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  // Without this an empty Env would leave the child no PATH at all.
  if (!env.contains("PATH")) env_strings.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
  std::vector<char*> c_argv, c_env;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);
  for (auto& e : env_strings) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 0 reads /dev/null, so a child waiting on input sees its end at once; 1 and 2 go to
  // files that stay readable after the child exits, until the Process is destroyed.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string out = (output_dir_ / "stdout").string();
  const std::string err = (output_dir_ / "stderr").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc = 0;
  {
    // Scoped to the spawn alone, so the test process gets its own limit back right after.
    ScopedOpenFileLimit limit(open_file_limit);
    rc = posix_spawnp(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() {
  if (!status_) {
    Signal(SIGKILL);
    Wait(5s);
  }
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 10 ms and keeps the status, so later calls return at once; a child killed by
  // SIGKILL reports 128 + 9 = 137.
  while (!status_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    } else if (std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return status_;
}

void Process::Signal(int signal_number) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (!status_) ::kill(pid_, signal_number);
}

std::string Process::Stdout() const { return ReadFile(output_dir_ / "stdout"); }
std::string Process::Stderr() const { return ReadFile(output_dir_ / "stderr"); }

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForFileText(output_dir_ / "stderr", text, timeout);
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitForFileText(output_dir_ / "stdout", text, timeout);
}

RunResult RunProgram(std::vector<std::string> argv, const Env& env) {
  Process process(std::move(argv), env);
  // A program still running at 20 s reports -1 and is killed by the Process destructor.
  const std::optional<int> status = process.Wait(20s);
  return {status.value_or(-1), process.Stdout(), process.Stderr()};
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

unsigned FileMode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Keeps the permission and special bits only: a regular file with mode 0100600 gives 0600; 0
  // when stat fails.
  return st.st_mode & 07777;
}

}  // namespace kelto::test
