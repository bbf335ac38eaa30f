// The POSIX listener: a Unix-domain socket file in the (owner-only) data directory.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "agent/ipc/server.h"

namespace kelto::ipc {
namespace {

using asio::local::stream_protocol;

// True when a socket file sits at `path` but nothing accepts on it any more: a daemon that
// ended without removing it. A live socket, or a file of another kind, is left alone.
bool IsStaleSocket(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Non-blocking, so a live daemon with a full backlog (EAGAIN) cannot stall us; it counts
  // as live.
  const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

// Holds an exclusive lock on a file beside the socket for as long as the listener lives, so
// that of two daemons starting at the same moment one always sees the other: without it, one
// could take the other's socket, between its bind and its listen, for a stale one. Returns the
// locked descriptor, -1 with errno set on failure.
int LockBeside(const std::string& path) {
  const int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno == EWOULDBLOCK ? EADDRINUSE : errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool PeerIsCurrentUser(Conn& conn) {
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(conn.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
    return false;
  }
  return peer.uid == ::geteuid();
}

}  // namespace

struct Listener::Impl {
  stream_protocol::acceptor acceptor;
  std::string path;  // empty once the file was released
  dev_t device;
  ino_t inode;
  int lock_fd;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;

Listener::~Listener() {
  if (impl_) Close();
}

asio::awaitable<Result<Conn>> Listener::Accept() {
  for (;;) {
    auto [ec, conn] = co_await impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Fail(Error::FromCode(ec));
    if (PeerIsCurrentUser(conn)) co_return std::move(conn);
    // Another user reached the socket: the connection closes as `conn` goes out of scope.
  }
}

void Listener::Close() {
  if (!impl_->path.empty()) {
    // Removed before closing, and only if it is still our file: a newer daemon may have
    // replaced it.
    struct stat info {};
    if (::lstat(impl_->path.c_str(), &info) == 0 && info.st_dev == impl_->device &&
        info.st_ino == impl_->inode) {
      ::unlink(impl_->path.c_str());
    }
    impl_->path.clear();
  }
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  if (impl_->lock_fd >= 0) ::close(std::exchange(impl_->lock_fd, -1));
}

bool IsTemporaryAcceptFailure(const Error& error) {
  const std::error_code code = error.code();
  if (code.category() != std::system_category()) return false;
  switch (code.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
      return true;
    default:
      return false;
  }
}

Result<Listener> Listen(asio::any_io_executor executor, const std::string& address) {
  const auto fail = [&](std::string_view step, Error cause) {
    return Fail(fmt::format("ipc: listen on {}", address), Error::Wrap(step, std::move(cause)));
  };
  if (address.size() >= sizeof(sockaddr_un::sun_path)) {
    return fail("bind", Error::FromErrno(ENAMETOOLONG));
  }
  const int lock_fd = LockBeside(address);
  if (lock_fd < 0) return fail("bind", Error::FromErrno(errno));
  const auto unlock = [&](std::string_view step, Error cause) {
    ::close(lock_fd);
    return fail(step, std::move(cause));
  };
  const stream_protocol::endpoint endpoint(address);
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return unlock("socket", Error::FromCode(ec));
  acceptor.bind(endpoint, ec);
  if (ec == asio::error::address_in_use && IsStaleSocket(address)) {
    ::unlink(address.c_str());
    acceptor.bind(endpoint, ec);
  }
  if (ec) return unlock("bind", Error::FromCode(ec));

  // Nobody can connect before listen(), so the file is never open to others.
  const auto release = [&](std::string_view step, Error cause) {
    ::unlink(address.c_str());
    return unlock(step, std::move(cause));
  };
  struct stat info {};
  if (::chmod(address.c_str(), 0600) != 0) return release("chmod", Error::FromErrno(errno));
  if (::lstat(address.c_str(), &info) != 0) return release("stat", Error::FromErrno(errno));
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return release("listen", Error::FromCode(ec));
  return Listener(std::make_unique<Listener::Impl>(
      Listener::Impl{std::move(acceptor), address, info.st_dev, info.st_ino, lock_fd}));
}

void Shutdown(Conn& conn) {
  boost::system::error_code ignored;
  conn.shutdown(Conn::shutdown_both, ignored);
}

}  // namespace kelto::ipc
