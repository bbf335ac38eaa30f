// The Windows dial: opens the client end of the daemon's named pipe.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

#include "agent/base/limits.h"
#include "agent/base/win32.h"
#include "agent/ipc/address.h"
#include "agent/ipc/dial.h"
#include "agent/ipc/named_pipe.h"

namespace kelto::ipc {

asio::awaitable<Result<Conn>> Dial(std::string address) {
  // Checked first, so a Unix socket path fails with the fixed explanatory text rather than an open
  // error.
  if (!IsPipeAddress(address)) co_return Fail(NotAPipeAddressText(address));
  const std::wstring name = win32::Widen(address);
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer retry(executor);
  const auto deadline = std::chrono::steady_clock::now() + limits::kIPCDialTimeout;
  for (;;) {
    // Share mode 0 and OPEN_EXISTING: only an already created pipe instance is opened; the
    // overlapped flag in PipeDialFlags lets asio drive the handle.
    win32::UniqueHandle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                           OPEN_EXISTING, PipeDialFlags(), nullptr));
    if (pipe) {
      Conn conn(executor);
      boost::system::error_code ec;
      conn.assign(pipe.get(), ec);
      if (ec) co_return Fail("open " + address, Error::FromCode(ec));
      // Released only after assign succeeds, so a failed assign still closes the handle.
      pipe.release();
      co_return std::move(conn);
    }
    // Every instance is taken by a client that the daemon has not accepted yet.
    const DWORD error = ::GetLastError();
    // Only a busy pipe is retried; any other error, such as a pipe that does not exist, fails at
    // once.
    if (error != ERROR_PIPE_BUSY) co_return Fail("open " + address, win32::SystemError(error));
    // Same deadline rule as the POSIX dial: no wait is started that would end after the deadline.
    if (std::chrono::steady_clock::now() + limits::kIPCDialRetry > deadline) {
      co_return Fail("i/o timeout");
    }
    retry.expires_after(limits::kIPCDialRetry);
    co_await retry.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace kelto::ipc
