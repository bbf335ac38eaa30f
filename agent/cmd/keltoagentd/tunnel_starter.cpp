#include "agent/cmd/keltoagentd/tunnel_starter.h"

#include "agent/base/log.h"

namespace kelto::keltoagentd {

void TunnelStarter::operator()() {
  std::call_once(once_, [] {
    log::Print("keltoagentd: enrolled; the Gateway tunnel is not part of this build yet");
  });
}

}  // namespace kelto::keltoagentd
