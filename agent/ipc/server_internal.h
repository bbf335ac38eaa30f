#pragma once

#include <boost/asio/awaitable.hpp>

#include "agent/ipc/transport.h"

namespace kelto::ipc {

// Reads one request from `conn` and hands it to `handler`, or answers a malformed request with
// the fixed error; closes `conn` afterwards.
asio::awaitable<void> handleConn(Conn conn, Handler handler);

}  // namespace kelto::ipc
