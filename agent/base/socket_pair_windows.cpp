#include <winsock2.h>
#include <ws2tcpip.h>

#include "agent/base/socket_pair.h"
#include "agent/base/win32.h"

namespace kelto {
namespace {

struct UniqueSocket {
  SOCKET s = INVALID_SOCKET;
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET socket) : s(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : s(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      Close();
      s = other.release();
    }
    return *this;
  }
  ~UniqueSocket() { Close(); }
  void Close() {
    if (s != INVALID_SOCKET) ::closesocket(std::exchange(s, INVALID_SOCKET));
  }
  SOCKET release() { return std::exchange(s, INVALID_SOCKET); }
};

std::unexpected<Error> SocketFailure() {
  return Fail("socketpair", win32::SystemError(static_cast<DWORD>(::WSAGetLastError())));
}

// Overlapped, so that Asio can drive it, and kept from child processes.
SOCKET NewTcpSocket() {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

// Windows has no socketpair: two loopback TCP sockets connected through a listener that lives
// only for this call. Winsock is started by the io_context behind `executor`.
Result<SocketPair> MakeSocketPair(const boost::asio::any_io_executor& executor) {
  UniqueSocket listener(NewTcpSocket());
  if (listener.s == INVALID_SOCKET) return SocketFailure();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (::bind(listener.s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.s, SOMAXCONN) != 0 ||
      ::getsockname(listener.s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return SocketFailure();
  }

  UniqueSocket connecting(NewTcpSocket());
  sockaddr_in connecting_address{};
  length = sizeof connecting_address;
  if (connecting.s == INVALID_SOCKET ||
      ::connect(connecting.s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(connecting.s, reinterpret_cast<sockaddr*>(&connecting_address), &length) != 0) {
    return SocketFailure();
  }

  // Any local process may connect to the listener too: only our own connection is taken.
  UniqueSocket accepted;
  for (;;) {
    sockaddr_in peer{};
    length = sizeof peer;
    accepted = UniqueSocket(::accept(listener.s, reinterpret_cast<sockaddr*>(&peer), &length));
    if (accepted.s == INVALID_SOCKET) return SocketFailure();
    if (SameEndpoint(peer, connecting_address)) break;
  }

  const boost::asio::generic::stream_protocol protocol(AF_INET, SOCK_STREAM);
  SocketPair pair{SocketPair::Socket(executor), SocketPair::Socket(executor)};
  boost::system::error_code error;
  pair.first.assign(protocol, connecting.s, error);
  if (error) return Fail("socketpair", Error::FromCode(error));
  connecting.release();
  pair.second.assign(protocol, accepted.s, error);
  if (error) return Fail("socketpair", Error::FromCode(error));
  accepted.release();
  return pair;
}

}  // namespace kelto
