#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "agent/base/blocking.h"
#include "agent/base/oneshot.h"
#include "agent/daemon/agent.h"
#include "agent/daemon/response.h"
#include "agent/daemon/stream_bridge.h"
#include "agent/ipc/message.h"
#include "tunnelwire/header.h"
#include "yamux/asio_stream.h"
#include "yamux/session.h"

namespace kelto::daemon {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kTerminalCopyBytes = 64 * 1024;

// Lends a live shell to "resize" requests.
class RegisteredShell : public LiveShell {
 public:
  explicit RegisteredShell(std::shared_ptr<session::InteractiveShell> shell)
      : shell_(std::move(shell)) {}
  Status Resize(std::int64_t cols, std::int64_t rows) override {
    return shell_->Resize(cols, rows);
  }

 private:
  std::shared_ptr<session::InteractiveShell> shell_;
};

// Copies bytes from `from` to `to` until a read or a write fails (the end of `from` included).
template <class From, class To>
asio::awaitable<void> Copy(From& from, To& to) {
  std::vector<char> buffer(kTerminalCopyBytes);
  for (;;) {
    auto [read_error, got] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (read_error) co_return;
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), got),
                                                             asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
  }
}

}  // namespace

asio::awaitable<void> Agent::startSession(ipc::Conn& conn, const ipc::Request& request) {
  Result<std::shared_ptr<session::InteractiveShell>> shell = co_await setUpSession(request);
  if (!shell) {
    const ipc::Response refused = Failure(shell.error().message());
    co_await ipc::WriteResponse(conn, refused);
    co_return;
  }
  co_await runSession(conn, request, std::move(*shell));
}

asio::awaitable<Result<std::shared_ptr<session::InteractiveShell>>> Agent::setUpSession(
    const ipc::Request& request) {
  if (request.SessionJWT.empty()) co_return Fail("sessionJwt is required");
  if (request.DeviceID.empty()) co_return Fail("deviceId is required");
  if (request.TargetUsername.empty()) co_return Fail("targetUsername is required");
  if (!cfg_.SessionProvider) co_return Fail("this agent has no tunnel session provider configured");
  std::shared_ptr<yamux::Session> tunnel = cfg_.SessionProvider();
  if (!tunnel) co_return Fail("no live tunnel to the gateway right now");

  Result<session::EphemeralKeypair> keypair = session::GenerateEphemeralKeypair();
  if (!keypair) co_return Fail(std::move(keypair.error()));
  Result<session::TicketResult> ticket = co_await RunBlocking(cfg_.Pool, [&] {
    return requestSshTicket(request.SessionJWT, request.DeviceID, request.TargetUsername,
                            keypair->public_key, request.MFA, request.SourceHealthy);
  });
  if (!ticket) co_return Fail(std::move(ticket.error()));
  if (ticket->SSHCertificateOpenssh.empty()) {
    co_return Fail("controller did not return a signed ssh certificate");
  }
  Result<session::Certificate> certificate =
      session::ParseCertificate(ticket->SSHCertificateOpenssh);
  if (!certificate) co_return Fail(std::move(certificate.error()));
  Result<session::Signer> signer = session::CertSigner(*keypair->private_key, *certificate);
  if (!signer) co_return Fail(std::move(signer.error()));

  Result<std::shared_ptr<yamux::Stream>> stream = co_await tunnel->Open();
  if (!stream) co_return Fail("open tunnel stream", stream.error());
  // The tunnel's supervision owns the session; this one stream is all a terminal needs of it.
  tunnel.reset();
  const auto executor = co_await asio::this_coro::executor;
  yamux::AsioStream framed(*stream, executor);
  const tunnelwire::AgentSessionHeader header{.Ticket = ticket->Token};
  if (Status written = co_await tunnelwire::WriteAgentSessionHeader(framed, header); !written) {
    co_await (*stream)->Close();
    co_return Fail("write session header", written.error());
  }
  tunnelwire::HeaderAck ack = co_await tunnelwire::ReadHeaderAck(framed);
  if (!ack.OK) {
    co_await (*stream)->Close();
    co_return Fail("gateway rejected session: " + ack.Reason);
  }

  Result<std::unique_ptr<session::HostKeyCheck>> check =
      session::NewHostKeyCheck(ticket->SSHHostKeyOpenssh);
  if (!check) {
    co_await (*stream)->Close();
    co_return Fail(std::move(check.error()));
  }
  (*check)->OnMismatch = [this, token = request.SessionJWT,
                          ticket_id = ticket->TicketID](const std::string& presented) {
    // Runs on the shell's own thread, which waits for it; the outcome changes nothing.
    (void)reportHostKey(token, ticket_id, "host-key-mismatch", presented);
  };

  // libssh runs on a thread of its own and reads a socket; the stream reaches it over a pair.
  Result<SocketPair> pair = MakeSocketPair(executor);
  if (!pair) {
    co_await (*stream)->Close();
    co_return Fail("session: transport", pair.error());
  }
  asio::co_spawn(executor, BridgeStream(*stream, std::move(pair->first)), asio::detached);
  Result<std::shared_ptr<session::InteractiveShell>> shell =
      co_await session::StartInteractiveShell(std::move(pair->second), request.TargetUsername,
                                              *keypair->private_key, *signer, check->get());
  if (!shell) co_return Fail(std::move(shell.error()));

  if (!(*check)->Pinned()) {
    const std::string observed = (*check)->Observed();
    Status recorded = co_await RunBlocking(cfg_.Pool, [&] {
      return reportHostKey(request.SessionJWT, ticket->TicketID, "host-key", observed);
    });
    if (!recorded) {
      (*shell)->Close();
      co_return Fail("could not record the target's SSH host key with the controller",
                     recorded.error());
    }
  }
  co_return shell;
}

