#include <winsock2.h>

#include "agent/base/win32.h"
#include "agent/session/wakeup.h"

namespace kelto::session {
namespace {

Error SocketError(std::string_view call) {
  return Error::Wrap(call, win32::SystemError(static_cast<DWORD>(::WSAGetLastError())));
}

class Socket {
 public:
  explicit Socket(SOCKET socket) : socket_(socket) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
  }
  SOCKET get() const { return socket_; }
  SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }

 private:
  SOCKET socket_;
};

Socket LoopbackSocket() { return Socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)); }

sockaddr_in LocalAddress(SOCKET socket) {
  sockaddr_in address{};
  int size = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  return address;
}

}  // namespace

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

  Socket listener = LoopbackSocket();
  if (listener.get() == INVALID_SOCKET) return Fail(SocketError("socket"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(SocketError("bind"));
  }
  if (::listen(listener.get(), 1) != 0) return Fail(SocketError("listen"));
  address = LocalAddress(listener.get());

  Socket writer = LoopbackSocket();
  if (writer.get() == INVALID_SOCKET) return Fail(SocketError("socket"));
  if (::connect(writer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return Fail(SocketError("connect"));
  }
  const sockaddr_in writer_address = LocalAddress(writer.get());
  // Another local program may connect to the port first: only our own writer is taken.
  for (;;) {
    sockaddr_in peer{};
    int size = sizeof peer;
    Socket reader(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &size));
    if (reader.get() == INVALID_SOCKET) return Fail(SocketError("accept"));
    if (peer.sin_port != writer_address.sin_port) continue;
    // Neither end blocks: a full buffer already wakes the reader, and Drain stops at empty.
    u_long non_blocking = 1;
    ::ioctlsocket(reader.get(), FIONBIO, &non_blocking);
    ::ioctlsocket(writer.get(), FIONBIO, &non_blocking);
    cleanup.kept = true;
    return Wakeup(reader.release(), writer.release());
  }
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
