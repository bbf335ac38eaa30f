#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "agent/base/socket_pair.h"

namespace kelto::yamux {
class Stream;
}  // namespace kelto::yamux

namespace kelto::daemon {

// Copies bytes between a tunnel stream and a local socket whose other end a blocking library
// owns, in both directions, until both have ended. The end of the stream shuts the socket's
// sending side, so the library reads its end; the library closing its end closes the stream.
boost::asio::awaitable<void> BridgeStream(std::shared_ptr<yamux::Stream> stream,
                                          SocketPair::Socket socket);

}  // namespace kelto::daemon
