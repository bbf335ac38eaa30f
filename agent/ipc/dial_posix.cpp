#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "agent/ipc/transport.h"

namespace kelto::ipc {
namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kBusyRetry = std::chrono::milliseconds(10);

// Closes the descriptor unless it was handed on.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<Conn> Dial(asio::io_context& io, const std::string& address) {
  const auto fail = [&](std::string_view step, Error cause) {
    return Fail(fmt::format("dial unix {}", address), Error::Wrap(step, std::move(cause)));
  };
  if (address.size() >= sizeof(sockaddr_un::sun_path))
    return fail("connect", Error::FromErrno(ENAMETOOLONG));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());

  const auto deadline = std::chrono::steady_clock::now() + kDialTimeout;
  for (;;) {
    // Non-blocking: a blocking connect would wait without limit while the backlog is full.
    FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return fail("socket", Error::FromErrno(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      // Callers may use plain blocking reads and writes on the connection.
      const int flags = ::fcntl(fd.get(), F_GETFL);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        return fail("fcntl", Error::FromErrno(errno));
      }
      Conn conn(io);
      boost::system::error_code ec;
      conn.assign(asio::local::stream_protocol(), fd.get(), ec);
      if (ec) return fail("assign", Error::FromCode(ec));
      fd.release();
      return conn;
    }
    if (errno != EAGAIN) return fail("connect", Error::FromErrno(errno));
    if (std::chrono::steady_clock::now() + kBusyRetry > deadline) return Fail("i/o timeout");
    std::this_thread::sleep_for(kBusyRetry);
  }
}

}  // namespace kelto::ipc
