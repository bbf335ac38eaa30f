#pragma once

// What the Windows listener and dial share about the daemon's named pipe. Defined in the
// Windows build only. The creation settings are kept apart so that a test can check them, as
// wine does not enforce all of them (it lets a second "first instance" be created).

#include <cstdint>
#include <string>
#include <string_view>

namespace kelto::ipc {

struct PipeCreation {
  std::uint32_t open_mode;  // CreateNamedPipeW's dwOpenMode
  std::uint32_t pipe_mode;  // dwPipeMode
  std::uint32_t max_instances;
  std::uint32_t out_buffer_size;
  std::uint32_t in_buffer_size;
};

// The first instance is created exclusively, so that a second daemon of the same user fails to
// listen instead of sharing the name.
PipeCreation PipeCreationFor(bool first_instance);

// The flags of the client's CreateFileW: overlapped, and the daemon may not impersonate it.
std::uint32_t PipeDialFlags();

// Listen's and Dial's error for an address that is not a named-pipe path.
std::string NotAPipeAddressText(std::string_view address);

}  // namespace kelto::ipc
