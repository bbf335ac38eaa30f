/*
 * POSIX Wakeup on a pipe whose ends are non-blocking and close-on-exec: Signal writes one byte to
 * the write end, and Drain reads the read end until a read returns no data, so the next poll
 * sleeps again.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "agent/session/wakeup.h"

namespace kelto::session {

Result<Wakeup> Wakeup::Create() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail("pipe", Error::FromErrno(errno));
  return Wakeup(fds[0], fds[1]);
}

Wakeup::Wakeup(Wakeup&& other) noexcept : read_fd_(other.read_fd_), write_fd_(other.write_fd_) {
  other.read_fd_ = other.write_fd_ = -1;
}

Wakeup::~Wakeup() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void Wakeup::Signal() {
  const char byte = 0;
  // A full pipe already wakes the reader.
  (void)!::write(write_fd_, &byte, 1);
}

void Wakeup::Drain() {
  char bytes[64];
  while (::read(read_fd_, bytes, sizeof bytes) > 0) {
  }
}

}  // namespace kelto::session
