#pragma once

// The shell's thread: waiting on libssh's socket, and moving bytes between the terminal socket
// and the channel. The loop is the same everywhere; the socket calls under it are the
// platform's (shell_io_posix.cpp, shell_io_windows.cpp).

#include <libssh/libssh.h>

#include <cstddef>
#include <span>

#include "agent/session/descriptor.h"
#include "agent/session/shell_core.h"

namespace kelto::session {

// Sleeps until libssh's socket is ready for what libssh waits for (a non-blocking call that
// returned "again" will then make progress).
void WaitForSession(ssh_session session);

// Moves bytes both ways between `terminal` (the thread's end of the terminal socket) and the
// channel, serving the core's requests, until the channel ends and its last output is delivered,
// the terminal's other end goes, or Close is asked for. The channel's standard error must already
// be discarded (it shares the channel's window and would stall it otherwise).
void PumpShell(ssh_session session, ssh_channel channel, Descriptor terminal, ShellCore& core);

// The platform's socket calls.

void CloseDescriptor(Descriptor fd);
void SetNonBlocking(Descriptor fd);

struct Transfer {
  enum Outcome { kMoved, kWouldBlock, kEnded, kFailed };
  Outcome outcome;
  std::size_t bytes = 0;
};
// One non-blocking send or receive; the end of the peer's sending is kEnded.
Transfer SendSome(Descriptor fd, std::span<const char> bytes);
Transfer ReceiveSome(Descriptor fd, std::span<char> buffer);

// A socket to wait on, and what it turned out to be. One with kNoDescriptor is left out.
struct Watch {
  Descriptor fd = kNoDescriptor;
  bool read = false;
  bool write = false;
  bool readable = false;
  bool writable = false;
  // Hung up, failed or not a socket; reported whatever was asked for.
  bool broken = false;
};
// Sleeps until one of `watches` has something to report; false when waiting itself fails.
bool WaitForAny(std::span<Watch> watches);

}  // namespace kelto::session
