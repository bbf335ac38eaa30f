#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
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

namespace kelto::daemon {

// The Agent's settings, fixed after construction.
struct Config {
  std::string DataDir{};
  std::string ControllerURL{};
  std::shared_ptr<const httpc::Client> HTTPClient{};
  // Called on a task of its own after a successful enrollment; may be empty.
  std::function<void()> OnEnrolled{};
};

// Answers the IPC commands. Connections are served concurrently; the commands that block
// (credential files, Controller calls) run on a small worker pool of the Agent's own.
class Agent {
 public:
  explicit Agent(Config cfg);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The IPC handler: answers the request on `conn`.
  boost::asio::awaitable<void> HandleConn(ipc::Conn& conn, ipc::Request request);
  // Answers every command but "start_session", which only a connection can carry.
  ipc::Response Handle(const ipc::Request& request);

  void registerShell(const std::string& id, std::shared_ptr<LiveShell> shell);
  void unregisterShell(const std::string& id);

 private:
  ipc::Response status();
  ipc::Response resize(const ipc::Request& request);
  ipc::Response enroll(const ipc::Request& request);
  boost::asio::awaitable<void> startSession(ipc::Conn& conn, const ipc::Request& request);

  const Config cfg_;
  // Serialises the commands that read or write the credential files.
  std::mutex mu_;
  std::mutex live_mu_;
  std::map<std::string, std::shared_ptr<LiveShell>> live_;
  boost::asio::thread_pool pool_;
};

// 32 lower-case hexadecimal characters from 16 random bytes.
Result<std::string> newSessionID();

}  // namespace kelto::daemon
