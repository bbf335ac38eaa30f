#pragma once

// The agent's long-lived key pair and the certificate request built from it.

#include "agent/pki/csr.h"      // IWYU pragma: export
#include "agent/pki/keypair.h"  // IWYU pragma: export
