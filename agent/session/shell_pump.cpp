#include <algorithm>
#include <array>
#include <vector>

#include "agent/base/limits.h"
#include "agent/session/shell_io.h"

namespace kelto::session {
namespace {

// Unsent bytes of one direction.
struct Pending {
  std::vector<char> bytes = std::vector<char>(limits::kShellChunkBytes);
  std::size_t begin = 0;
  std::size_t end = 0;
  bool empty() const { return begin == end; }
  std::span<const char> unsent() const { return {bytes.data() + begin, end - begin}; }
};

}  // namespace

void WaitForSession(ssh_session session) {
  Watch watch{.fd = ssh_get_fd(session), .read = true};
  watch.write = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
  WaitForAny(std::span(&watch, 1));
}

void PumpShell(ssh_session session, ssh_channel channel, Descriptor terminal, ShellCore& core) {
  SetNonBlocking(terminal);
  Pending output;  // from the channel, for the terminal
  Pending input;   // from the terminal, for the channel
  // The channel has nothing more to give: its end, or the connection's.
  bool remote_done = false;
  // libssh's socket hung up: waiting would report it forever; libssh finds out on its next read.
  bool socket_gone = false;
  const auto send_window_change = [&](int cols, int rows) -> Status {
    if (ssh_channel_change_pty_size(channel, cols, rows) != SSH_OK) {
      return Fail("session: window-change", Error(ssh_get_error(session)));
    }
    return {};
  };

  while (!core.close_requested()) {
    core.ServeResizes(send_window_change);
    bool moved = false;

    if (output.empty() && !remote_done) {
      const int n = ssh_channel_read_nonblocking(
          channel, output.bytes.data(), static_cast<std::uint32_t>(output.bytes.size()), 0);
      if (n > 0) {
        output.begin = 0;
        output.end = static_cast<std::size_t>(n);
        moved = true;
      } else if (n < 0 || ssh_channel_is_closed(channel)) {
        remote_done = true;
      }
    }
    if (!output.empty()) {
      const Transfer sent = SendSome(terminal, output.unsent());
      if (sent.outcome == Transfer::kMoved) {
        output.begin += sent.bytes;
        moved = true;
      } else if (sent.outcome != Transfer::kWouldBlock) {
        return;  // the caller is gone
      }
    }
    if (remote_done && output.empty()) return;

    if (input.empty() && !remote_done) {
      const Transfer received = ReceiveSome(terminal, input.bytes);
      if (received.outcome == Transfer::kMoved) {
        input.begin = 0;
        input.end = received.bytes;
        moved = true;
      } else if (received.outcome != Transfer::kWouldBlock) {
        return;  // the caller closed its end
      }
    }
    // Only what the peer's window takes: the rest waits for its window to open.
    const std::uint32_t window = remote_done ? 0 : ssh_channel_window_size(channel);
    if (!input.empty() && window > 0) {
      const std::span<const char> unsent = input.unsent();
      const int n = ssh_channel_write(
          channel, unsent.data(),
          static_cast<std::uint32_t>(std::min<std::size_t>(unsent.size(), window)));
      if (n > 0) {
        input.begin += static_cast<std::size_t>(n);
        moved = true;
      } else if (n < 0) {
        remote_done = true;
      }
    }
    if (moved) continue;
    // libssh may hold output that it read while doing something else; waiting would not see it.
    if (output.empty() && !remote_done && ssh_channel_poll(channel, 0) != 0) continue;

    // libssh's socket is read only while the terminal takes output: the peer's window then
    // holds back what the terminal cannot take yet.
    std::array<Watch, 3> watches = {Watch{.fd = ssh_get_fd(session)}, Watch{.fd = terminal},
                                    Watch{.fd = core.wakeup().fd(), .read = true}};
    Watch& socket = watches[0];
    Watch& from_caller = watches[1];
    Watch& wakeup = watches[2];
    if (!remote_done && !socket_gone) {
      socket.read = output.empty();
      socket.write = (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) != 0;
    } else {
      socket.fd = kNoDescriptor;
    }
    from_caller.write = !output.empty();
    from_caller.read = input.empty() && !remote_done;
    if (!WaitForAny(watches)) return;
    if (socket.broken) socket_gone = true;
    if (socket.writable && ssh_blocking_flush(session, 0) == SSH_ERROR) remote_done = true;
    // Reads libssh's socket: standard error is discarded as it comes, so its buffer is empty and
    // this polls the socket rather than a buffer.
    if (socket.readable && ssh_channel_poll(channel, 1) == SSH_ERROR) remote_done = true;
    if (from_caller.broken && !from_caller.readable) return;
    if (wakeup.readable || wakeup.broken) core.wakeup().Drain();
  }
}

}  // namespace kelto::session
