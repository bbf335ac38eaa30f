#include <winsock2.h>

#include "agent/base/loopback_sockets_windows.h"
#include "agent/base/win32.h"
#include "agent/session/wakeup.h"

namespace kelto::session {

// Windows pipes cannot be waited on with WSAPoll, so the wakeup is a connected pair of
// loopback sockets.
Result<Wakeup> Wakeup::Create() {
  WSADATA data;
  if (const int failure = ::WSAStartup(MAKEWORD(2, 2), &data); failure != 0) {
    return Fail("WSAStartup", win32::SystemError(static_cast<DWORD>(failure)));
  }
  // Winsock stays up while the sockets live: the destructor ends this use of it.
  struct CleanupUnlessKept {
    bool kept = false;
    ~CleanupUnlessKept() {
      if (!kept) ::WSACleanup();
    }
  } cleanup;

  Result<win32::LoopbackSockets> sockets = win32::ConnectLoopbackSockets();
  if (!sockets) return Fail("socketpair", sockets.error());
  // Neither end blocks: a full buffer already wakes the reader, and Drain stops at empty.
  u_long non_blocking = 1;
  ::ioctlsocket(sockets->accepted.get(), FIONBIO, &non_blocking);
  ::ioctlsocket(sockets->connecting.get(), FIONBIO, &non_blocking);
  cleanup.kept = true;
  return Wakeup(sockets->accepted.release(), sockets->connecting.release());
}

Wakeup::Wakeup(Wakeup&& other) noexcept : read_fd_(other.read_fd_), write_fd_(other.write_fd_) {
  other.read_fd_ = other.write_fd_ = kNoDescriptor;
}

Wakeup::~Wakeup() {
  if (read_fd_ == kNoDescriptor) return;  // moved from
  ::closesocket(read_fd_);
  ::closesocket(write_fd_);
  ::WSACleanup();
}

void Wakeup::Signal() {
  const char byte = 0;
  ::send(write_fd_, &byte, 1, 0);
}

void Wakeup::Drain() {
  char bytes[64];
  while (::recv(read_fd_, bytes, sizeof bytes, 0) > 0) {
  }
}

}  // namespace kelto::session
