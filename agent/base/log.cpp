#include "agent/base/log.h"

#include <fmt/chrono.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace kelto::log {
namespace {

std::mutex& Mutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by Mutex().
std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::string FormatLine(std::string_view message) {
  std::string line =
      fmt::format("{:%Y/%m/%d %H:%M:%S} {}", fmt::localtime(std::time(nullptr)), message);
  if (line.back() != '\n') line += '\n';
  return line;
}

void Emit(std::string_view line) {
  const std::lock_guard lock(Mutex());
  if (Sink()) {
    Sink()(line);
    return;
  }
  // stderr is unbuffered, so one fwrite of the whole line is a single write to the descriptor.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void Print(std::string_view message) { Emit(FormatLine(message)); }

void Fatal(std::string_view message) {
  Emit(FormatLine(message));
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetSinkForTesting(std::function<void(std::string_view)> sink) {
  const std::lock_guard lock(Mutex());
  Sink() = std::move(sink);
}

}  // namespace kelto::log
