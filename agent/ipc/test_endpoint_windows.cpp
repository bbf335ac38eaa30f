#include <atomic>
#include <stdexcept>

#include "agent/base/win32.h"
#include "agent/ipc/test_endpoint.h"

namespace kelto::ipc::test {

std::string FreshAddress(const kelto::test::TempDir&) {
  // Pipe names are machine-wide: the process id keeps concurrent test programs apart.
  static std::atomic<int> next = 0;
  return R"(\\.\pipe\kelto-test-)" + std::to_string(::GetCurrentProcessId()) + "-" +
         std::to_string(next++);
}

bool EndSending(Conn&) { return false; }

void ConnectPair(asio::io_context& io, Conn& conn, Conn& peer) {
  // Buffers large enough for the tests' synchronous writes, which no one reads at that moment.
  constexpr DWORD kBuffer = 1 << 20;
  kelto::test::TempDir unused;
  const std::wstring name = win32::Widen(FreshAddress(unused));
  win32::UniqueHandle server(::CreateNamedPipeW(name.c_str(),
                                                PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                                PIPE_TYPE_BYTE, 1, kBuffer, kBuffer, 0, nullptr));
  win32::UniqueHandle client(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
  if (!server || !client) throw std::runtime_error(win32::LastError().message());
  conn = Conn(io, client.release());
  peer = Conn(io, server.release());
}

std::string NobodyListensError(const std::string& address) {
  return "open " + address + ": " + win32::SystemError(ERROR_FILE_NOT_FOUND).message();
}

}  // namespace kelto::ipc::test
