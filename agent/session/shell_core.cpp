/*
 * Lets callers on any thread ask the shell's thread to resize or close. Resize queues a request,
 * signals the wakeup and blocks on served_ until ServeResizes or Finish sets its result; Close
 * only raises a flag and signals. All shared state is read and written under mutex_.
 */
#include "agent/session/shell_core.h"

namespace kelto::session {
namespace {

Error Ended() { return Error::Wrap("session: window-change", Error("the shell has ended")); }

}  // namespace

Result<std::shared_ptr<ShellCore>> ShellCore::Create() {
  Result<Wakeup> wakeup = Wakeup::Create();
  if (!wakeup) return Fail(wakeup.error());
  return std::make_shared<ShellCore>(std::move(*wakeup));
}

Status ShellCore::Resize(int cols, int rows) {
  // Shared so the result stays reachable after ServeResizes has swapped the request out of
  // resizes_.
  auto request = std::make_shared<ResizeRequest>(ResizeRequest{cols, rows, std::nullopt});
  std::unique_lock lock(mutex_);
  if (finished_ || close_requested_) return Fail(Ended());
  resizes_.push_back(request);
  wakeup_.Signal();
  served_.wait(lock, [&] { return request->result.has_value(); });
  return *request->result;
}

void ShellCore::Close() {
  {
    const std::lock_guard lock(mutex_);
    if (close_requested_ || finished_) return;
    close_requested_ = true;
  }
  wakeup_.Signal();
}

bool ShellCore::close_requested() const {
  const std::lock_guard lock(mutex_);
  return close_requested_;
}

void ShellCore::ServeResizes(const std::function<Status(int cols, int rows)>& send) {
  std::vector<std::shared_ptr<ResizeRequest>> batch;
  {
    const std::lock_guard lock(mutex_);
    // Swapping empties the queue under the lock, so send runs unlocked and requests arriving
    // meanwhile wait for the next call.
    batch.swap(resizes_);
  }
  if (batch.empty()) return;
  for (const auto& request : batch) {
    Status result = send(request->cols, request->rows);
    const std::lock_guard lock(mutex_);
    request->result = std::move(result);
  }
  served_.notify_all();
}

void ShellCore::Finish() {
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
    for (const auto& request : resizes_) request->result = Fail(Ended());
    resizes_.clear();
  }
  served_.notify_all();
}

}  // namespace kelto::session
