#pragma once

// What the IPC tests need to know of the platform's transport.

#include <boost/asio/io_context.hpp>
#include <string>

#include "agent/ipc/conn.h"
#include "tests/support/temp_dir.h"

namespace kelto::ipc::test {

// An address nobody listens on yet: a socket file in `dir`, or a pipe name of its own.
std::string FreshAddress(const kelto::test::TempDir& dir);

// Ends what the client sends and keeps what it receives; false where the transport cannot (a
// named pipe has no half-close).
bool EndSending(Conn& conn);

// Connects `conn` and `peer` to each other; both are bound to `io`.
void ConnectPair(asio::io_context& io, Conn& conn, Conn& peer);

// Dial's error for an address that nobody listens on.
std::string NobodyListensError(const std::string& address);

}  // namespace kelto::ipc::test
