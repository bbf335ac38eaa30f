/*
 * Supplies what the Windows listener and dial share about the named pipe: creation settings that
 * differ only in whether the first instance is exclusive, the client's open flags, and the error
 * text for an address that is not a pipe path.
 */
#include "agent/base/quote.h"
#include "agent/base/win32.h"
#include "agent/ipc/named_pipe.h"

namespace kelto::ipc {

PipeCreation PipeCreationFor(bool first_instance) {
  return PipeCreation{
      .open_mode = static_cast<std::uint32_t>(PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                                              (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0)),
      .pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      .max_instances = PIPE_UNLIMITED_INSTANCES,
      .out_buffer_size = 0,  // the system's default
      .in_buffer_size = 0,
  };
}

std::uint32_t PipeDialFlags() {
  // SECURITY_ANONYMOUS takes effect only because SECURITY_SQOS_PRESENT is also set.
  return FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS;
}

std::string NotAPipeAddressText(std::string_view address) {
  return R"(ipc: on Windows the IPC address must be a named pipe path like \\.\pipe\name, got )" +
         quote::Go(address);
}

}  // namespace kelto::ipc
