#include <atomic>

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

std::string NobodyListensError(const std::string& address) {
  return "open " + address + ": " + win32::SystemError(ERROR_FILE_NOT_FOUND).message();
}

}  // namespace kelto::ipc::test
