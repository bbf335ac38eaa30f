#pragma once

// The operating system's requests to stop the program: interrupt (Ctrl-C) and terminate. On
// POSIX systems SIGINT and SIGTERM; a console-control handler plays the same part on Windows.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace kelto {

class ShutdownSignals {
 public:
  // Catches both requests from now on, so that one arriving before Wait is not lost and does
  // not end the process; the default handling returns when this object goes.
  explicit ShutdownSignals(boost::asio::any_io_executor executor);
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  // Returns at the first request: "interrupt" or "terminated".
  boost::asio::awaitable<std::string> Wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelto
