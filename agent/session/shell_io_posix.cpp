#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
  char* data() { return bytes.data() + begin; }
  std::size_t size() const { return end - begin; }
};

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

void WaitForSession(ssh_session session) {
  pollfd fd{ssh_get_fd(session), POLLIN, 0};
  if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) fd.events |= POLLOUT;
  while (::poll(&fd, 1, -1) < 0 && errno == EINTR) {
  }
}

void PumpShell(ssh_session session, ssh_channel channel, int terminal, ShellCore& core) {
  ::fcntl(terminal, F_SETFL, ::fcntl(terminal, F_GETFL) | O_NONBLOCK);
  Pending output;  // from the channel, for the terminal
  Pending input;   // from the terminal, for the channel
  // The channel has nothing more to give: its end, or the connection's.
  bool remote_done = false;
  // libssh's socket hung up: poll() would report it forever; libssh finds out on its next read.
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
      const ssize_t n = ::send(terminal, output.data(), output.size(), MSG_NOSIGNAL);
      if (n > 0) {
        output.begin += static_cast<std::size_t>(n);
        moved = true;
      } else if (!WouldBlock(errno)) {
        return;  // the caller is gone
      }
    }
    if (remote_done && output.empty()) return;

    if (input.empty() && !remote_done) {
      const ssize_t n = ::recv(terminal, input.bytes.data(), input.bytes.size(), 0);
      if (n == 0) return;  // the caller closed its end
      if (n > 0) {
        input.begin = 0;
        input.end = static_cast<std::size_t>(n);
        moved = true;
      } else if (!WouldBlock(errno)) {
        return;
      }
    }
    // Only what the peer's window takes: the rest waits for its window to open.
    const std::uint32_t window = remote_done ? 0 : ssh_channel_window_size(channel);
    if (!input.empty() && window > 0) {
      const int n = ssh_channel_write(
          channel, input.data(),
          static_cast<std::uint32_t>(std::min<std::size_t>(input.size(), window)));
      if (n > 0) {
        input.begin += static_cast<std::size_t>(n);
        moved = true;
      } else if (n < 0) {
        remote_done = true;
      }
    }
    if (moved) continue;
    // libssh may hold output that it read while doing something else; poll() would not see it.
    if (output.empty() && !remote_done && ssh_channel_poll(channel, 0) != 0) continue;

    // libssh's socket is read only while the terminal takes output: the peer's window then
    // holds back what the terminal cannot take yet.
    pollfd fds[3] = {
        {ssh_get_fd(session), 0, 0}, {terminal, 0, 0}, {core.wakeup().fd(), POLLIN, 0}};
    if (!remote_done && !socket_gone) {
      if (output.empty()) fds[0].events |= POLLIN;
      if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING) fds[0].events |= POLLOUT;
    } else {
      fds[0].fd = -1;
    }
    if (!output.empty()) fds[1].events |= POLLOUT;
    if (input.empty() && !remote_done) fds[1].events |= POLLIN;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) socket_gone = true;
    if ((fds[0].revents & POLLOUT) != 0 && ssh_blocking_flush(session, 0) == SSH_ERROR) {
      remote_done = true;
    }
    // Reads libssh's socket: standard error is discarded as it comes, so its buffer is empty and
    // this polls the socket rather than a buffer.
    if ((fds[0].revents & POLLIN) != 0 && ssh_channel_poll(channel, 1) == SSH_ERROR) {
      remote_done = true;
    }
    if ((fds[1].revents & (POLLERR | POLLHUP)) != 0 && (fds[1].revents & POLLIN) == 0) return;
    if (fds[2].revents != 0) core.wakeup().Drain();
  }
}

void CloseDescriptor(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace kelto::session
