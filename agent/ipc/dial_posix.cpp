// The POSIX dial: a non-blocking connect to the daemon's Unix-domain socket.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "agent/base/limits.h"
#include "agent/ipc/dial.h"

namespace kelto::ipc {
namespace {

// Closes the descriptor unless it was handed on.
class FdGuard {
 public:
  // Takes a descriptor that may be negative when socket() failed; only a non-negative one is
  // closed.
  explicit FdGuard(int fd) : fd_(fd) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Hands the descriptor on and leaves -1 behind, so the destructor closes nothing.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

asio::awaitable<Result<Conn>> Dial(std::string address) {
  const auto fail = [&](std::string_view step, Error cause) {
    return Fail(fmt::format("dial unix {}", address), Error::Wrap(step, std::move(cause)));
  };
  // sun_path must also hold a terminating zero, so a path of exactly sizeof(sun_path) bytes is
  // already too long; the zero-initialised addr supplies that terminator.
  if (address.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return fail("connect", Error::FromErrno(ENAMETOOLONG));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, address.data(), address.size());

  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer retry(executor);
  // The deadline is fixed once, before the first attempt, so time spent in the retry waits counts
  // against it.
  const auto deadline = std::chrono::steady_clock::now() + limits::kIPCDialTimeout;
  for (;;) {
    // Non-blocking: a blocking connect would wait without limit while the backlog is full.
    FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) co_return fail("socket", Error::FromErrno(errno));
    // On a non-blocking Unix socket, a full backlog makes connect fail with EAGAIN instead of
    // waiting.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      Conn conn(executor);
      boost::system::error_code ec;
      conn.assign(asio::local::stream_protocol(), fd.get(), ec);
      if (ec) co_return fail("assign", Error::FromCode(ec));
      // Released only after assign succeeds; on an assign failure the guard still closes the
      // descriptor.
      fd.release();
      co_return std::move(conn);
    }
    if (errno != EAGAIN) co_return fail("connect", Error::FromErrno(errno));
    // Fails instead of starting a wait that would end past the deadline; each later attempt opens
    // a fresh socket, since the guard closes the old one.
    if (std::chrono::steady_clock::now() + limits::kIPCDialRetry > deadline) {
      co_return Fail("i/o timeout");
    }
    retry.expires_after(limits::kIPCDialRetry);
    co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kelto::ipc