asio::awaitable<void> Agent::runSession(ipc::Conn& conn, const ipc::Request& request,
                                        std::shared_ptr<session::InteractiveShell> shell) {
  // Closing the shell ends its connection, and with it the bridge closes the stream.
  struct CloseOnExit {
    std::shared_ptr<session::InteractiveShell> shell;
    ~CloseOnExit() { shell->Close(); }
  } close_on_exit{shell};

  Result<std::string> id = newSessionID();
  if (!id) {
    const ipc::Response refused = Failure(id.error().message());
    co_await ipc::WriteResponse(conn, refused);
    co_return;
  }
  registerShell(*id, std::make_shared<RegisteredShell>(shell));
  struct UnregisterOnExit {
    Agent& agent;
    const std::string& id;
    ~UnregisterOnExit() { agent.unregisterShell(id); }
  } unregister_on_exit{*this, *id};

  if (request.Cols > 0 && request.Rows > 0) {
    // Waits for the shell's thread; a size it refuses leaves the terminal at 120x40.
    (void)co_await RunBlocking(cfg_.Pool,
                               [&] { return shell->Resize(request.Cols, request.Rows); });
  }
  ipc::Response accepted = Success();
  accepted.SessionID = *id;
  co_await ipc::WriteResponse(conn, accepted);

  // The stream phase: the connection's input feeds the shell on a task of its own, and the
  // shell's output goes back on this one. Nothing else is ever written after the answer.
  const auto executor = co_await asio::this_coro::executor;
  OneShot input_done(executor);
  asio::co_spawn(
      executor,
      [&conn, shell]() -> asio::awaitable<void> { co_await Copy(conn, shell->Terminal()); },
      [&input_done, shell](std::exception_ptr) {
        shell->Close();
        input_done.Fire();
      });
  co_await Copy(shell->Terminal(), conn);
  // Gone from the registry before the client sees the end, so a resize it sends then is told
  // that the session no longer lives.
  unregisterShell(*id);
  boost::system::error_code ignored;
  conn.close(ignored);
  co_await input_done.Wait();
}

}  // namespace kelto::daemon
