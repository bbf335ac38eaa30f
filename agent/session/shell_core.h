#pragma once

// What an InteractiveShell shares with its thread: the requests of Resize and Close, and whether
// the thread still serves them.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent/base/error.h"
#include "agent/session/wakeup.h"

namespace kelto::session {

class ShellCore {
 public:
  static Result<std::shared_ptr<ShellCore>> Create();
  explicit ShellCore(Wakeup wakeup) : wakeup_(std::move(wakeup)) {}

  // Callers, any thread. Resize waits until the thread has served it or has ended.
  Status Resize(int cols, int rows);
  void Close();

  // The shell's thread.
  Wakeup& wakeup() { return wakeup_; }
  bool close_requested() const;
  // Serves the pending resizes with `send`.
  void ServeResizes(const std::function<Status(int cols, int rows)>& send);
  // From here on every request fails at once, and those still waiting are answered.
  void Finish();

 private:
  struct ResizeRequest {
    int cols;
    int rows;
    std::optional<Status> result;
  };

  Wakeup wakeup_;
  mutable std::mutex mutex_;
  std::condition_variable served_;
  bool close_requested_ = false;                         // guarded by mutex_
  bool finished_ = false;                                // guarded by mutex_
  std::vector<std::shared_ptr<ResizeRequest>> resizes_;  // guarded by mutex_
};

}  // namespace kelto::session
