/*
 * Makes the pair with one socketpair call and hands each descriptor to an asio socket bound to the
 * executor.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "agent/base/socket_pair.h"

namespace kelto {

Result<SocketPair> MakeSocketPair(const boost::asio::any_io_executor& executor) {
  int fds[2];
  // SOCK_CLOEXEC keeps both descriptors from passing to programs this process executes.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return Fail("socketpair", Error::FromErrno(errno));
  }
  const boost::asio::generic::stream_protocol protocol(AF_UNIX, SOCK_STREAM);
  SocketPair pair{SocketPair::Socket(executor), SocketPair::Socket(executor)};
  boost::system::error_code error;
  pair.first.assign(protocol, fds[0], error);
  if (error) {
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail("socketpair", Error::FromCode(error));
  }
  pair.second.assign(protocol, fds[1], error);
  // By now fds[0] belongs to pair.first and is closed along with pair, so only fds[1] is closed
  // here.
  if (error) {
    ::close(fds[1]);
    return Fail("socketpair", Error::FromCode(error));
  }
  return pair;
}

}  // namespace kelto
