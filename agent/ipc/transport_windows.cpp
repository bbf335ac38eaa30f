// The Windows listener: instances of one named pipe, each connected to one client through an
// overlapped ConnectNamedPipe.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/overlapped_ptr.hpp>
#include <optional>
#include <utility>

#include "agent/base/current_user.h"
#include "agent/base/win32.h"
#include "agent/ipc/address.h"
#include "agent/ipc/named_pipe.h"
#include "agent/ipc/server.h"

namespace kelto::ipc {
namespace {

Error FromAsio(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) {
    return win32::SystemError(static_cast<DWORD>(ec.value()));
  }
  return Error::FromCode(ec);
}

// Waits until a client connects to `pipe`; a client that is already there counts at once.
asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> connectClient(Conn& pipe) {
  auto initiate = [&pipe](auto handler) {
    asio::windows::overlapped_ptr overlapped(pipe.get_executor(), std::move(handler));
    const BOOL connected = ::ConnectNamedPipe(pipe.native_handle(), overlapped.get());
    const DWORD error = connected ? ERROR_SUCCESS : ::GetLastError();
    if (connected || error == ERROR_IO_PENDING) {
      overlapped.release();  // the completion port reports the outcome
    } else if (error == ERROR_PIPE_CONNECTED) {
      overlapped.complete(boost::system::error_code(), 0);
    } else {
      overlapped.complete(
          boost::system::error_code(static_cast<int>(error), boost::system::system_category()), 0);
    }
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  return asio::async_initiate<decltype(token), void(boost::system::error_code, std::size_t)>(
      std::move(initiate), token);
}

}  // namespace

struct Listener::Impl {
  asio::any_io_executor executor;
  std::wstring name;
  win32::SecurityDescriptor descriptor;
  // The instance that waits for the next client; replaced as soon as a client takes it, so a
  // client never finds the name without a free instance between two accepts.
  std::optional<Conn> waiting;
  bool closed = false;

  Result<Conn> CreateInstance(bool first_instance) {
    const PipeCreation settings = PipeCreationFor(first_instance);
    SECURITY_ATTRIBUTES attributes{.nLength = sizeof(SECURITY_ATTRIBUTES),
                                   .lpSecurityDescriptor = descriptor.get(),
                                   .bInheritHandle = FALSE};
    win32::UniqueHandle pipe(::CreateNamedPipeW(
        name.c_str(), settings.open_mode, settings.pipe_mode, settings.max_instances,
        settings.out_buffer_size, settings.in_buffer_size, 0, &attributes));
    if (!pipe) return Fail(win32::LastError());
    Conn conn(executor);
    boost::system::error_code ec;
    conn.assign(pipe.get(), ec);
    if (ec) return Fail(FromAsio(ec));
    pipe.release();
    return conn;
  }
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;

Listener::~Listener() {
  if (impl_) Close();
}

asio::awaitable<Result<Conn>> Listener::Accept() {
  const auto closed = [] { return Fail(win32::SystemError(ERROR_OPERATION_ABORTED)); };
  if (impl_->closed) co_return closed();
  if (!impl_->waiting) {
    Result<Conn> instance = impl_->CreateInstance(/*first_instance=*/false);
    if (!instance) co_return Fail(instance.error());
    impl_->waiting.emplace(std::move(*instance));
  }
  auto [ec, ignored] = co_await connectClient(*impl_->waiting);
  if (impl_->closed) co_return closed();
  Conn conn = std::move(*impl_->waiting);
  impl_->waiting.reset();
  // Failing here leaves no instance for a moment; the next Accept creates one or reports why.
  if (Result<Conn> next = impl_->CreateInstance(/*first_instance=*/false)) {
    impl_->waiting.emplace(std::move(*next));
  }
  if (ec) co_return Fail(FromAsio(ec));  // `conn` closes: a client that gave up
  co_return std::move(conn);
}

void Listener::Close() {
  impl_->closed = true;
  if (impl_->waiting) {
    boost::system::error_code ignored;
    impl_->waiting->close(ignored);  // a pending ConnectNamedPipe ends aborted
    impl_->waiting.reset();
  }
}

bool IsTemporaryAcceptFailure(const Error& error) {
  const std::error_code code = error.code();
  if (code.category() != std::system_category()) return false;
  switch (code.value()) {
    case ERROR_NO_DATA:  // the client closed its end before the accept
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_TOO_MANY_OPEN_FILES:
      return true;
    default:
      return false;
  }
}

Result<Listener> Listen(asio::any_io_executor executor, const std::string& address) {
  if (!IsPipeAddress(address)) return Fail(NotAPipeAddressText(address));
  Result<std::string> sid = CurrentUserSID();
  if (!sid) return Fail("ipc: look up current user SID", sid.error());
  const std::string listen_step = "ipc: listen on " + address;
  Result<win32::SecurityDescriptor> descriptor =
      win32::SecurityDescriptorFromSddl(PipeSecurityDescriptor(*sid));
  if (!descriptor) return Fail(listen_step, descriptor.error());
  auto impl = std::make_unique<Listener::Impl>(Listener::Impl{.executor = std::move(executor),
                                                              .name = win32::Widen(address),
                                                              .descriptor = std::move(*descriptor),
                                                              .waiting = std::nullopt});
  Result<Conn> first = impl->CreateInstance(/*first_instance=*/true);
  if (!first) return Fail(listen_step, first.error());
  impl->waiting.emplace(std::move(*first));
  return Listener(std::move(impl));
}

// A pipe has no shutdown: cancelling every pending operation, of any thread, is the nearest.
void Shutdown(Conn& conn) { ::CancelIoEx(conn.native_handle(), nullptr); }

}  // namespace kelto::ipc
