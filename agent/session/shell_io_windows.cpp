/*
 * Winsock versions of the socket calls declared in shell_io.h. They use send, recv and WSAPoll,
 * and give the same Transfer and Watch results as the POSIX code.
 */
#include <winsock2.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "agent/session/shell_io.h"

namespace kelto::session {
namespace {

Transfer Outcome(int n) {
  if (n > 0) return {Transfer::kMoved, static_cast<std::size_t>(n)};
  if (n == 0) return {Transfer::kEnded};
  // Only WSAEWOULDBLOCK is retried; any other error is kFailed.
  return {::WSAGetLastError() == WSAEWOULDBLOCK ? Transfer::kWouldBlock : Transfer::kFailed};
}

// Winsock takes an int length, so a span longer than INT_MAX is cut to INT_MAX bytes and the rest
// is moved on a later call. For example, a 3 GiB span moves at most 2147483647 bytes per call.
int ChunkSize(std::size_t size) { return static_cast<int>(std::min<std::size_t>(size, INT_MAX)); }

}  // namespace

void CloseDescriptor(Descriptor fd) {
  if (fd != INVALID_SOCKET) ::closesocket(fd);
}

void SetNonBlocking(Descriptor fd) {
  u_long non_blocking = 1;
  ::ioctlsocket(fd, FIONBIO, &non_blocking);
}

// Windows raises no signal for a peer that went away: the send just fails.
Transfer SendSome(Descriptor fd, std::span<const char> bytes) {
  return Outcome(::send(fd, bytes.data(), ChunkSize(bytes.size()), 0));
}

Transfer ReceiveSome(Descriptor fd, std::span<char> buffer) {
  return Outcome(::recv(fd, buffer.data(), ChunkSize(buffer.size()), 0));
}

bool WaitForAny(std::span<Watch> watches) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(watches.size());
  for (const Watch& watch : watches) {
    // WSAPoll skips INVALID_SOCKET, and refuses an event it does not know (only these two).
    WSAPOLLFD fd{watch.fd, 0, 0};
    if (watch.read) fd.events |= POLLRDNORM;
    if (watch.write) fd.events |= POLLWRNORM;
    fds.push_back(fd);
  }
  // Unlike the POSIX wait, a failed WSAPoll is not retried; a timeout of -1 waits with no limit.
  if (::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), -1) == SOCKET_ERROR) return false;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    watches[i].readable = (fds[i].revents & POLLRDNORM) != 0;
    watches[i].writable = (fds[i].revents & POLLWRNORM) != 0;
    watches[i].broken = (fds[i].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  return true;
}

}  // namespace kelto::session
