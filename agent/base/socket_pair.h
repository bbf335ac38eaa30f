#pragma once

// A connected pair of stream sockets, to bridge a library that wants a socket of its own (a
// libssh session) to a coroutine on the I/O thread. The Windows half connects two loopback
// sockets, as Windows has no socketpair.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "agent/base/error.h"

namespace kelto {

struct SocketPair {
  using Socket = boost::asio::generic::stream_protocol::socket;
  // Both bound to the executor given. The blocking side takes its end's descriptor with
  // release() (or uses native_handle() while the socket lives).
  Socket first;
  Socket second;
};

Result<SocketPair> MakeSocketPair(const boost::asio::any_io_executor& executor);

}  // namespace kelto
