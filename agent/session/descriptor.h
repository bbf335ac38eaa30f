#pragma once

// A socket as the system names it for the shell's thread: an int on POSIX, a SOCKET on Windows.
// libssh's own name for it, as libssh takes the transport in this form.

#include <libssh/libssh.h>

namespace kelto::session {

using Descriptor = socket_t;
// -1 on POSIX, INVALID_SOCKET on Windows.
inline constexpr Descriptor kNoDescriptor = static_cast<Descriptor>(-1);

}  // namespace kelto::session
