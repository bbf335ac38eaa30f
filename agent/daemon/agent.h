#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/base/error.h"
#include "agent/daemon/live_shell.h"
#include "agent/httpc/httpc.h"
#include "agent/ipc/conn.h"
#include "agent/ipc/records.h"
#include "agent/session/session.h"

namespace kelto::yamux {
class Session;
}  // namespace kelto::yamux

namespace kelto::daemon {

// The Agent's settings, fixed after construction.
struct Config {
  std::string DataDir{};
  std::string ControllerURL{};
  std::shared_ptr<const httpc::Client> HTTPClient{};
  // Called on a task of its own after a successful enrollment has been answered; may be empty.
  std::function<void()> OnEnrolled{};
  // The worker pool that main owns: Controller calls and file work run there, never on the I/O
  // thread. Required.
  boost::asio::any_io_executor Pool{};
  // The live tunnel session, or null while there is none; may be empty.
  std::function<std::shared_ptr<yamux::Session>()> SessionProvider{};
};

// Answers the IPC commands. Connections are served concurrently; the commands that block run
// on the pool, and those that read or write the credential files one at a time.
class Agent {
 public:
  explicit Agent(Config cfg);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The IPC handler: answers the request on `conn`.
  boost::asio::awaitable<void> HandleConn(ipc::Conn& conn, ipc::Request request);
  // Answers every command but "start_session", which only a connection can carry, on the
  // calling thread.
  ipc::Response Handle(const ipc::Request& request);

  void registerShell(const std::string& id, std::shared_ptr<LiveShell> shell);
  void unregisterShell(const std::string& id);

  // The Controller's session calls, one blocking HTTPS exchange each: a ticket with a
  // certificate for `public_key`, and the report of a device's host key under `kind`
  // ("host-key" or "host-key-mismatch").
  Result<session::TicketResult> requestSshTicket(const std::string& session_token,
                                                 const std::string& device_id,
                                                 const std::string& target_username,
                                                 const std::string& public_key, bool mfa,
                                                 bool source_healthy) const;
  Status reportHostKey(const std::string& session_token, const std::string& ticket_id,
                       const std::string& kind, const std::string& host_key) const;

 private:
  // Answers on the I/O thread what needs no waiting, the rest from the pool.
  boost::asio::awaitable<ipc::Response> answer(const ipc::Request& request);
  ipc::Response status();
  ipc::Response resize(const ipc::Request& request);
  // The shell registered under `id`, or null.
  std::shared_ptr<LiveShell> liveShell(const std::string& id);
  ipc::Response enroll(const ipc::Request& request);
  // A terminal session on `conn`: the answer, then the terminal's bytes both ways until the
  // shell or the client ends.
  boost::asio::awaitable<void> startSession(ipc::Conn& conn, const ipc::Request& request);
  // Every step up to a running shell whose first-seen host key is on record.
  boost::asio::awaitable<Result<std::shared_ptr<session::InteractiveShell>>> setUpSession(
      const ipc::Request& request);
  // Registers the shell, answers, and copies the terminal until either side ends.
  boost::asio::awaitable<void> runSession(ipc::Conn& conn, const ipc::Request& request,
                                          std::shared_ptr<session::InteractiveShell> shell);

  const Config cfg_;
  // Runs the commands that read or write the credential files one after another; those waiting
  // their turn are queued here, not parked on a pool thread. A strand over the pool, wrapped
  // once: every use copies this one executor, so no wrapper is made on one thread and freed on
  // another (ThreadSanitizer cannot follow the fences of Asio's count of such wrappers).
  boost::asio::any_io_executor credentials_;
  std::mutex live_mu_;
  std::map<std::string, std::shared_ptr<LiveShell>> live_;
};

// 32 lower-case hexadecimal characters from 16 random bytes.
Result<std::string> newSessionID();

}  // namespace kelto::daemon
