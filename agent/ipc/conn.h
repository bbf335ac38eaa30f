#pragma once

// The IPC connection type of this platform. Everything but the listener and the dial is
// written against ipc::Conn.

#include "agent/base/platform.h"

namespace kelto::ipc {

namespace asio = boost::asio;

// A full-duplex byte stream between a client and the daemon.
using Conn = IpcStream;

// Ends both directions of `conn` without closing it: a thread blocked on it returns, and its
// handle cannot be reused by another open while that thread still holds it.
void Shutdown(Conn& conn);

}  // namespace kelto::ipc
