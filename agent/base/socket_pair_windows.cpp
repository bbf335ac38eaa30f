/*
 * Builds the Windows pair from two TCP sockets connected over loopback. ConnectLoopbackSockets
 * binds a listener to a system-chosen loopback port and connects a new socket to it. It then
 * accepts connections until the peer matches the connecting socket's own address. MakeSocketPair
 * hands both sockets to asio, and the listener closes when ConnectLoopbackSockets returns.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "agent/base/loopback_sockets_windows.h"
#include "agent/base/socket_pair.h"
#include "agent/base/win32.h"

namespace kelto {
namespace {

std::unexpected<Error> SocketFailure() {
  return Fail(win32::SystemError(static_cast<DWORD>(::WSAGetLastError())));
}

SOCKET NewTcpSocket() {
  // The sockets are overlapped so that asio can drive them, and WSA_FLAG_NO_HANDLE_INHERIT keeps
  // them out of child processes.
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool SameEndpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

}  // namespace

namespace win32 {

// Connected through a listener that lives only for this call.
Result<LoopbackSockets> ConnectLoopbackSockets() {
  UniqueSocket listener(NewTcpSocket());
  if (listener.get() == INVALID_SOCKET) return SocketFailure();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // sin_port is still 0 from the zero initialisation, so bind takes a free port, and getsockname
  // writes the chosen port back into address for connect to use.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), SOMAXCONN) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return SocketFailure();
  }

  LoopbackSockets sockets{.connecting = UniqueSocket(NewTcpSocket()), .accepted = UniqueSocket()};
  sockaddr_in connecting_address{};
  length = sizeof connecting_address;
  // connecting_address gets the connecting socket's local address and port, which the accepted
  // peer must match.
  if (sockets.connecting.get() == INVALID_SOCKET ||
      ::connect(sockets.connecting.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      ::getsockname(sockets.connecting.get(), reinterpret_cast<sockaddr*>(&connecting_address),
                    &length) != 0) {
    return SocketFailure();
  }

  // Any local process may connect to the listener too: only our own connection is taken.
  for (;;) {
    sockaddr_in peer{};
    length = sizeof peer;
    // Assigning closes the connection accepted on the previous pass, which belonged to some other
    // process.
    sockets.accepted =
        UniqueSocket(::accept(listener.get(), reinterpret_cast<sockaddr*>(&peer), &length));
    if (sockets.accepted.get() == INVALID_SOCKET) return SocketFailure();
    // Both sides hold port and address in network byte order as the system filled them in, so they
    // compare without conversion.
    if (SameEndpoint(peer, connecting_address)) return sockets;
  }
}

}  // namespace win32

// Winsock is started by the io_context behind `executor`.
Result<SocketPair> MakeSocketPair(const boost::asio::any_io_executor& executor) {
  Result<win32::LoopbackSockets> sockets = win32::ConnectLoopbackSockets();
  if (!sockets) return Fail("socketpair", sockets.error());

  const boost::asio::generic::stream_protocol protocol(AF_INET, SOCK_STREAM);
  SocketPair pair{SocketPair::Socket(executor), SocketPair::Socket(executor)};
  boost::system::error_code error;
  pair.first.assign(protocol, sockets->connecting.get(), error);
  if (error) return Fail("socketpair", Error::FromCode(error));
  // release happens only after assign succeeds, so on an earlier failure UniqueSocket still closes
  // the socket; after it, the asio socket owns it.
  sockets->connecting.release();
  pair.second.assign(protocol, sockets->accepted.get(), error);
  if (error) return Fail("socketpair", Error::FromCode(error));
  sockets->accepted.release();
  return pair;
}

}  // namespace kelto
