#pragma once

#include <string>

#include "agent/base/error.h"
#include "bench/transfer.h"

namespace kelto::bench {

// The same transfer between two hashicorp/yamux sessions: runs the Go program at `program`
// and reads its figure.
Result<Measurement> RunGoTransfer(const std::string& program, const Transfer& transfer);

}  // namespace kelto::bench
