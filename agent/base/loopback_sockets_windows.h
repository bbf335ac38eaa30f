#pragma once

// Windows has no socketpair: two loopback TCP sockets connected to each other stand in for it.
// For the Windows halves only.

#include <winsock2.h>

#include <utility>

#include "agent/base/error.h"

namespace kelto::win32 {

// A socket closed when the object goes.
class UniqueSocket {
 public:
  UniqueSocket() = default;
  explicit UniqueSocket(SOCKET socket) : socket_(socket) {}
  UniqueSocket(UniqueSocket&& other) noexcept : socket_(other.release()) {}
  UniqueSocket& operator=(UniqueSocket&& other) noexcept {
    if (this != &other) {
      Close();
      socket_ = other.release();
    }
    return *this;
  }
  ~UniqueSocket() { Close(); }

  SOCKET get() const { return socket_; }
  SOCKET release() { return std::exchange(socket_, INVALID_SOCKET); }
  void Close() {
    if (socket_ != INVALID_SOCKET) ::closesocket(release());
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
};

struct LoopbackSockets {
  UniqueSocket connecting;
  UniqueSocket accepted;
};

// Overlapped (Asio can drive them) and kept from child processes. Winsock must be started.
// Fails with the system's error.
Result<LoopbackSockets> ConnectLoopbackSockets();

}  // namespace kelto::win32
