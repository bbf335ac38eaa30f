#pragma once

// The browser terminal's requests to the local daemon: one new IPC connection per request.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "agent/base/error.h"
#include "agent/base/limits.h"
#include "agent/ipc/conn.h"
#include "agent/ipc/records.h"
#include "agent/webui/records.h"

namespace kelto::webui {

namespace asio = boost::asio;

// Opens a new IPC connection to the daemon on the awaiting coroutine's executor.
using IPCDial = std::function<asio::awaitable<Result<ipc::Conn>>()>;

// Sends `request` on a connection of its own and reads the daemon's answer. Writing and reading
// together must end within `deadline` ("i/o timeout"); the connection is closed on every path.
asio::awaitable<Result<ipc::Response>> ipcCall(
    IPCDial dial, ipc::Request request,
    std::chrono::steady_clock::duration deadline = limits::kWebUIIPCTimeout);

// The daemon as the page shows it; a daemon out of reach is a state, not a failure.
asio::awaitable<AgentInfo> agentStatus(IPCDial dial);

}  // namespace kelto::webui
