#pragma once

#include <mutex>

namespace kelto::keltoagentd {

// Starts the Gateway tunnel supervision at most once per process, whichever caller comes
// first: start-up on an enrolled device, or the first successful enrollment.
class TunnelStarter {
 public:
  void operator()();

 private:
  std::once_flag once_;
};

}  // namespace kelto::keltoagentd
