#pragma once

#include "agent/base/error.h"
#include "bench/transfer.h"

namespace kelto::bench {

// The transfer between a client and a server session of our yamux, each on a thread of its
// own, over loopback TLS with a throw-away certificate that only the client checks (or over
// plain TCP, as the transfer says).
Result<Measurement> RunOurTransfer(const Transfer& transfer);

}  // namespace kelto::bench
