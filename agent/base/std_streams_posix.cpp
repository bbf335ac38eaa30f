#include "agent/base/std_streams.h"

namespace kelto {

// POSIX streams have no text mode.
void UseBinaryStandardStreams() {}

}  // namespace kelto
