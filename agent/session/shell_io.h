#pragma once

// The platform half of a shell's thread: waiting on libssh's socket, and moving bytes between the
// terminal socket and the channel.

#include <libssh/libssh.h>

#include "agent/session/shell_core.h"

namespace kelto::session {

// Sleeps until libssh's socket is ready for what libssh waits for (a non-blocking call that
// returned "again" will then make progress).
void WaitForSession(ssh_session session);

// Moves bytes both ways between `terminal` (the thread's end of the terminal socket) and the
// channel, serving the core's requests, until the channel ends and its last output is delivered,
// the terminal's other end goes, or Close is asked for. The channel's standard error must already
// be discarded (it shares the channel's window and would stall it otherwise).
void PumpShell(ssh_session session, ssh_channel channel, int terminal, ShellCore& core);

void CloseDescriptor(int fd);

}  // namespace kelto::session
