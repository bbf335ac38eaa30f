#pragma once

// The client's end of the IPC channel.

#include <boost/asio/awaitable.hpp>
#include <string>

#include "agent/base/error.h"
#include "agent/ipc/conn.h"

namespace kelto::ipc {

// Connects to the daemon at `address`; the connection uses the awaiting coroutine's executor.
// While the daemon's backlog is full it retries every 10 ms for up to 5 s, then fails with
// "i/o timeout"; other failures come at once ("dial unix %s: %w").
asio::awaitable<Result<Conn>> Dial(std::string address);

}  // namespace kelto::ipc
