#pragma once

// One JSON message on an IPC connection.

#include <boost/asio/awaitable.hpp>

#include "agent/ipc/conn.h"
#include "agent/ipc/read_value.h"
#include "agent/ipc/records.h"

namespace kelto::ipc {

// Writes `response` as compact JSON and one line feed. The text is made before the call
// returns, so the caller may drop `response` before awaiting a slow reader. A failed write is
// not reported: the peer has gone, and nobody can be told.
asio::awaitable<void> WriteResponse(Conn& conn, const Response& response);

}  // namespace kelto::ipc
