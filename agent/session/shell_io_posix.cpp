/*
 * POSIX versions of the socket calls declared in shell_io.h. Non-blocking send and receive results
 * are mapped to a Transfer, and the wait over several sockets is built on poll().
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agent/session/shell_io.h"

namespace kelto::session {
namespace {

// EINTR counts as would-block, so an interrupted call is retried by the caller's loop rather than
// failing the transfer.
bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

Transfer Outcome(ssize_t n) {
  if (n > 0) return {Transfer::kMoved, static_cast<std::size_t>(n)};
  if (n == 0) return {Transfer::kEnded};
  return {WouldBlock(errno) ? Transfer::kWouldBlock : Transfer::kFailed};
}

}  // namespace

void CloseDescriptor(Descriptor fd) {
  if (fd >= 0) ::close(fd);
}

void SetNonBlocking(Descriptor fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

Transfer SendSome(Descriptor fd, std::span<const char> bytes) {
  // A caller that went away fails the send rather than raising SIGPIPE.
  return Outcome(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
}

Transfer ReceiveSome(Descriptor fd, std::span<char> buffer) {
  return Outcome(::recv(fd, buffer.data(), buffer.size(), 0));
}

bool WaitForAny(std::span<Watch> watches) {
  std::vector<pollfd> fds;
  fds.reserve(watches.size());
  for (const Watch& watch : watches) {
    // poll() skips a negative descriptor.
    pollfd fd{watch.fd, 0, 0};
    if (watch.read) fd.events |= POLLIN;
    if (watch.write) fd.events |= POLLOUT;
    fds.push_back(fd);
  }
  // A timeout of -1 waits with no limit; a signal interrupting poll restarts it, and any other
  // error returns false.
  while (::poll(fds.data(), fds.size(), -1) < 0) {
    if (errno != EINTR) return false;
  }
  for (std::size_t i = 0; i < watches.size(); ++i) {
    watches[i].readable = (fds[i].revents & POLLIN) != 0;
    watches[i].writable = (fds[i].revents & POLLOUT) != 0;
    // Set whatever events were asked for, since poll reports hang-up, error and invalid descriptor
    // in every case.
    watches[i].broken = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  return true;
}

}  // namespace kelto::session
