#pragma once

// Child processes for tests: started with an explicit environment, their output
// captured in files, and killed when the test lets go of them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace kelto::test {

using Env = std::map<std::string, std::string>;
using namespace std::chrono_literals;

class Process {
 public:
  // Starts `argv` with exactly `env` (plus PATH) and standard input closed; with
  // `open_file_limit`, its soft limit of open descriptors is that many.
  Process(std::vector<std::string> argv, const Env& env,
          std::optional<std::uint64_t> open_file_limit = std::nullopt);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // The exit status, or nothing when the process is still running after `timeout`.
  // A process ended by a signal reports 128 + the signal number.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int signal_number);
  pid_t pid() const { return pid_; }

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard error (or output) contains `text`; false after `timeout`.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) const;
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  TempDir output_dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs a program to its end (at most 20 s).
RunResult RunProgram(std::vector<std::string> argv, const Env& env);

std::string ReadFile(const std::filesystem::path& path);
// Waits until the file contains `text`; false after `timeout`.
bool WaitForFileText(const std::filesystem::path& file, const std::string& text,
                     std::chrono::milliseconds timeout);
unsigned FileMode(const std::filesystem::path& path);

// Raises this process's soft limit of open descriptors to its hard limit and returns it.
std::uint64_t RaiseOwnOpenFileLimit();

}  // namespace kelto::test
