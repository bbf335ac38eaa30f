#pragma once

// Wakes a thread that sleeps in poll(): a descriptor that becomes readable when signalled.

#include "agent/base/error.h"

namespace kelto::session {

class Wakeup {
 public:
  static Result<Wakeup> Create();
  Wakeup(Wakeup&& other) noexcept;
  Wakeup& operator=(Wakeup&&) = delete;
  ~Wakeup();

  // Any thread.
  void Signal();
  // The sleeping thread: the descriptor to watch, and the reset after it woke.
  int fd() const { return read_fd_; }
  void Drain();

 private:
  Wakeup(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace kelto::session
