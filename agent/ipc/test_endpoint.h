#pragma once

// What the IPC tests need to know of the platform's transport.

#include <string>

#include "agent/ipc/conn.h"
#include "tests/support/temp_dir.h"

namespace kelto::ipc::test {

// An address nobody listens on yet: a socket file in `dir`, or a pipe name of its own.
std::string FreshAddress(const kelto::test::TempDir& dir);

// Ends what the client sends and keeps what it receives; false where the transport cannot (a
// named pipe has no half-close).
bool EndSending(Conn& conn);

// Dial's error for an address that nobody listens on.
std::string NobodyListensError(const std::string& address);

}  // namespace kelto::ipc::test
