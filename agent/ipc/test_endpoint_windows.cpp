#include <atomic>
#include <stdexcept>
#include <utility>

#include "agent/base/win32.h"
#include "agent/ipc/dial.h"
#include "agent/ipc/server.h"
#include "agent/ipc/test_endpoint.h"
#include "agent/ipc/test_run.h"

namespace kelto::ipc::test {

std::string FreshAddress(const kelto::test::TempDir&) {
  // Pipe names are machine-wide: the process id keeps concurrent test programs apart.
  static std::atomic<int> next = 0;
  return R"(\\.\pipe\kelto-test-)" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(next++);
}

bool EndSending(Conn&) { return false; }

void ConnectPair(asio::io_context& io, Conn& conn, Conn& peer) {
  kelto::test::TempDir unused;
  const std::string address = FreshAddress(unused);
  auto listener = Listen(io.get_executor(), address);
  if (!listener) throw std::runtime_error(listener.error().message());
  // The listener's waiting instance takes the dial before any accept.
  auto dialled = RunToEnd(io, Dial(address));
  if (!dialled) throw std::runtime_error(dialled.error().message());
  auto accepted = RunToEnd(io, listener->Accept());
  if (!accepted) throw std::runtime_error(accepted.error().message());
  conn = std::move(*dialled);
  peer = std::move(*accepted);
}

std::string NobodyListensError(const std::string& address) {
  return "open " + address + ": " + win32::SystemError(ERROR_FILE_NOT_FOUND).message();
}

}  // namespace kelto::ipc::test
