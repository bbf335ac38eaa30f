#pragma once

// Wakes a thread that sleeps in poll(): a socket that becomes readable when signalled.

#include "agent/base/error.h"
#include "agent/session/descriptor.h"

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
  Descriptor fd() const { return read_fd_; }
  void Drain();

 private:
  Wakeup(Descriptor read_fd, Descriptor write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  Descriptor read_fd_ = kNoDescriptor;
  Descriptor write_fd_ = kNoDescriptor;
};

}  // namespace kelto::session
